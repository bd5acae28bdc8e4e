// Device matching, GUID texts, INF option strings, the driver-key search, string reads, and the checks
// on paths and names from the registry before anything is deleted by them.

#include "UninstallerFixture.h"

#include "uninstaller/Collect.h"
#include "uninstaller/Devices.h"
#include "uninstaller/RegistryHelpers.h"
#include "uninstaller/SafePath.h"

namespace {

// StringList::Add puts each item at the head, so walking the result gives the braces in reverse:
// List({"a", "b"}) is read as b, then a. What Add returns is dropped here, so an item of 1024
// characters or more would be missing from the list without failing the test.
StringList List(std::initializer_list<const char*> items) {
    StringList list;
    for (const char* i : items) {
        list.Add(i);
    }
    return list;
}

// A pair is not looked for as written but as the text HardwareIdPattern makes of it, so 3A9B/2B0A
// is searched as vid_3a9b&pid_2b0a. Case plays no part on either side, and one hit from either
// list is enough. An empty id matches nothing.
TEST(MatchHardwareId, PairsAndNamesAreLowerCaseSubstrings) {
    const StringList pairs = List({"0000", "3A9B/2B0A", "3A9B/2B0B", "3A9B/2257"});
    const StringList names = List({"QuenbyCR"});
    const struct {
        const char* id;
        bool match;
    } cases[] = {
        {"USB\\VID_3A9B&PID_2B0A&REV_0100", true}, {"USB\\VID_3A9B&PID_2B0AB", true}, // a substring test
        {"usb\\vid_3a9b&pid_2257", true},          {"USB\\VID_3A9B&PID_2B0C", false},
        {"USB\\VID_0000&PID_1234", true}, // "0000" names the vendor only
        {"USB\\VID_1234&PID_0000", false},         {"ROOT\\QUENBYcr\\0000", true},
        {"USB\\VID_046D&PID_C52B", false},         {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchHardwareId(c.id, pairs, names), c.match) << c.id;
    }
    // Two empty lists match no device. The id is one that matched above, so an empty list must not
    // come to mean "no filter".
    EXPECT_FALSE(MatchHardwareId("USB\\VID_3A9B&PID_2B0A", StringList{}, StringList{}));
    EXPECT_EQ(HardwareIdPattern("3A9B/2B0A"), "vid_3a9b&pid_2b0a");
    EXPECT_EQ(HardwareIdPattern("0000"), "vid_0000");
    // The pattern of a pair without its product ends in pid_ and so fits every product of that
    // vendor. HardwareIdPattern does not refuse such a pair; IsDevicePair, tested further down,
    // does.
    EXPECT_EQ(HardwareIdPattern("3A9B/"), "vid_3a9b&pid_");
}

// The 38 characters are 32 hex digits, 4 dashes and 2 braces. Digits of either case are read, and
// GuidText writes them back in upper case.
TEST(ParseGuidText, OnlyTheBracedFormOfThirtyEightCharacters) {
    winsim::GUID g;
    ASSERT_TRUE(ParseGuidText("{3F746AED-1429-4022-8297-CA603257A532}", &g));
    EXPECT_EQ(g.Data1, 0x3F746AEDu);
    EXPECT_EQ(g.Data2, 0x1429);
    EXPECT_EQ(g.Data3, 0x4022);
    // Data4 takes the last two groups byte by byte in the order they are written: 8297 gives 0x82,
    // 0x97, and CA603257A532 gives the six bytes after them. The first three groups are read as
    // whole numbers instead.
    EXPECT_EQ(g.Data4, (std::array<std::uint8_t, 8>{0x82, 0x97, 0xCA, 0x60, 0x32, 0x57, 0xA5, 0x32}));
    EXPECT_EQ(winsim::GuidText(g), "{3F746AED-1429-4022-8297-CA603257A532}");
    EXPECT_TRUE(ParseGuidText("{3f746aed-1429-4022-8297-ca603257a532}", &g));
    // Each text breaks one rule: no braces, a last digit that is not hex, one digit too many, a
    // plus for the first dash, a 0 for the last dash, nothing at all. The two with a wrong
    // separator still have 38 characters, so checking the length alone would let them through.
    for (const char* bad :
         {"3F746AED-1429-4022-8297-CA603257A532", "{3F746AED-1429-4022-8297-CA603257A53G}",
          "{3F746AED-1429-4022-8297-CA603257A5321}", "{3F746AED+1429-4022-8297-CA603257A532}",
          "{3F746AED-1429-4022-82970CA603257A532}", ""}) {
        EXPECT_FALSE(ParseGuidText(bad, &g)) << bad;
    }
}

// Adds nothing to the fixture; it gives the tests that need a seeded machine their own suite name.
class Inf : public UninstallerTest {};

// Two things must hold: the options contain "uninstallable", and no "notinstallon" word in them
// names the system asked about. A "notinstallon" word alone does not make an INF removable. Upper
// and lower case are the same, and inside the quotes a comma or a space may part the words.
TEST_F(Inf, AnInfIsRemovableWhenItSaysSoForTheRunningSystem) {
    const struct {
        const char* options; // the VantrellOptions line, nullptr for none
        // A code as GetOsCode gives it: 5 is Windows Me, 8 is XP, 16 is Windows 7 on x64. The word
        // winver5 covers 12 as well, so that row is refused.
        int os;
        bool removable;
    } cases[] = {
        {"\"uninstallable,notinstallonwinxp\"", 16, true},
        {"\"uninstallable,notinstallonwinxp\"", 8, false},
        {"\"UNINSTALLABLE,NotInstallOnWinVista\"", 13, false},
        {"\"notinstallonwin7 notinstallonwinme uninstallable\"", 5, false},
        {"\"notinstallonwin7 notinstallonwinme uninstallable\"", 8, true},
        {"\"uninstallable notinstallonwindows\"", 16, true}, // no version word after it
        {"\"uninstallable notinstallonwinver5\"", 12, false},
        {"uninstallable,notinstallonwinxp", 8, true}, // unquoted: the comma ends field 1
        {"\"notinstallonwinxp\"", 16, false},
        {nullptr, 16, false},
    };
    // The seeded system stays Windows 7 for all rows, while the code under test is passed in as an
    // argument. The answers must follow the argument, not the machine.
    std::string seed = "os win7-x64\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The row's index is in the file name, t0.inf for the first one, and the loop below finds
        // each row's file by it.
        seed += "file C:\\Windows\\inf\\t" + std::to_string(i) +
                ".inf <<END\n[Version]\nSignature=\"$Windows NT$\"\n";
        // A row without options gets no [Strings] section at all.
        if (cases[i].options != nullptr) {
            seed += std::string("[Strings]\nVantrellOptions=") + cases[i].options + "\n";
        }
        seed += "END\n";
    }
    // This INF carries the right option but has no [Version] section with a signature. It must be
    // refused for that alone.
    seed += "file C:\\Windows\\inf\\unsigned.inf <<END\n[Strings]\nVantrellOptions=\"uninstallable\"\nEND\n";
    Seed(seed);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(IsInfUninstallable(M(), "C:\\Windows\\inf\\t" + std::to_string(i) + ".inf", cases[i].os),
                  cases[i].removable)
            << (cases[i].options ? cases[i].options : "no options") << " on " << cases[i].os;
    }
    EXPECT_FALSE(IsInfUninstallable(M(), "C:\\Windows\\inf\\unsigned.inf", 16));
    EXPECT_FALSE(IsInfUninstallable(M(), "C:\\Windows\\inf\\missing.inf", 16));
}

