// The OTP register pages without a window: which positions a page reaches, the lock word, what a save
// writes into the scenario and the buffer, the page sets and tabs, and which edits survive a tab change.

#include "TestTargets.h"

#include "panel/OtpPagesModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace {

constexpr int kBurn = CMD_TYPE_BURN_OTP;
constexpr int kRead = CMD_TYPE_READ_OTP;

// A target, the sequencer's 500-int buffer and the pages over them.
struct Rig {
    // The pages work directly on the target and the buffer, so both are declared before them. The
    // buffer starts at zero, and cleared counts how often the pages call the function they were
    // given.
    Rig(int targetId, const std::vector<std::pair<std::string, std::string>>& keys, int cmdType)
        : target(MakeTarget(targetId, keys, cmdType)), pages(*target, buffer, [this] { ++cleared; }) {}

    std::unique_ptr<CTargetConfig> target;
    std::array<int, 500> buffer{};
    int cleared = 0;
    COtpPagesModel pages;
};

// Turns the page's lock flags into labels. The flags are indexed by bit number while the table
// holds masks, so countr_zero converts between them: mask 0x40 is flag 6.
std::vector<std::string> CheckedLocks(const COtpPagesModel::Page& page) {
    std::vector<std::string> names;
    for (const otpctl::LockBit& b : otpctl::kLockBitsShown) {
        if (page.locks[static_cast<std::size_t>(std::countr_zero(b.bit))] != 0) {
            names.push_back(b.label);
        }
    }
    return names;
}

TEST(OtpPagesModel, PagesReachOnlyTheWordsOfTheTargetAndTheLockWordFromTheLockPage) {
    // A position is an index into the int array, not a word number. Each 32-bit word takes three
    // ints, and the lock word follows the last of them: 1024 bits are 32 words, so data fills 0 to
    // 95 and the lock word is at 96. With a length of 0 the lock word is at 0. A word page never
    // reaches it, and the lock page reaches nothing else.
    struct Case {
        int bits;
        std::size_t position;
        bool wordPage;
        bool lockPage;
    };
    const Case cases[] = {
        {2048, 0, true, false},  {2048, 191, true, false}, {2048, 192, false, true},
        {1024, 95, true, false}, {1024, 96, false, true},  {1024, 192, false, false},
        {768, 71, true, false},  {768, 72, false, true},   {768, 192, false, false},
        {512, 47, true, false},  {512, 48, false, true},   {512, 49, false, false},
        {0, 0, false, true},     {0, 1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(COtpPagesModel::InBounds(c.position, c.bits, false), c.wordPage)
            << c.bits << " " << c.position;
        EXPECT_EQ(COtpPagesModel::InBounds(c.position, c.bits, true), c.lockPage)
            << c.bits << " " << c.position;
    }
}

TEST(OtpPagesModel, ValueTextsReadAsTheStoredFilesConvertThem) {
    // The texts are read as hexadecimal, with or without 0x, after leading blanks and up to the
    // first character that does not fit. "1234567890" has ten hexadecimal digits, too many for 32
    // bits, and so becomes the largest value instead of wrapping. Text without a digit gives 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"1234567890", 0xFFFFFFFFu}, {"0x1F", 0x1F}, {"xyz", 0}, {"", 0}, {"  ab", 0xAB}, {"1F zz", 0x1F},
        {"FFFFFFFF", 0xFFFFFFFFu},   {"0X10", 0x10},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(COtpPagesModel::ValueOfText(text), value) << text;
    }
    EXPECT_EQ(COtpPagesModel::TextOfValue(0x1F), "0000001F");
    EXPECT_EQ(COtpPagesModel::TextOfValue(-1), "FFFFFFFF");
}

