// Options of the command line and the Windows version codes.

#include "uninstaller/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// The names of the flags that are set, in the context's order.
std::string FlagsOf(const UninstallContext& c) {
    // The names come out in this order, whatever the order on the command line: "-show_error
    // -quiet" gives "quiet show_error". A flag without a row here is not seen by the tests that
    // use this function.
    const std::pair<const char*, int> flags[] = {
        {"quiet", c.quiet},
        {"leave_source", c.leave_source},
        {"force_rebootprompt", c.force_rebootprompt},
        {"msi_mode", c.msi_mode},
        {"show_error", c.show_error},
        {"prefix_only", c.prefix_only},
        {"force_rebooting", c.force_rebooting},
        {"before_rebooting", c.before_rebooting},
        {"ignore_before_reboot_cmd", c.ignore_before_reboot_cmd},
        {"skip_inf_validation", c.skip_inf_validation},
        {"ignore_all_error", c.ignore_all_error},
        {"leaveserviceregistrykey", c.leaveserviceregistrykey},
    };
    std::string out;
    for (const auto& [name, value] : flags) {
        if (value != 0) {
            // The blank goes before each name but the first, so the expected strings have none at
            // either end.
            out += (out.empty() ? "" : " ") + std::string(name);
        }
    }
    return out;
}

// A word starts at a dash, and other text is skipped, even between two words. The dash in
// C:\my-folder\x therefore starts an unknown word and gives 8. An -ensure_ word that does not fit
// the system gives 10. In both cases the parse stops there, and flags set before it stay set.
TEST(ParseOptions, WordsSetTheirFlagsAndTheFirstUnknownWordEndsTheParse) {
    const struct {
        const char* text;
        // Compared only by the -ensure_ words. For instance, winver5 accepts 7 and 17 but not 5,
        // and winserv2003 accepts 9 but not 10.
        int os;
        int result;
        const char* flags;
    } cases[] = {
        {"", 16, 0, ""},
        {"-QUIET", 16, 0, "quiet"},
        {"-quietly", 16, 0, "quiet"}, // "-quiet" and text behind it
        {"text before -Quiet and after", 16, 0, "quiet"},
        {"C:\\my-folder\\x", 16, 8, ""},
        {"-quiet -bogus -leave_source", 16, 8, "quiet"},
        {"-show_error", 16, 0, ""}, // cleared without -quiet
        {"-show_error -quiet", 16, 0, "quiet show_error"},
        {"-force_rebootprompt -force_rebooting", 16, 0, "force_rebootprompt force_rebooting"},
        {"-leave_source -msi_mode -prefix_only -ignore_before_reboot_cmd -ignore_all_error -before_rebooting "
         "-skip_inf_validation -leaveserviceregistrykey",
         16, 0,
         "leave_source msi_mode prefix_only before_rebooting ignore_before_reboot_cmd skip_inf_validation "
         "ignore_all_error leaveserviceregistrykey"},
        {"-ensure_win7", 16, 0, ""},
        {"-ensure_win7 -quiet", 16, 0, "quiet"},
        {"-ensure_winxp", 8, 0, ""},
        {"-ensure_winxp", 16, 10, ""},
        {"-ensure_win2003", 9, 10, ""}, // no such word
        {"-ensure_foo", 16, 10, ""},
        {"-ensure_", 16, 10, ""},
        {"-ensure_winver5", 7, 0, ""},
        {"-ensure_winver5", 17, 0, ""},
        {"-ensure_winver5", 5, 10, ""},
        {"-ensure_winserv2003", 9, 0, ""},
        {"-ensure_winserv2003", 10, 10, ""},
        {"-quiet -ensure_winme -leave_source", 16, 10, "quiet"},
        {"-", 16, 8, ""},
    };
    for (const auto& c : cases) {
        // A fresh context for each row, as flags are added to what is already set. The system code
        // must be in place before the parse, since the -ensure_ words read it.
        UninstallContext ctx;
        ctx.os_code = c.os;
        EXPECT_EQ(ParseOptions(c.text, ctx), c.result) << c.text << " on " << c.os;
        EXPECT_EQ(FlagsOf(ctx), c.flags) << c.text << " on " << c.os;
    }
}