// With no package device left, the INF folder is searched for INF files listing a package id.
TEST_F(Inf, TheInfFolderIsScannedWhenNoDeviceIsKnown) {
    // The text ends inside [Strings], so a VantrellOptions line put behind it belongs to that
    // section. Moving [Strings] up would put the option where it is not looked for.
    const std::string inf =
        "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\n%M%=Models,NTamd64\n[Models]\n"
        "%D%=Install,USB\\VID_3A9B&PID_2257\n[Strings]\nM=\"Vantrell\"\nD=\"Phone\"\n";
    // One INF passes both tests, and two fail one each: oem9 has the device and the option, oem8
    // has the device without the option, oem7 has the option with another product id.
    Seed("os win7-x64\n"
         "file C:\\Windows\\inf\\oem9.inf <<END\n" +
         inf +
         "VantrellOptions=\"uninstallable\"\nEND\n"
         "file C:\\Windows\\inf\\oem8.inf <<END\n" +
         inf +
         "END\n"
         "file C:\\Windows\\inf\\oem7.inf <<END\n" +
         Replaced(inf, "PID_2257", "PID_9999") + "VantrellOptions=\"uninstallable\"\nEND\n");
    // The scan is called directly, outside a run, so the context it reads is filled in by hand.
    UninstallContext ctx;
    ctx.profile = &QuenbyProfile();
    ctx.machine = &M();
    ctx.os_code = 16;
    const StringList pairs = List({"3A9B/2257"});
    StringList files;
    EXPECT_TRUE(ScanInfFolder(ctx, pairs, StringList{}, "C:\\Windows\\inf", 16, files, false));
    // No .pnf file was seeded, so the companion is listed without asking whether it exists. It
    // stands before its INF because Add puts the later item at the head.
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.end()),
              (std::vector<std::string>{"C:\\Windows\\inf\\oem9.pnf", "C:\\Windows\\inf\\oem9.inf"}));
    StringList all;
    EXPECT_TRUE(ScanInfFolder(ctx, pairs, StringList{}, "C:\\Windows\\inf", 16, all, true));
    // Two INF files with a companion each make 4. oem7 stays out, since the last argument waives
    // the option test but not the match of the device.
    EXPECT_EQ(all.size(), 4u) << "-skip_inf_validation takes oem8 too";
    StringList none;
    // A folder that does not exist gives false, the answer for nothing found.
    EXPECT_FALSE(ScanInfFolder(ctx, pairs, StringList{}, "C:\\Windows\\nothing", 16, none, false));
}