TEST(OtpPagesModel, LockWordChecksItsBitsAndSavesTheEightOfThem) {
    // 0xC1 has bits 0, 6 and 7 set, which gives the three labels. 0x1C1 adds bit 8, which has no
    // box, and it must be gone after the save from both the scenario and the buffer.
    for (const int word : {0xC1, 0x1C1}) {
        Rig rig(kDunaro3, {}, kBurn);
        rig.buffer[192] = word;
        rig.pages.LoadAllPages();
        COtpPagesModel::Page& lock = *rig.pages.PageOf(OtpPageSet::Dunaro, 4);
        ASSERT_TRUE(lock.lockPage);
        EXPECT_THAT(CheckedLocks(lock),
                    testing::UnorderedElementsAre("OTP LOCK", "SEC KEYS LOCK", "SEC BOOT LOCK"))
            << word;
        EXPECT_EQ(rig.pages.Label(lock, 7), "SEC KEYS LOCK");
        rig.pages.SaveToScenario(lock);
        // Position 192 is 64 words times three ints. The second argument is the size in bits:
        // three ints for each word and 32 bits for the lock word.
        EXPECT_EQ(rig.target->GetScenario()->GetOtpValue(192, 2048 * 3 + 32), 0xC1) << word;
        EXPECT_EQ(rig.buffer[192], 0xC1) << word;
    }
}

TEST(OtpPagesModel, SaveWritesAddressOrIndexFlagAndValueOfEachWord) {
    struct Case {
        int targetId;
        OtpPageSet set;
        int firstAddress; // of word 16; words 24.. of the first type follow at 0x200
    };
    for (const Case c : {Case{kDunaro3, OtpPageSet::Dunaro, 0x110}, Case{kVelbo1, OtpPageSet::B, 16}}) {
        Rig rig(c.targetId, {}, kBurn | kRead);
        // Page 1 holds words 16 to 31. Each row gets its own value, and the odd rows are marked
        // for burning, so a shifted or swapped row shows up.
        COtpPagesModel::Page& page = *rig.pages.PageOf(c.set, 1);
        for (int k = 0; k < 16; ++k) {
            page.texts[static_cast<std::size_t>(k)] = COtpPagesModel::TextOfValue(0xA000 + k);
            page.burn[static_cast<std::size_t>(k)] = k % 2;
        }
        rig.pages.SaveToScenario(page);
        const std::vector<int>& otp = rig.target->GetScenario()->GetOtpArray();
        for (int k = 0; k < 16; ++k) {
            const int w = 16 + k;
            // For the first type the addresses jump after word 23: row 7 is 0x117, row 8 is 0x200
            // and row 15 is 0x207. The other type stores the plain word number. Each word is kept
            // as burn flag, address or index, then value.
            const int address = c.set == OtpPageSet::Dunaro ? (k < 8 ? 0x110 + k : 0x200 + k - 8) : w;
            EXPECT_EQ(otp[static_cast<std::size_t>(3 * w + 1)], address) << w;
            EXPECT_EQ(otp[static_cast<std::size_t>(3 * w)], k % 2) << w;
            EXPECT_EQ(otp[static_cast<std::size_t>(3 * w + 2)], 0xA000 + k) << w;
        }
        EXPECT_EQ(rig.buffer[3 * 16 + 2], 0) << "the scenario save leaves the buffer alone";
        // The two saves differ: the scenario receives all three ints of a word, the buffer only
        // the flag and the value. Word 17 starts at position 51, so its value is at 53 and its
        // address slot at 52 stays 0.
        rig.pages.SaveToBuffer(page);
        EXPECT_EQ(rig.buffer[3 * 17], 1);
        EXPECT_EQ(rig.buffer[3 * 17 + 1], 0) << "the buffer keeps its address slots";
        EXPECT_EQ(rig.buffer[3 * 17 + 2], 0xA001);
    }
}

