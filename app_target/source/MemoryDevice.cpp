/*
 * Keeps one memory location of a target: its built-in defaults, its six stored keys and the texts
 * and byte sizes for its codes. SetDefault takes its values from the built-in table, while
 * ReadConfig and WriteConfig go through the typed reads and changed-only writes of CIniFile.
 */
#include "app_target/source/MemoryDevice.h"

#include "app_target/source/BuiltinTargets.h"

#include <array>

namespace {

// Indexed by LocationType, so the order must follow that enum.
constexpr std::array<const char*, 4> kLocationTypeTexts{" ", "Static RAM", "NOR Flash", "Pellix Flash"};
constexpr std::array<const char*, 4> kPageSizeTexts{"Page+Spare", "512B", "2KB", "4KB"};
// Runs parallel to kPageSizeTexts: code 2 is "2KB" and 2048. Code 0 has no plain byte size and
// gives 0.
constexpr std::array<int, 4> kPageSizeBytes{0, 512, 2048, 4096};
constexpr std::array<const char*, kMemoryDeviceCount> kDefaultNames{
    "Internal RAM", "User Defined",   "ExtBus_CS0",         "ExtBus_CS1",      "ExtBus_CS2",
    "ExtBus_CS3",   "NAND Interface", "S/D-DRAM Interface", "eMMC1 Interface", "eMMC2 Interface"};

template <std::size_t N>
std::string TextOf(const std::array<const char*, N>& table, unsigned code) {
    // A negative code arrives as a large unsigned number, so this one test catches it too.
    return code < table.size() ? table[code] : " ";
}

} // namespace

CMemoryDevice CMemoryDevice::Absent() {
    CMemoryDevice absent;
    absent.base_address = kLocationAbsent;
    return absent;
}

void CMemoryDevice::SetDefault(int targetId, int index) {
    // These three are cleared before the lookup; when it finds nothing, the name, base address and
    // page size keep their earlier values.
    specific_location_type = LOCATION_TYPE_NONE;
    app_file.clear();
    app_path.clear();
    const BuiltinLocation* builtin = FindBuiltinLocation(targetId, index);
    if (builtin == nullptr) {
        return;
    }
    location_name = kDefaultNames[static_cast<std::size_t>(index)];
    base_address = builtin->base_address;
    specific_location_type = builtin->specific_location_type;
    // A negative page size in the built-in entry means the current one is kept.
    if (builtin->page_size >= 0) {
        page_size = builtin->page_size;
    }
}

int CMemoryDevice::ReadConfig(const std::string& section, const CIniFile& ini) {
    int value = 0;
    ini.ReadString(section, "location_name", location_name);
    ini.ReadInt(section, "base_address", value, 16);
    // ReadInt delivers an int, and the cast restores the address bits: "0xFFFFFFFF" arrives as -1
    // and becomes kLocationAbsent again.
    base_address = static_cast<uint32_t>(value);
    ini.ReadInt(section, "specific_location_type", specific_location_type, 10);
    ini.ReadInt(section, "page_size", page_size, 10);
    ini.ReadString(section, "app_file", app_file);
    ini.ReadString(section, "app_path", app_path);
    return 1;
}

void CMemoryDevice::WriteConfig(const std::string& section, const CIniFile& ini) const {
    ini.WriteStringIfChanged(section, "location_name", location_name);
    ini.WriteIntIfChanged(section, "base_address", static_cast<int>(base_address), 16);
    ini.WriteIntIfChanged(section, "specific_location_type", specific_location_type, 10);
    ini.WriteIntIfChanged(section, "page_size", page_size, 10);
    ini.WriteStringIfChanged(section, "app_file", app_file);
    ini.WriteStringIfChanged(section, "app_path", app_path);
}

std::string CMemoryDevice::GetSpecificLocationTypeName() const {
    return GetLocationTypeText(static_cast<unsigned>(specific_location_type));
}

std::string CMemoryDevice::GetLocationTypeText(unsigned code) {
    return TextOf(kLocationTypeTexts, code);
}

std::string CMemoryDevice::GetPageSizeText(unsigned code) {
    return TextOf(kPageSizeTexts, code);
}

int CMemoryDevice::GetPageSizeBytes() const {
    // As unsigned, -1 becomes 4294967295 and fails the range test below, giving 0.
    const auto code = static_cast<unsigned>(page_size);
    return code < kPageSizeBytes.size() ? kPageSizeBytes[code] : 0;
}