// A pair of four digits names a vendor and has no product half to compare. Key 0001 is the trap:
// its product is 0000 but its vendor is 1234, so the pair "0000" must not find it.
TEST_F(Inf, TheUsbDriverKeySearchReadsNoMoreOfAPairThanItHas) {
    Seed("os win7-x64\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-"
         "444553540000}\\0001]\n"
         "\"MatchingDeviceId\"=\"USB\\\\VID_1234&PID_0000\"\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-"
         "444553540000}\\0002]\n"
         "\"MatchingDeviceId\"=\"USB\\\\VID_3A9B&PID_2B0B&REV_0001\"\n");
    EXPECT_FALSE(FindUsbDriverKeyByVidPid(M(), List({"0000"}), 16));
    // One matching pair in the list is enough; the pair that fits no key does not spoil the
    // search.
    EXPECT_TRUE(FindUsbDriverKeyByVidPid(M(), List({"0000", "3A9B/2B0B"}), 16));
    EXPECT_FALSE(FindUsbDriverKeyByVidPid(M(), List({"3A9B/2B0B"}), 5))
        << "Windows 98/Me has its own USB class key";
}

// The text is what stands before the first NUL, or all the data when there is none: 61,62,63 reads
// as "abc" and the multi-string 61,00,62,00,00 as "a". An expandable string comes back unexpanded,
// as "%x%".
TEST_F(Inf, StringValuesEndAtTheirFirstNulAndOnlyStringTypesRead) {
    Seed("os win7-x64\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\S]\n"
         "\"no nul\"=hex(1):61,62,63\n"
         "\"multi\"=hex(7):61,00,62,00,00\n"
         "\"expand\"=hex(2):25,78,25,00\n"
         "\"empty\"=\"\"\n"
         "\"dword\"=dword:00000001\n");
    const struct {
        const char* name;
        // The most bytes the read may take. The three bytes of "no nul" do not fit in 2, and even
        // the empty string stores its NUL, so a size of 0 fails too.
        std::size_t size;
        bool read;
        const char* text;
    } cases[] = {
        {"no nul", 260, true, "abc"}, {"multi", 260, true, "a"},   {"expand", 260, true, "%x%"},
        {"empty", 260, true, ""},     {"empty", 0, false, ""},     {"no nul", 2, false, ""},
        {"dword", 260, false, ""},    {"missing", 260, false, ""},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(ReadStringAt(M(), "SOFTWARE\\S", c.name, c.size, &text), c.read) << c.name << " " << c.size;
        // After a failed read the text is still empty; half of a value that was too long must not
        // show up here.
        EXPECT_EQ(text, c.text) << c.name;
    }
}