TEST(OtpPagesModel, AHandEditedLengthKeepsThePagesOffTheLockWord) {
    // The first type has four data pages, enough for 64 words, whatever the length says. With 1024
    // bits only 32 words exist, and the lock word at 96 is just where the burn flag of word 32
    // would be, at 3 * 32.
    Rig rig(kDunaro3, {{"otp_length", "1024"}}, kBurn);
    // The filler 0x5A makes any stray write visible. The lock word gets 0x21, bits 0 and 5, which
    // differs from both the filler and a burn flag of 1.
    rig.buffer.fill(0x5A);
    rig.buffer[96] = 0x21;
    rig.pages.LoadAllPages();
    COtpPagesModel::Page& beyond = *rig.pages.PageOf(OtpPageSet::Dunaro, 2); // words 32 to 47
    EXPECT_FALSE(rig.pages.RowUsable(beyond, 0));
    EXPECT_TRUE(rig.pages.RowUsable(*rig.pages.PageOf(OtpPageSet::Dunaro, 1), 15));
    EXPECT_EQ(beyond.texts[0], "") << "word 32 does not exist";
    EXPECT_EQ(beyond.burn[0], 0) << "the lock word is not word 32's burn flag";
    COtpPagesModel::Page& lock = *rig.pages.PageOf(OtpPageSet::Dunaro, 4);
    EXPECT_THAT(CheckedLocks(lock), testing::UnorderedElementsAre("OTP LOCK", "ARM JTAG LOCK"));

    // All four data pages are filled, including the two whose words do not exist. An unchecked
    // save would put a 1 over the lock word and the new values behind it.
    for (int p = 0; p < 4; ++p) {
        COtpPagesModel::Page& page = *rig.pages.PageOf(OtpPageSet::Dunaro, p);
        page.burn.fill(1);
        page.texts.fill("12345678");
    }
    rig.pages.UpdatePages(true);
    rig.pages.ShowCurrentPage();
    EXPECT_EQ(rig.buffer[96], 0x21) << "only the lock page writes the lock word";
    EXPECT_EQ(rig.target->GetScenario()->GetOtpValue(96, 1024 * 3 + 32), 0x21);
    // Position 95 is the value of word 31, the last one that exists, so the bound does not cut off
    // a valid word either.
    EXPECT_EQ(rig.buffer[95], 0x12345678);
    for (std::size_t q = 97; q < 200; ++q) {
        ASSERT_EQ(rig.buffer[q], 0x5A) << q;
    }
}

TEST(OtpPagesModel, PageSetsAndTabsFollowTypeLengthAndHowOtpIsBurntOrRead) {
    struct Case {
        const char* name;
        int targetId;
        int bits;
        int burnWithLoader;
        int cmd;
        std::vector<std::string> tabs;
        OtpPageSet active;
    };
    const std::vector<std::string> dunaroTabs = {"OTP Data 0", "OTP Data 1", "OTP Data 2", "OTP Data 3",
                                                 "OTP Lock bits"};
    const std::vector<std::string> two = {"OTP Data 0 .. 15", "OTP Data 16 .. 31"};
    const std::vector<std::string> one = {"OTP Data 0 .. 15"};
    // The first type has the same five tabs at any length. The other type gets one tab for every
    // sixteen words, so 512 bits give one and 1024 give two. Its set B is active when the loader
    // burns or OTP is read, otherwise set A.
    const Case cases[] = {
        {"first type", kDunaro3, 2048, 1, kRead, dunaroTabs, OtpPageSet::Dunaro},
        {"first type, 512 bits", kDunaro3, 512, 0, 0, dunaroTabs, OtpPageSet::Dunaro},
        {"boot ROM burn", kVelbo1, 1024, 0, kBurn, two, OtpPageSet::A},
        {"loader burn", kVelbo1, 1024, 1, kBurn, two, OtpPageSet::B},
        {"read", kVelbo1, 1024, 0, kRead, two, OtpPageSet::B},
        {"512 bits", kVelbo1, 512, 0, 0, one, OtpPageSet::A},
        {"512 bits, loader", kVelbo1, 512, 1, 0, one, OtpPageSet::B},
    };
    for (const Case& c : cases) {
        Rig rig(c.targetId,
                {{"otp_length", std::to_string(c.bits)},
                 {"check_burn_otp_with_loader", std::to_string(c.burnWithLoader)}},
                c.cmd);
        EXPECT_EQ(rig.pages.TabLabels(), c.tabs) << c.name;
        EXPECT_EQ(rig.pages.ActiveSet(), c.active) << c.name;
        const COtpPagesModel::Page& shown = *rig.pages.ShownPage();
        EXPECT_EQ(COtpPagesModel::ShowsBurnChecks(shown), c.active != OtpPageSet::A) << c.name;
        EXPECT_TRUE(COtpPagesModel::ShowsEdits(shown)) << c.name;
    }

    // The labels are compared blank by blank. In the first type a label shows the address, which
    // restarts at 0x200 with word 24: row 15 of page 3 is word 63, hence 0x200 + 39 = 0x227.
    Rig a(kVelbo1, {}, 0);
    Rig b(kVelbo1, {{"check_burn_otp_with_loader", "1"}}, 0);
    Rig d(kDunaro3, {}, 0);
    EXPECT_EQ(a.pages.Label(*a.pages.PageOf(OtpPageSet::A, 0), 0), "Data 0    0x");
    EXPECT_EQ(a.pages.Label(*a.pages.PageOf(OtpPageSet::A, 1), 15), "Data 31 0x");
    EXPECT_EQ(b.pages.Label(*b.pages.PageOf(OtpPageSet::B, 0), 0), "Data   0  0x");
    EXPECT_EQ(b.pages.Label(*b.pages.PageOf(OtpPageSet::B, 1), 0), "Data 16  0x");
    EXPECT_EQ(d.pages.Label(*d.pages.PageOf(OtpPageSet::Dunaro, 0), 15), "@10F  0x");
    EXPECT_EQ(d.pages.Label(*d.pages.PageOf(OtpPageSet::Dunaro, 1), 8), "@200  0x");
    EXPECT_EQ(d.pages.Label(*d.pages.PageOf(OtpPageSet::Dunaro, 3), 15), "@227  0x");
}

