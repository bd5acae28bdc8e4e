// INF files read by the INF_STYLE_WIN4 rules, through the SetupAPI calls.

#include "WinsimFixture.h"

using namespace winsim;

namespace {

// Each test seeds a simulated machine with one INF text, opens it through SetupOpenInfFile and
// checks what the lookup calls report. SetupFindFirstLine puts an INFCONTEXT on a line,
// SetupFindNextLine moves it down the section, and SetupGetStringField reads one field of the line
// it stands on, so a lookup has to succeed before a field is asked for. Failures are told apart by
// GetLastError. The signature test needs a new machine for each text and therefore seeds its own
// instead of using the fixture's.
class Inf : public WinsimTest {
protected:
    HINF Open(const std::string& body) {
        // The body goes between the two END marks as it is, so it must end with a line feed;
        // otherwise END would join its last line and the seed would not find the end of the file.
        Seed("os win7-x64\nfile C:\\x.inf <<END\n" + body + "END\n");
        return M().SetupOpenInfFile("C:\\x.inf", INF_STYLE_WIN4, nullptr);
    }
};

// A raw string, so that backslashes, doubled quotes and the line continuation reach the INF reader
// just as written here. [Models] and [models] differ only in case and are read as one section.
const char* kInf = R"([Version]
Signature = "$Windows NT$"   ; comment
[Strings]
Mfg = "Vantrell, Inc."
VantrellOptions = "uninstallable,notinstallonwinxp"
Loose = a, b
[Models]
%Mfg% = Install, USB\VID_3A9B&PID_2B0A
"Quoted ; not a comment" , "two ""quotes""" , plain
long = first, \
       second
pct = 100%%, %missing%, "%Mfg%"
NoKeyField
[models]
later = from the second part
)";

TEST_F(Inf, FieldsFollowTheWin4Rules) {
    const HINF inf = Open(kInf);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << M().GetLastError();
    const struct {
        const char* section;
        const char* key; // "" for the line with index `line`
        DWORD line;
        DWORD field;
        const char* value;
    } cases[] = {
        {"Strings", "VantrellOptions", 0, 1, "uninstallable,notinstallonwinxp"},
        {"Strings", "Loose", 0, 1, "a"},
        {"Strings", "Loose", 0, 2, "b"},
        {"Strings", "mfg", 0, 1, "Vantrell, Inc."},
        {"Models", "", 0, 0, "Vantrell, Inc."}, // the key, %Mfg% replaced
        {"Models", "", 0, 2, "USB\\VID_3A9B&PID_2B0A"},
        {"Models", "", 1, 1, "Quoted ; not a comment"},
        {"Models", "", 1, 2, "two \"quotes\""},
        {"Models", "", 1, 3, "plain"},
        {"Models", "long", 0, 2, "second"},
        {"Models", "pct", 0, 1, "100%"},
        {"Models", "pct", 0, 2, "%missing%"},
        {"Models", "pct", 0, 3, "%Mfg%"}, // not replaced inside quotes
        {"Models", "", 4, 1, "NoKeyField"},
        {"Models", "", 5, 0, "later"},
        {"MODELS", "later", 0, 1, "from the second part"},
    };
    for (const auto& c : cases) {
        INFCONTEXT line;
        // An assertion that ends the test, because the steps after it would use a context that was
        // never set.
        ASSERT_TRUE(M().SetupFindFirstLine(inf, c.section, c.key, &line)) << c.section << " " << c.key;
        for (DWORD i = 0; i < c.line; ++i) {
            // The same context is both the start and the result, so c.line rounds move it down by
            // that many lines.
            ASSERT_TRUE(M().SetupFindNextLine(line, &line));
        }
        std::string value;
        EXPECT_TRUE(M().SetupGetStringField(line, c.field, &value, 1024, nullptr))
            << c.section << " " << c.key;
        EXPECT_EQ(value, c.value) << c.section << " " << c.key << " line " << c.line << " field " << c.field;
    }
    M().SetupCloseInfFile(inf);
}

TEST_F(Inf, LinesSectionsAndBuffersEndAsSetupApiSays) {
    const HINF inf = Open(kInf);
    INFCONTEXT line;
    EXPECT_FALSE(M().SetupFindFirstLine(inf, "None", "", &line));
    EXPECT_EQ(M().GetLastError(), ERROR_SECTION_NOT_FOUND);
    EXPECT_FALSE(M().SetupFindFirstLine(inf, "Strings", "absent", &line));
    EXPECT_EQ(M().GetLastError(), ERROR_LINE_NOT_FOUND);
    ASSERT_TRUE(M().SetupFindFirstLine(inf, "Strings", "Mfg", &line));
    std::string value;
    DWORD required = 0;
    // "Vantrell, Inc." has 14 characters and needs 15 with its NUL, so room for 14 is one too few
    // and required reports 15.
    EXPECT_FALSE(M().SetupGetStringField(line, 1, &value, 14, &required));
    EXPECT_EQ(M().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 15u);
    // The comma in the quoted value does not split it, so Mfg has a field 1 and no field 2.
    EXPECT_FALSE(M().SetupGetStringField(line, 2, &value, 1024, nullptr));
    ASSERT_TRUE(M().SetupFindFirstLine(inf, "Version", "", &line));
    // Signature is the only line of [Version]; the search stops at the end of the section instead
    // of going on into [Strings].
    EXPECT_FALSE(M().SetupFindNextLine(line, &line));
    EXPECT_EQ(M().GetLastError(), ERROR_LINE_NOT_FOUND);
}

TEST_F(Inf, AFileWithoutTheSignatureIsNoWin4Inf) {
    // What counts is a Signature line inside [Version] with an accepted value. Case and quotes
    // make no difference, but the last text has the right value before any section and is still
    // refused.
    const struct {
        const char* body;
        bool opens;
    } cases[] = {
        {"[Version]\nSignature=\"$Chicago$\"\n", true},
        {"[version]\nsignature=$WINDOWS 95$\n", true},
        {"[Version]\nClass=USB\n", false},
        {"[Version]\nSignature=\"$Windows XP$\"\n", false},
        {"Signature=\"$Windows NT$\"\n", false},
    };
    for (const auto& c : cases) {
        // A folder takes only one machine, so each text gets a new one.
        testsupport::TempDir dir;
        std::string error;
        ASSERT_TRUE(SeedMachine(std::string("file C:\\x.inf <<END\n") + c.body + "END\n", dir.path(),
                                dir.path() / "m", &error));
        Machine m(dir.path() / "m");
        const HINF inf = m.SetupOpenInfFile("C:\\x.inf", INF_STYLE_WIN4, nullptr);
        EXPECT_EQ(inf != INVALID_HANDLE_VALUE, c.opens) << c.body;
        if (!c.opens) {
            EXPECT_EQ(m.GetLastError(), ERROR_WRONG_INF_STYLE);
        }
    }
}

} // namespace
