// The page size the loader counts raw CRCs with, by memory type, from the location's page and the
// detected one.

#include "app_sequencer/source/LoaderParams.h"
#include "app_sequencer/source/SequencerTypes.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Three outcomes are told apart: a page size to use (0 for no pages), the loader's own value kept,
// and no value at all, which stops the run.
TEST(LoaderParams, TheCrcPageSizePairsTheLocationsPageWithTheDetectedOne) {
    // 777 equals no page size in the table, so a result of 777 can only be the loader's value
    // passed through.
    constexpr uint32_t kLoaders = 777; // what the loader reported
    constexpr std::optional<uint32_t> kStops = std::nullopt;
    struct Case {
        const char* what;
        int memType;
        int pageSize; // the location's
        int detectedPageSize;
        bool crcChecked;
        std::optional<uint32_t> crcPageSize;
    };
    // Only NAND and Pellix compare pages. With 512 at the location and 2048 detected, a checked
    // run stops and an unchecked one keeps 777; with 0 at the location the result is 0 in either
    // case.
    const Case cases[] = {
        {"NOR counts no pages, whatever the location's", MEMORY_TYPE_NOR, 2048, 0, true, 0},
        {"NOR without a location page", MEMORY_TYPE_NOR, 0, 0, false, 0},
        {"eMMC counts no pages", MEMORY_TYPE_EMMC, 512, 0, true, 0},
        {"S/D-DRAM counts no pages", MEMORY_TYPE_SD_DRAM, 4096, 0, true, 0},
        {"NAND, the detected page", MEMORY_TYPE_NAND, 2048, 2048, true, 2048},
        {"NAND, the detected page without the check", MEMORY_TYPE_NAND, 2048, 2048, false, 2048},
        {"NAND, no location page", MEMORY_TYPE_NAND, 0, 2048, true, 0},
        {"NAND, another page stops a CRC run", MEMORY_TYPE_NAND, 512, 2048, true, kStops},
        {"NAND, another page without the check: the loader's", MEMORY_TYPE_NAND, 512, 2048, false, kLoaders},
        {"Pellix, the detected page", MEMORY_TYPE_PELLIX, 4096, 4096, false, 4096},
        {"Pellix, no location page", MEMORY_TYPE_PELLIX, 0, 4096, false, 0},
        {"Pellix, another page stops a CRC run", MEMORY_TYPE_PELLIX, 2048, 4096, true, kStops},
        {"Pellix, another page without the check: the loader's", MEMORY_TYPE_PELLIX, 2048, 4096, false,
         kLoaders},
        {"RAM keeps the loader's", MEMORY_TYPE_RAM, 2048, 0, true, kLoaders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Optionals are compared here, so an empty result never passes for 0.
        EXPECT_EQ(CrcPageSizeOf(c.memType, c.pageSize, c.detectedPageSize, kLoaders, c.crcChecked),
                  c.crcPageSize);
    }
}

} // namespace