TEST(OtpPagesModel, WithOneTabTheSecondShowsNothingAndNoPageOneIsTouched) {
    Rig rig(kVelbo1, {{"otp_length", "512"}}, kBurn);
    // With 512 bits there are sixteen words, at positions 0 to 47. The value 7 everywhere else
    // reveals a write for a page 1 that does not exist, whose words would start at 48.
    rig.buffer.fill(7);
    rig.pages.LoadAllPages();
    EXPECT_EQ(rig.pages.PageOf(OtpPageSet::A, 1), nullptr);
    rig.pages.PageOf(OtpPageSet::A, 0)->texts.fill("1");
    // The absent tab can be selected, and ShownPage then returns null, so callers have to test it.
    // The calls after it must cope with no page being shown.
    rig.pages.SelectTab(1);
    EXPECT_EQ(rig.pages.ShownPage(), nullptr);
    rig.pages.UpdatePages(true);
    rig.pages.UpdatePages(false);
    EXPECT_EQ(rig.buffer[2], 7) << "the edits of page 0 were not saved by selecting the absent tab";
    for (std::size_t q = 48; q < rig.buffer.size(); ++q) {
        ASSERT_EQ(rig.buffer[q], 7) << q;
    }
}

TEST(OtpPagesModel, EditsSurviveATabChangeOnlyWhileOtpIsBurnt) {
    struct Case {
        const char* name;
        int targetId;
        int burnWithLoader;
        int cmd;
        bool kept;
    };
    const Case cases[] = {
        {"first type, burn", kDunaro3, 0, kBurn, true}, {"first type, no burn", kDunaro3, 0, 0, false},
        {"set B, burn", kVelbo1, 1, kBurn, true},       {"set B, no burn", kVelbo1, 1, 0, false},
        {"set A, no burn", kVelbo1, 0, 0, true},        {"set A, burn", kVelbo1, 0, kBurn, true},
    };
    // Leaving a tab and coming back reloads its texts from the buffer. A kept "ABCD" therefore
    // returns as "0000ABCD", and word 3 holds it at position 11. An edit that was not saved falls
    // back to the buffer's 0. Set A keeps its edits with or without the burn command.
    for (const Case& c : cases) {
        Rig rig(c.targetId, {{"check_burn_otp_with_loader", std::to_string(c.burnWithLoader)}}, c.cmd);
        rig.pages.LoadAllPages();
        rig.pages.ShowCurrentPage();
        rig.pages.ShownPage()->texts[3] = "ABCD";
        rig.pages.SelectTab(1);
        rig.pages.SelectTab(0);
        EXPECT_EQ(rig.pages.ShownPage()->texts[3], c.kept ? "0000ABCD" : "00000000") << c.name;
        EXPECT_EQ(rig.buffer[3 * 3 + 2], c.kept ? 0xABCD : 0) << c.name;
    }
}

TEST(OtpPagesModel, EnablingFollowsTheBurnCommand) {
    for (const int cmd : {0, kBurn}) {
        const bool burn = cmd != 0;
        Rig dunaro(kDunaro3, {}, cmd);
        dunaro.pages.UpdatePages(false);
        dunaro.pages.ShowCurrentPage();
        // The function given to the pages is called once while burning, although two page calls
        // were made, and not at all without the burn command. Set A never calls it.
        EXPECT_EQ(dunaro.cleared, burn ? 1 : 0);
        EXPECT_EQ(dunaro.pages.ShownPage()->burnEnabled, burn);
        EXPECT_TRUE(dunaro.pages.ShownPage()->editsEnabled);

        Rig a(kVelbo1, {}, cmd);
        a.pages.UpdatePages(false);
        EXPECT_EQ(a.pages.PageOf(OtpPageSet::A, 1)->editsEnabled, burn) << "set A edits only while burning";
        EXPECT_EQ(a.cleared, 0);

        Rig b(kVelbo1, {{"check_burn_otp_with_loader", "1"}}, cmd);
        b.pages.UpdatePages(false);
        b.pages.ShowCurrentPage();
        EXPECT_TRUE(b.pages.ShownPage()->editsEnabled);
        EXPECT_EQ(b.pages.ShownPage()->burnEnabled, burn);
        EXPECT_EQ(b.cleared, burn ? 1 : 0);
    }
}

