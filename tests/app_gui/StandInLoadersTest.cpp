// The program's LOADER table of a build that names no station's folder: the simulated phones' stand-ins,
// through their files and the one generator, byte for byte.

#include "phonesim/loaders/LoaderResources.h"
#include "window/ProgramLoaders.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

TEST(StandInLoaders, TheProgramHoldsEveryStandInAsThePhoneKnowsIt) {
    std::map<int, std::vector<uint8_t>> held;
    for (const auto& [id, bytes] : ProgramLoaderResources()) {
        held[id].assign(bytes.begin(), bytes.end());
    }
    std::map<int, std::vector<uint8_t>> standIns;
    for (const auto& [id, bytes] : phonesim::LoaderTable()) {
        standIns[id].assign(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(held.size(), 26u);
    EXPECT_EQ(held, standIns);
}

} // namespace
