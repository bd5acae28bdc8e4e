/*
 * Checks two lookups that take a target id: ChipForTarget, whose second argument tells phones of
 * one target apart, and NorBaseForTarget. The first test runs a table of expected chip figures and
 * then compares two phones; the second covers targets with and without a NOR base.
 */
#include <gtest/gtest.h>

#include "phonesim/core/TargetChip.h"

using namespace phonesim;

TEST(TargetChip, TakesTheChipOfABuiltInTarget) {
    struct Case {
        int id;
        size_t productId, version;
        uint32_t otpBits, ramBase, ramSize, sdramBase, signatureReturn;
        bool addressedOtp;
    } cases[] = {
        {1, 5, 8, 512, 0x00000000, 0x1F000, 0x20000000, 32, false},
        {7, 8, 8, 1024, 0x00000000, 0x1F000, 0x20000000, 77, false},
        {10, 8, 2, 0, 0x00000000, 0x8000, 0, 0, true},
        {13, 8, 2, 2048, 0x30001000, 0x10000, 0xC0000000, 0, true},
    };
    for (const Case& c : cases) {
        const auto chip = ChipForTarget(c.id, 3);
        // An ASSERT, not an EXPECT, because the lines below dereference chip and an empty result
        // must end the test here.
        ASSERT_TRUE(chip) << c.id;
        EXPECT_EQ(chip->productId.size(), c.productId) << c.id;
        EXPECT_NE(chip->productId[0], 0) << c.id;
        EXPECT_EQ(chip->romVersion.size(), c.version) << c.id;
        EXPECT_EQ(chip->otpBits, c.otpBits) << c.id;
        EXPECT_EQ(chip->internalRamBase, c.ramBase) << c.id;
        EXPECT_EQ(chip->internalRamSize, c.ramSize) << c.id;
        EXPECT_EQ(chip->sdramBase, c.sdramBase) << c.id;
        // A zero base stands for no SDRAM, so base and size must be zero together: target 10 needs
        // size 0, the other three rows a nonzero one.
        EXPECT_EQ(chip->sdramSize != 0, c.sdramBase != 0) << c.id;
        EXPECT_EQ(chip->signatureReturn, c.signatureReturn) << c.id;
        EXPECT_EQ(chip->addressedOtp, c.addressedOtp) << c.id;
    }
    EXPECT_NE(ChipForTarget(1, 3)->productId, ChipForTarget(1, 4)->productId)
        << "phones of one target differ";
    EXPECT_FALSE(ChipForTarget(17, 0));
}

TEST(TargetChip, FindsNorOnTheExternalBus) {
    EXPECT_EQ(NorBaseForTarget(3), 0x20000000u) << "the current location";
    EXPECT_EQ(NorBaseForTarget(1), 0x80000000u) << "NAND current; first NOR chip select";
    EXPECT_FALSE(NorBaseForTarget(2)) << "no chip selects";
    EXPECT_FALSE(NorBaseForTarget(7)) << "chip selects typed Pellix";
}