TEST(OtpPagesModel, NothingReachesTheScenarioOfATargetThatBurnsNoOtp) {
    Rig rig(kVelbo1, {{"loader_burn_otp", "0"}, {"bootrom_burn_otp", "0"}}, kBurn);
    // A copy is needed here: a reference to the scenario's array would change along with it and
    // the comparison could not fail.
    const std::vector<int> before = rig.target->GetScenario()->GetOtpArray();
    rig.pages.PageOf(OtpPageSet::A, 0)->texts.fill("FF");
    rig.pages.PageOf(OtpPageSet::A, 0)->burn.fill(1);
    rig.pages.UpdatePages(true);
    EXPECT_EQ(rig.target->GetScenario()->GetOtpArray(), before);

    // The contrast case: this target may burn OTP, so the same update does reach the scenario.
    // Both sets hold different texts for word 0, and position 2 must receive 0xFF from the active
    // set A, not 0xEE from set B.
    Rig burns(kVelbo1, {}, kBurn);
    burns.pages.PageOf(OtpPageSet::A, 0)->texts.fill("FF");
    burns.pages.PageOf(OtpPageSet::B, 0)->texts.fill("EE");
    burns.pages.UpdatePages(true);
    EXPECT_EQ(burns.target->GetScenario()->GetOtpValue(2, 1024 * 3 + 32), 0xFF) << "the active set is saved";
}

TEST(OtpPagesModel, SwitchingThePageSetCarriesTheEditsThroughTheBuffer) {
    Rig rig(kVelbo1, {}, kBurn);
    rig.pages.LoadAllPages();
    rig.pages.ShowCurrentPage();
    ASSERT_EQ(rig.pages.ActiveSet(), OtpPageSet::A);
    rig.pages.ShownPage()->texts[0] = "77";
    // The switch saves the shown page into the buffer and fills the other set from it, which is
    // why "77" comes back with eight digits. The way back carries the edit of word 1 just the
    // same.
    rig.pages.SwitchPageSet(1);
    ASSERT_EQ(rig.pages.ActiveSet(), OtpPageSet::B);
    EXPECT_EQ(rig.pages.ShownPage()->texts[0], "00000077");
    EXPECT_TRUE(rig.pages.ShownPage()->burnEnabled);
    rig.pages.ShownPage()->texts[1] = "88";
    rig.pages.SwitchPageSet(0);
    EXPECT_EQ(rig.pages.ActiveSet(), OtpPageSet::A);
    EXPECT_EQ(rig.pages.ShownPage()->texts[1], "00000088");

    // Reading OTP keeps set B whatever the box says, and the first type has one set: the flag only.
    Rig read(kVelbo1, {}, kRead);
    // The text stays "99" and is not rewritten as "00000099", which shows that the page was
    // neither saved nor reloaded when the set did not change.
    read.pages.ShownPage()->texts[0] = "99";
    read.pages.SwitchPageSet(1);
    read.pages.SwitchPageSet(0);
    EXPECT_EQ(read.pages.ActiveSet(), OtpPageSet::B);
    EXPECT_EQ(read.pages.ShownPage()->texts[0], "99");
    Rig dunaro(kDunaro3, {}, kBurn);
    dunaro.pages.ShownPage()->texts[0] = "99";
    dunaro.pages.SwitchPageSet(1);
    EXPECT_EQ(dunaro.pages.BurnWithLoader(), 1);
    EXPECT_EQ(dunaro.pages.ShownPage()->texts[0], "99");
    // The box's new state is remembered, but no save took place, so the value of word 0 in the
    // buffer is still 0.
    EXPECT_EQ(dunaro.buffer[2], 0);
}

} // namespace