// The return value is the text behind the word that was recognised, or the whole text when none
// was. So "win7" on code 18 is a known word that does not fit and leaves "", while "win10" is no
// word at all and comes back whole. Longer words must be tried before their own beginnings, or
// "win98se" would be taken as "win98" with "se" left over.
TEST(MatchOsWord, TheFirstWordThatMatchesDecides) {
    const struct {
        const char* text;
        int os;
        bool match;
        const char* behind;
    } cases[] = {
        {"win98se", 4, true, ""},         {"win98se", 3, false, ""}, // "win98se" comes before "win98"
        {"win98", 3, true, ""},           {"win98vers", 3, true, ""},    {"win98vers", 5, false, ""},
        {"winme,rest", 5, true, ",rest"}, {"winver4", 5, true, ""},      {"WIN2K", 7, true, ""},
        {"winxp", 16, false, ""},         {"winvista", 13, true, ""},    {"win7", 15, true, ""},
        {"win7", 18, false, ""},          {"win10", 18, false, "win10"}, {"linux", 16, false, "linux"},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of what is expected, so a call that forgets to write its answer
        // fails the test.
        bool match = !c.match;
        EXPECT_EQ(MatchOsWord(c.text, c.os, &match), c.behind) << c.text;
        EXPECT_EQ(match, c.match) << c.text << " on " << c.os;
    }
}

// Platform 1 is the Windows 95 line, platform 2 the NT line. A code of 0 means that the system was
// not recognised; versions from 7.0 up on the NT line share 18. From 5.2 on the architecture
// decides between codes: 0 is x86, 9 is x64, 6 is Itanium and 0xFFFF is unknown, so Windows 7
// becomes 15, 16 or 17.
TEST(GetOsCode, VersionsAndArchitecturesGiveTheirCodes) {
    const struct {
        bool queried;
        winsim::DWORD platform, major, minor, build;
        // On the Windows 95 line this holds a letter behind a blank, as the system reports it: the
        // rows with " B" and " C" expect 2, the one with " A" expects 4.
        const char* servicePack;
        winsim::WORD architecture;
        int code;
    } cases[] = {
        {false, 2, 6, 1, 7601, "", 9, 0},
        {true, 1, 4, 0, 950, "", 0xFFFF, 1},
        {true, 1, 4, 0, 1111, " B", 0xFFFF, 2},
        {true, 1, 4, 0, 1212, " C", 0xFFFF, 2},
        {true, 1, 4, 10, 1998, "", 0xFFFF, 3},
        {true, 1, 4, 10, 2222, " A", 0xFFFF, 4},
        {true, 1, 4, 10, 0x040A0BB8, "", 0xFFFF, 5}, // build 3000 in the low 16 bits
        {true, 1, 4, 90, 3000, "", 0xFFFF, 5},
        {true, 1, 4, 3, 0, "", 0xFFFF, 0},
        {true, 1, 5, 0, 0, "", 0xFFFF, 0},
        {true, 2, 3, 51, 1057, "", 0xFFFF, 6},
        {true, 2, 4, 0, 1381, "Service Pack 6", 0xFFFF, 6},
        {true, 2, 5, 0, 2195, "", 0xFFFF, 7},
        {true, 2, 5, 1, 2600, "", 0, 8},
        {true, 2, 5, 2, 3790, "", 0, 9},
        {true, 2, 5, 2, 3790, "", 9, 10},
        {true, 2, 5, 2, 3790, "", 6, 11},
        {true, 2, 5, 2, 3790, "", 0xFFFF, 0},
        {true, 2, 5, 3, 0, "", 0, 0},
        {true, 2, 6, 0, 6002, "", 0, 12},
        {true, 2, 6, 0, 6002, "", 6, 14},
        {true, 2, 6, 1, 7601, "", 0, 15},
        {true, 2, 6, 1, 7601, "", 9, 16},
        {true, 2, 6, 1, 7601, "", 6, 17},
        {true, 2, 6, 1, 7601, "", 5, 0}, // ARM
        {true, 2, 6, 1, 7601, "", 0xFFFF, 0},
        {true, 2, 6, 2, 9200, "", 9, 0},
        {true, 2, 7, 0, 0, "", 9, 18},
        {true, 2, 10, 0, 19045, "", 9, 18},
        {true, 3, 10, 0, 0, "", 9, 0},
    };
    for (const auto& c : cases) {
        OsFacts f;
        // When the version could not be queried the other fields do not count. The first row would
        // otherwise be Windows 7 on x64 and give 16.
        f.queried = c.queried;
        f.platform = c.platform;
        f.major = c.major;
        f.minor = c.minor;
        f.build = c.build;
        f.service_pack = c.servicePack;
        f.architecture = c.architecture;
        EXPECT_EQ(GetOsCode(f), c.code) << c.platform << " " << c.major << "." << c.minor << " \""
                                        << c.servicePack << "\" arch " << c.architecture;
    }
}

} // namespace