// FolderRefusal returns the reason against a folder, or no value when it may be removed. The
// Windows folder is refused with everything below it, while Program Files, Users and the like are
// refused only themselves. Names are compared whole, so C:\WindowsApps is not below C:\Windows. A
// path with "..", "." or a doubled backslash is refused for its form, whatever it would lead to.
TEST(SafePath, FoldersFromTheRegistryMustBeThePackagesOwn) {
    const struct {
        const char* path;
        const char* refusal; // nullptr: may be removed
    } cases[] = {
        {"C:\\Program Files\\ORLAVI\\Driver", nullptr},
        {"C:\\Program Files\\ORLAVI\\", nullptr},
        {"D:\\Tools\\Quenby", nullptr},
        {"C:\\", "a drive root"},
        {"C:", "not a full path"},
        {"C:\\Windows", "the Windows folder"},
        {"c:\\windows\\system32\\drivers", "the Windows folder"},
        {"C:\\WindowsApps", nullptr},
        {"C:\\Program Files", "the Program Files folder itself"},
        {"C:\\program files (x86)", "the Program Files (x86) folder itself"},
        {"D:\\Users", "the Users folder itself"},
        {"C:\\Documents and Settings", "the Documents and Settings folder itself"},
        {"C:\\Documents and Settings\\me\\Quenby", nullptr},
        {"C:\\Users\\me\\Quenby", nullptr},
        {"C:\\Program Files\\..\\Windows", "not a plain path"},
        {"C:\\Program Files\\.\\ORLAVI", "not a plain path"},
        {"C:\\Program Files\\\\ORLAVI", "not a plain path"},
        {"C:/Program Files/ORLAVI", "not a full path"},
        {"\"C:\\Program Files\\ORLAVI\"", "not a full path"},
        {"\\\\server\\share\\ORLAVI", "not a full path"},
        {"ORLAVI", "not a full path"},
        {"", "not a full path"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> why = FolderRefusal(c.path, "C:\\Windows");
        // Both sides turn "no refusal" into the same words, so one comparison covers both outcomes
        // and a failure prints readable text.
        EXPECT_EQ(why.value_or("(may be removed)"), c.refusal ? c.refusal : "(may be removed)") << c.path;
    }
    // With no Windows folder to compare with, an ordinary folder is refused rather than let
    // through.
    EXPECT_EQ(FolderRefusal("C:\\Tools", "").value_or(""), "the Windows folder") << "no Windows folder known";
}

// These checks cover four kinds of registry text: a full INF path, a bare INF name, a driver key
// name and a device pair. InfPathRefusal does not tie an INF to the Windows INF folder; it asks
// for a full, plain path that ends in .inf in either case.
TEST(SafePath, InfPathsAndDriverKeyNames) {
    EXPECT_FALSE(InfPathRefusal("C:\\Windows\\inf\\oem5.inf"));
    EXPECT_FALSE(InfPathRefusal("C:\\Program Files\\ORLAVI\\Quenby.INF"));
    EXPECT_EQ(InfPathRefusal("C:\\Windows\\inf\\..\\..\\x.inf").value_or(""), "not a plain path");
    EXPECT_EQ(InfPathRefusal("C:\\Windows\\system32\\drivers\\x.sys").value_or(""), "not an INF file");
    EXPECT_EQ(InfPathRefusal("oem5.inf").value_or(""), "not a full path");

    for (const char* ok : {"oem5.inf", "VantrellQuenby.INF"}) {
        EXPECT_TRUE(IsBareInfName(ok)) << ok;
    }
    // A bare name has no folder and no drive: "C:x.inf" has no backslash but still points to
    // another place. ".inf" lacks the name itself.
    for (const char* bad :
         {"", ".inf", "..\\system32\\drivers\\x.sys", "..\\x.inf", "C:x.inf", "a/b.inf", "oem5.pnf"}) {
        EXPECT_FALSE(IsBareInfName(bad)) << bad;
    }
    for (const char* ok : {"USB\\0002", "{36FC9E60-C465-11CF-8056-444553540000}\\0003"}) {
        EXPECT_TRUE(IsDriverKeyName(ok)) << ok;
    }
    // A driver key name is two parts with one backslash between them. An empty part, a third part
    // or ".." would lead to a key other than that of one driver.
    for (const char* bad : {"", "USB", "USB\\", "\\0002", "USB\\0002\\x", "..\\0002", "USB\\.."}) {
        EXPECT_FALSE(IsDriverKeyName(bad)) << bad;
    }
    for (const char* ok : {"3A9B/2B0A", "3a9b/2b0b", "0000"}) {
        EXPECT_TRUE(IsDevicePair(ok)) << ok;
    }
    // Accepted are four hex digits, or four, a slash and four more. Half a pair such as "3A9B/" is
    // refused because its pattern would match every product of the vendor.
    for (const char* bad :
         {"", "/", "3A9B/", "/2B0A", "3A9/2B0A", "3A9B/2B0", "3A9B/2B0AB", "3A9B-2B0A", "vid_"}) {
        EXPECT_FALSE(IsDevicePair(bad)) << bad;
    }
}

// The dot is looked for in the file name only. In C:\Drivers\V1.5\drv the last dot belongs to the
// folder, so there is no extension to replace and no companion.
TEST(SafePath, ThePnfCompanionReplacesTheExtensionOfTheFileName) {
    EXPECT_EQ(PnfCompanion("C:\\Windows\\inf\\oem5.inf").value_or(""), "C:\\Windows\\inf\\oem5.pnf");
    EXPECT_EQ(PnfCompanion("C:\\Drivers\\V1.5\\quenby.inf").value_or(""), "C:\\Drivers\\V1.5\\quenby.pnf");
    EXPECT_FALSE(PnfCompanion("C:\\Drivers\\V1.5\\drv")) << "not C:\\Drivers\\V1.pnf";
    EXPECT_TRUE(IsAtOrBelow("C:\\Program Files\\ORLAVI\\X", "c:\\program files\\orlavi"));
    EXPECT_TRUE(IsAtOrBelow("C:\\Program Files\\ORLAVI", "C:\\Program Files\\ORLAVI\\"));
    // The folder's name must end where the path's part ends. A plain prefix test would take
    // ORLAVI2 for something inside ORLAVI.
    EXPECT_FALSE(IsAtOrBelow("C:\\Program Files\\ORLAVI2", "C:\\Program Files\\ORLAVI"));
    EXPECT_FALSE(IsAtOrBelow("C:\\Program Files\\Zeta", "C:\\Program Files\\ORLAVI"));
    // Here the path is shorter than the folder, so the comparison must not count on having as many
    // characters on both sides.
    EXPECT_FALSE(IsAtOrBelow("D:", "C:\\Program Files\\ORLAVI"));
}

// The count is that of the numbers read, as scanf returns it: 2 for a whole pair, 1 when the
// middle text is missing, 0 when the prefix does not fit. A width of 0 sets no limit on the
// digits; 4 stops after the fourth.
TEST(ScanTwoHex, ReadsAsScanfReadsHexNumbers) {
    const struct {
        const char* text;
        const char* prefix;
        const char* middle;
        std::size_t width;
        int count;
        unsigned first, second;
    } cases[] = {
        {"VID_3A9B&PID_2B0A", "VID_", "&PID_", 0, 2, 0x3A9B, 0x2B0A},
        {"VID_3A9B", "VID_", "&PID_", 0, 1, 0x3A9B, 0},
        {"ROOT", "VID_", "&PID_", 0, 0, 0, 0},
        {"3A9B/2B0A", "", "/", 4, 2, 0x3A9B, 0x2B0A},
        {"0000", "", "/", 4, 1, 0, 0},
        {"12345/1", "", "/", 4, 1, 0x1234, 0}, // the fifth digit is not a '/'
    };
    for (const auto& c : cases) {
        // Both start at 0, which is what the rows expect for a number that was not reached.
        unsigned a = 0;
        unsigned b = 0;
        EXPECT_EQ(ScanTwoHex(c.text, c.prefix, c.middle, &a, &b, c.width), c.count) << c.text;
        EXPECT_EQ(a, c.first) << c.text;
        EXPECT_EQ(b, c.second) << c.text;
    }
}

// The longest item taken has 1023 characters. A refused item changes nothing: the size stays 3
// after the fourth Add.
TEST(StringList, NewItemsGoToTheHeadAndTooLongOnesAreRefused) {
    StringList list;
    EXPECT_TRUE(list.Add("first"));
    EXPECT_TRUE(list.Add("second"));
    EXPECT_TRUE(list.Add(std::string(1023, 'x')));
    EXPECT_FALSE(list.Add(std::string(1024, 'x')));
    EXPECT_EQ(list.size(), 3u);
    // From the head the list reads the 1023 x's, "second", "first", so the element after the head
    // is "second".
    EXPECT_EQ(*std::next(list.begin()), "second");
}

} // namespace
