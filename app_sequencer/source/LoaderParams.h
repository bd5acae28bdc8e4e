#pragma once

// The loader's parameter block and the memory queries of the loader dialogue. The block travels as 52
// little-endian bytes: it is read from and written to the wire field by field, never by address.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

struct LoaderParams {
    uint32_t TestAddress = 0;     // a block the loader may use for a write test
    uint32_t TestSize = 0;        // 0: no write test
    uint32_t TransferSize = 0;    // bytes of one data transfer
    uint32_t TransferRawSize = 0; // bytes of one raw transfer (page plus spare)
    uint32_t RxBufferType = 0;    // RxBufferKind
    uint32_t RxBufferSize = 0;    // of kind 5, the size of each of the two buffers
    uint32_t ReadBufferSize = 0;  // frame sizes of flash reads are derived from it
    uint32_t ReservoirSize = 0;   // bad-block reservoir
    uint32_t LocationMemType = 0; // memory type of the current location as the host sees it
    uint32_t RamConfig = 0;       // DDR or external-RAM configuration word
    uint32_t MainLoaderFlag = 0;  // 1 while the loader of the main loader is addressed
    uint8_t DisableBbm = 0;
    uint8_t ForceInternalRam = 0;
    uint8_t DisableEcc = 0;
    uint8_t SkipReadErrors = 0;
    uint32_t CrcPageSize = 0; // page size of the CRC of raw binaries; 0: none

    bool operator==(const LoaderParams&) const = default;
};

inline constexpr std::size_t kLoaderParamsSize = 52;

// The 52 bytes of the block as the loader lays them out.
LoaderParams LoaderParamsFromBytes(std::span<const uint8_t, kLoaderParamsSize> bytes);
void LoaderParamsToBytes(const LoaderParams& params, std::span<uint8_t, kLoaderParamsSize> bytes);

// What CMD_LD_GET_MEMORY_DEVICE asks the loader to probe.
enum MemoryQueryCode : uint32_t {
    MEMORY_QUERY_NOR = 0,
    MEMORY_QUERY_NAND = 1,
    MEMORY_QUERY_EMMC = 2,
    MEMORY_QUERY_SD_DRAM = 3,
    MEMORY_QUERY_PELLIX = 4,
    MEMORY_QUERY_EXTERNAL_RAM = 6,
    MEMORY_QUERY_OTP = 7,
    MEMORY_QUERY_NONE = 255,
};

// The query of the loader phases for a run's memory type (NOR, NAND, eMMC, Pellix; 255 for any other).
uint32_t MemoryQueryCodeOf(int memoryType);

// The CrcPageSize the loader is sent for the detected memory type, from the one it reported. NOR, eMMC
// and S/D-DRAM have no pages to count: 0. NAND and Pellix pair the page size given for raw CRCs (the
// location's) with the detected page: the same, that page; 0, none; another, the loader's own, unless
// the run checks CRCs, which cannot go on (no value). Other types keep the loader's.
std::optional<uint32_t> CrcPageSizeOf(int memType, int pageSize, int detectedPageSize, uint32_t crcPageSize,
                                      bool crcChecked);

// Values of RxBufferType.
enum RxBufferKind : uint32_t {
    RX_BUFFER_DDRAM = 3,
    RX_BUFFER_INTERNAL = 5,
    RX_BUFFER_EXTERNAL_RAM = 6,
};
