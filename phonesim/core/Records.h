#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "phonesim/core/Bytes.h"

// The fixed records a loader exchanges with the host. They travel as their in-memory image, so the
// layouts are pinned here byte for byte.
namespace phonesim {

static_assert(std::endian::native == std::endian::little,
              "the wire records are copied as they lie in memory");

// Loader parameter block: sent in the memory-device answer, sent back by the host at the head of
// the parameter frame, answered again by the loader.
struct LoaderParams {
    uint32_t TestAddress = 0;
    uint32_t TestSize = 0;
    uint32_t TransferSize = 0;
    uint32_t TransferRawSize = 0;
    uint32_t RxBufferType = 0;
    uint32_t RxBufferSize = 0;
    uint32_t ReadBufferSize = 0;
    uint32_t ReservoirSize = 0;
    uint32_t LocationMemType = 0;
    uint32_t RamConfig = 0;
    uint32_t MainLoaderFlag = 0;
    uint8_t DisableBbm = 0;
    uint8_t ForceInternalRam = 0;
    uint8_t DisableEcc = 0;
    uint8_t SkipReadErrors = 0;
    uint32_t CrcPageSize = 0;
};
static_assert(sizeof(LoaderParams) == 52);
static_assert(offsetof(LoaderParams, RxBufferType) == 16);
static_assert(offsetof(LoaderParams, ReservoirSize) == 28);
static_assert(offsetof(LoaderParams, MainLoaderFlag) == 40);
static_assert(offsetof(LoaderParams, DisableBbm) == 44);
static_assert(offsetof(LoaderParams, SkipReadErrors) == 47);
static_assert(offsetof(LoaderParams, CrcPageSize) == 48);

// Identification of the detected memory device; the key of the host's flash database.
struct FlashDeviceId {
    uint8_t MemType = 255;
    uint8_t Spare = 0;
    uint16_t ManufId = 0;
    uint16_t DeviceId0 = 0;
    uint16_t DeviceId1 = 0;
    uint16_t DeviceId2 = 0;
    uint16_t DeviceId3 = 0;
};
static_assert(sizeof(FlashDeviceId) == 12);
static_assert(offsetof(FlashDeviceId, ManufId) == 2);
static_assert(offsetof(FlashDeviceId, DeviceId3) == 10);

// Memory type codes of FlashDeviceId::MemType.
enum class MemType : uint8_t { Ram = 0, Nor = 1, Nand = 2, Pellix = 3, Emmc = 4, Sdram = 5, None = 255 };

// Fields of the host's common flash record (32 bytes) and of its kind records that the loader checks
// against its own geometry.
namespace common_params {
constexpr size_t kSize = 32;
constexpr size_t kDataWidth = 8;       // u8
constexpr size_t kNbBlock = 10;        // u16
constexpr size_t kBlockSize = 12;      // u16, units of 1024 bus words
constexpr size_t kBlockSizeBytes = 16; // u32
constexpr size_t kEraseBlockTime = 24; // u16, ms
constexpr size_t kWriteBuffTime = 26;  // u16, us
} // namespace common_params
namespace nor_params {
constexpr size_t kSize = 26;
} // namespace nor_params
namespace nand_params {
constexpr size_t kSize = 16;
constexpr size_t kPageSize = 0;  // u16
constexpr size_t kSpareSize = 2; // u16
} // namespace nand_params
namespace pellix_params {
constexpr size_t kSize = 96;
constexpr size_t kPageSize = 48;  // u16
constexpr size_t kSpareSize = 50; // u16
} // namespace pellix_params

template <typename Record>
void AppendRecord(Bytes& out, const Record& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), p, p + sizeof(Record));
}

template <typename Record>
Record ReadRecord(ByteView bytes, size_t at) {
    Record record;
    std::memcpy(&record, bytes.data() + at, sizeof(Record));
    return record;
}

} // namespace phonesim
