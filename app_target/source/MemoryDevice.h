#pragma once

#include "app_target/source/IniFile.h"

#include <cstdint>
#include <string>

// Position of a memory location among the ten of a target; the target's location selectors hold these
// (-1 for none).
enum MemoryDeviceIndex : int {
    MEMORY_DEVICE_NONE = -1,
    MEMORY_DEVICE_SCRAM = 0,
    MEMORY_DEVICE_USER = 1,
    MEMORY_DEVICE_EXTBUS_CS0 = 2,
    MEMORY_DEVICE_EXTBUS_CS1 = 3,
    MEMORY_DEVICE_EXTBUS_CS2 = 4,
    MEMORY_DEVICE_EXTBUS_CS3 = 5,
    MEMORY_DEVICE_NAND = 6,
    MEMORY_DEVICE_SDRAM = 7,
    MEMORY_DEVICE_EMMC1 = 8,
    MEMORY_DEVICE_EMMC2 = 9,
};
inline constexpr int kMemoryDeviceCount = 10;

// What is wired to an external-bus chip select.
enum LocationType : int {
    LOCATION_TYPE_NONE = 0,
    LOCATION_TYPE_STATIC_RAM = 1,
    LOCATION_TYPE_NOR_FLASH = 2,
    LOCATION_TYPE_PELLIX_FLASH = 3,
};

enum PageSizeCode : int {
    PAGE_SIZE_PAGE_SPARE = 0, // pages handled with their spare area
    PAGE_SIZE_512 = 1,
    PAGE_SIZE_2K = 2,
    PAGE_SIZE_4K = 3,
};

// Base address of a location the target does not have; the window does not offer it.
inline constexpr uint32_t kLocationAbsent = 0xFFFFFFFFu;

// One memory location of a target: where a loader or an application can be sent.
class CMemoryDevice {
public:
    CMemoryDevice() = default;
    CMemoryDevice(const CMemoryDevice&) = default;
    CMemoryDevice& operator=(const CMemoryDevice&) = default;
    virtual ~CMemoryDevice() = default;

    // The record that stands for a location index outside 0..9: absent, no name, no file.
    static CMemoryDevice Absent();

    // The built-in location of a target id 1..16 and index 0..9; for other ids or indexes only the type
    // and the application file and folder are cleared.
    void SetDefault(int targetId, int index);
    // Reads the six keys; nothing is defaulted first. Always 1.
    int ReadConfig(const std::string& section, const CIniFile& ini);
    void WriteConfig(const std::string& section, const CIniFile& ini) const;

    std::string GetLocationName() const { return location_name; }
    uint32_t GetBaseAddress() const { return base_address; }
    void SetBaseAddress(uint32_t value) { base_address = value; }
    int GetSpecificLocationType() const { return specific_location_type; }
    void SetSpecificLocationType(int value) { specific_location_type = value; }
    // " " for a code outside the table.
    std::string GetSpecificLocationTypeName() const;
    static std::string GetLocationTypeText(unsigned code);
    int GetPageSize() const { return page_size; }
    void SetPageSize(int value) { page_size = value; }
    static std::string GetPageSizeText(unsigned code);
    // 0, 512, 2048 or 4096 bytes; 0 for a code outside the table.
    int GetPageSizeBytes() const;
    std::string GetAppFile() const { return app_file; }
    void SetAppFile(const std::string& value) { app_file = value; }
    std::string GetAppPath() const { return app_path; }
    void SetAppPath(const std::string& value) { app_path = value; }

    // The Tolvo table chosen for this location; kept for the run, never saved.
    std::string GetTolvoFile() const { return tolvo_file; }
    void SetTolvoFile(const std::string& value) { tolvo_file = value; }
    std::string GetTolvoPath() const { return tolvo_path; }
    void SetTolvoPath(const std::string& value) { tolvo_path = value; }

private:
    std::string location_name;
    std::string app_file;
    std::string app_path;
    uint32_t base_address = 0;
    int specific_location_type = 0;
    int page_size = 0;
    std::string tolvo_file;
    std::string tolvo_path;
};
