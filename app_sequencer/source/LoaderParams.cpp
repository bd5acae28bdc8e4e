/*
 * Converts the loader's parameter block between its 52 wire bytes and LoaderParams, and picks the
 * memory query code and the CRC page size for a run. Both conversions use the same offsets, so a
 * field moved there moves for reading and writing alike. No value is checked on the way: reading a
 * block and writing it back restores the same bytes.
 */
#include "app_sequencer/source/LoaderParams.h"

#include "app_sequencer/source/SequencerTypes.h"
#include "platform/text/LittleEndian.h"

namespace {

// The offsets of the loader's layout, in the order of the fields.
constexpr std::size_t kTestAddress = 0;
constexpr std::size_t kTestSize = 4;
constexpr std::size_t kTransferSize = 8;
constexpr std::size_t kTransferRawSize = 12;
constexpr std::size_t kRxBufferType = 16;
constexpr std::size_t kRxBufferSize = 20;
constexpr std::size_t kReadBufferSize = 24;
constexpr std::size_t kReservoirSize = 28;
constexpr std::size_t kLocationMemType = 32;
constexpr std::size_t kRamConfig = 36;
constexpr std::size_t kMainLoaderFlag = 40;
// From here four fields take one byte each and together fill bytes 44 to 47, so the next word
// starts at 48.
constexpr std::size_t kDisableBbm = 44;
constexpr std::size_t kForceInternalRam = 45;
constexpr std::size_t kDisableEcc = 46;
constexpr std::size_t kSkipReadErrors = 47;
constexpr std::size_t kCrcPageSize = 48;
// The last field must end exactly where the block ends, 48 + 4 = 52; if its offset or the block
// size changes alone, the build stops.
static_assert(kCrcPageSize + 4 == kLoaderParamsSize);

uint32_t U32(std::span<const uint8_t, kLoaderParamsSize> b, std::size_t at) {
    return platform::text::GetU32Le(&b[at]);
}

void PutU32(std::span<uint8_t, kLoaderParamsSize> b, std::size_t at, uint32_t v) {
    platform::text::SetU32Le(&b[at], v);
}

} // namespace

LoaderParams LoaderParamsFromBytes(std::span<const uint8_t, kLoaderParamsSize> b) {
    LoaderParams p;
    p.TestAddress = U32(b, kTestAddress);
    p.TestSize = U32(b, kTestSize);
    p.TransferSize = U32(b, kTransferSize);
    p.TransferRawSize = U32(b, kTransferRawSize);
    p.RxBufferType = U32(b, kRxBufferType);
    p.RxBufferSize = U32(b, kRxBufferSize);
    p.ReadBufferSize = U32(b, kReadBufferSize);
    p.ReservoirSize = U32(b, kReservoirSize);
    p.LocationMemType = U32(b, kLocationMemType);
    p.RamConfig = U32(b, kRamConfig);
    p.MainLoaderFlag = U32(b, kMainLoaderFlag);
    p.DisableBbm = b[kDisableBbm];
    p.ForceInternalRam = b[kForceInternalRam];
    p.DisableEcc = b[kDisableEcc];
    p.SkipReadErrors = b[kSkipReadErrors];
    p.CrcPageSize = U32(b, kCrcPageSize);
    return p;
}

// The fields cover all 52 bytes without a gap, so nothing of the buffer's former content is left.
void LoaderParamsToBytes(const LoaderParams& p, std::span<uint8_t, kLoaderParamsSize> b) {
    PutU32(b, kTestAddress, p.TestAddress);
    PutU32(b, kTestSize, p.TestSize);
    PutU32(b, kTransferSize, p.TransferSize);
    PutU32(b, kTransferRawSize, p.TransferRawSize);
    PutU32(b, kRxBufferType, p.RxBufferType);
    PutU32(b, kRxBufferSize, p.RxBufferSize);
    PutU32(b, kReadBufferSize, p.ReadBufferSize);
    PutU32(b, kReservoirSize, p.ReservoirSize);
    PutU32(b, kLocationMemType, p.LocationMemType);
    PutU32(b, kRamConfig, p.RamConfig);
    PutU32(b, kMainLoaderFlag, p.MainLoaderFlag);
    b[kDisableBbm] = p.DisableBbm;
    b[kForceInternalRam] = p.ForceInternalRam;
    b[kDisableEcc] = p.DisableEcc;
    b[kSkipReadErrors] = p.SkipReadErrors;
    PutU32(b, kCrcPageSize, p.CrcPageSize);
}

uint32_t MemoryQueryCodeOf(int memoryType) {
    switch (memoryType) {
    case MEMORY_TYPE_NOR:
        return MEMORY_QUERY_NOR;
    case MEMORY_TYPE_NAND:
        return MEMORY_QUERY_NAND;
    case MEMORY_TYPE_EMMC:
        return MEMORY_QUERY_EMMC;
    case MEMORY_TYPE_PELLIX:
        return MEMORY_QUERY_PELLIX;
    // MEMORY_TYPE_SD_DRAM ends here too and gives 255, although the enum has a query code for it.
    default:
        return MEMORY_QUERY_NONE;
    }
}

std::optional<uint32_t> CrcPageSizeOf(int memType, int pageSize, int detectedPageSize, uint32_t crcPageSize,
                                      bool crcChecked) {
    switch (memType) {
    case MEMORY_TYPE_NOR:
    case MEMORY_TYPE_EMMC:
    case MEMORY_TYPE_SD_DRAM:
        return 0;
    case MEMORY_TYPE_NAND:
    case MEMORY_TYPE_PELLIX:
        // Equality is tested before crcChecked, so a matching page size passes in a run that
        // checks CRCs. With 2048 detected, 2048 gives 2048, 0 gives 0, and 4096 gives no value
        // when CRCs are checked, else the loader's crcPageSize.
        if (pageSize == detectedPageSize) {
            return static_cast<uint32_t>(detectedPageSize);
        }
        if (pageSize == 0) {
            return 0;
        }
        if (crcChecked) {
            return std::nullopt;
        }
        return crcPageSize;
    default:
        return crcPageSize;
    }
}
