#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dll_flashdb/source/FlashParams.h"
#include "phonesim/core/Bytes.h"

// The fixed records a loader exchanges with the host. They travel as their in-memory image, so the
// layouts are pinned byte for byte; the flash records are the flash database's (FlashParams.h).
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
