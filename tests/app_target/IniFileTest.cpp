/*
 * Runs CIniFile against real files in a temporary directory, covering number parsing and
 * formatting, typed reads and writes, and the write-if-changed calls. Values go in through one
 * object and are checked twice, as raw bytes on disk and as results read back, so both the
 * spelling and the meaning of a key are pinned. Steps inside a test build on each other, because
 * later expectations describe the file left by earlier writes.
 */
#include "app_target/source/IniFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

// Parsing stops at the first character that is no digit of the radix, so "0x1F" in radix 10 yields
// the 0 before the x. A minus sign negates modulo 2^32: "-4294967295" gives 1. Once the magnitude
// overflows 32 bits the result is 0xFFFFFFFF whatever the sign.
TEST(IniFile, UnsignedConversionOfTheStoredFiles) {
    struct Case {
        const char* text;
        int radix;
        uint32_t value;
    } cases[] = {
        {"0x1F", 16, 31},
        {"0x1F", 10, 0},
        {"1F", 16, 31},
        {"-1", 10, 0xFFFFFFFFu},
        {"-1", 16, 0xFFFFFFFFu},
        {"4294967295", 10, 0xFFFFFFFFu},
        {"4294967296", 10, 0xFFFFFFFFu}, // out of range saturates, it does not wrap
        {"99999999999", 10, 0xFFFFFFFFu},
        {"-99999999999", 10, 0xFFFFFFFFu},
        {"-4294967295", 10, 1},
        {"2147483648", 10, 0x80000000u},
        {"  \t42abc", 10, 42},
        {"+7", 10, 7},
        {"- 7", 10, 0}, // no blank after the sign
        {"", 10, 0},
        {"yes", 10, 0},
        {"0x", 16, 0},
        {"0xG", 16, 0},
        {"0X10", 16, 16},
        {"-0x10", 16, 0xFFFFFFF0u},
        {"0xFFFFFFFF", 16, 0xFFFFFFFFu},
        {"0x100000000", 16, 0xFFFFFFFFu},
        {"012", 10, 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CIniFile::ParseUnsigned(c.text, c.radix), c.value)
            << '"' << c.text << "\" radix " << c.radix;
    }
}

TEST(IniFile, TypedReadsAndWrites) {
    testsupport::TempDir dir;
    const std::string name = (dir / "korvane.ini").string();
    CIniFile ini;
    EXPECT_FALSE(ini.Open(name)); // missing: false, name kept, later writes create it
    EXPECT_EQ(ini.GetFileName(), name);

    ASSERT_TRUE(ini.WriteInt("s", "hex", 255, 16));
    ASSERT_TRUE(ini.WriteInt("s", "neghex", -1, 16));
    ASSERT_TRUE(ini.WriteInt("s", "neg", -1, 10));
    ASSERT_TRUE(ini.WriteInt("s", "other", -5, 8)); // any radix but 16 writes signed decimal
    ASSERT_TRUE(ini.WriteBool("s", "flag", 1));
    ASSERT_TRUE(ini.WriteString("s", "two", "2"));
    ASSERT_TRUE(ini.WriteString("s", "word", "yes"));
    ASSERT_TRUE(ini.WriteString("s", "long", std::string(300, 'a')));
    // The same call returned false above; the writes have created the file since.
    EXPECT_TRUE(ini.Open(name));

    EXPECT_EQ(testsupport::ReadFile(name), "[s]\r\nhex=0xFF\r\nneghex=0xFFFFFFFF\r\nneg=-1\r\nother=-5\r\n"
                                           "flag=1\r\ntwo=2\r\nword=yes\r\nlong=" +
                                               std::string(300, 'a') + "\r\n");

    int v = 0;
    // The return value is the length of the stored text, 4 for "0xFF"; the number itself arrives
    // through v.
    EXPECT_EQ(ini.ReadInt("s", "hex", v, 16), 4);
    EXPECT_EQ(v, 255);
    ini.ReadInt("s", "neghex", v, 16);
    EXPECT_EQ(v, -1);
    ini.ReadInt("s", "neg", v, 10);
    EXPECT_EQ(v, -1);
    // Any nonzero number reads as 1, so "2" gives 1, while "yes" parses to 0 and reads as false.
    ini.ReadBool("s", "two", v);
    EXPECT_EQ(v, 1);
    ini.ReadBool("s", "word", v);
    EXPECT_EQ(v, 0);
    // Starting from 9 shows that a missing key overwrites the output with 0 instead of leaving it
    // alone.
    v = 9;
    EXPECT_EQ(ini.ReadBool("s", "missing", v), 0);
    EXPECT_EQ(v, 0);

    std::string text;
    // ReadString cuts at 254 characters and returns the shortened length; longer values need
    // ReadLongString.
    EXPECT_EQ(ini.ReadString("s", "long", text), 254);
    EXPECT_EQ(text, std::string(254, 'a'));
    EXPECT_EQ(ini.ReadLongString("s", "long", text), 300);
    EXPECT_EQ(ini.IsKeyPresent("s", "two"), 1);
    EXPECT_EQ(ini.IsKeyPresent("s", "none"), 0);

    // Copies name the same file and see each other's writes at once.
    CIniFile copy = ini;
    ASSERT_TRUE(copy.WriteString("t", "k", "v"));
    // Section and key are found regardless of case: "T" and "K" match the "t" and "k" just
    // written.
    EXPECT_EQ(ini.ReadString("T", "K", text), 1);
    EXPECT_EQ(text, "v");
    ASSERT_TRUE(ini.ClearSection("t"));
    EXPECT_EQ(copy.ReadString("t", "k", text), 0);

    std::string formatted;
    CIniFile::FormatInt(-1, formatted, 16);
    EXPECT_EQ(formatted, "0xFFFFFFFF");
    CIniFile::FormatInt(-1, formatted, 10);
    EXPECT_EQ(formatted, "-1");
}

TEST(IniFile, ValueWithLineBreakIsRefusedAndFileKeptWhole) {
    testsupport::TempDir dir;
    const CIniFile ini((dir / "korvane.ini").string());
    ASSERT_TRUE(ini.WriteString("target#00", "target_name", "TavixQ-1"));
    const std::string before = testsupport::ReadFile(dir / "korvane.ini");
    // Written as they stand, these values would put target_visible=0 on a line of its own and so
    // add a key. CRLF, LF and CR are tried separately because each must be refused.
    for (const char* value : {"x\r\ntarget_visible=0", "x\ntarget_visible=0", "x\rtarget_visible=0"}) {
        EXPECT_FALSE(ini.WriteString("target#00", "target_name", value));
        EXPECT_FALSE(ini.WriteStringIfChanged("target#00", "target_name", value));
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "korvane.ini"), before);
}

TEST(IniFile, WriteIfChangedComparesTheTypedValue) {
    testsupport::TempDir dir;
    const auto path = dir / "korvane.ini";
    testsupport::WriteFile(path, "[s]\r\nhex=FF\r\ndec=0x10\r\nflag=7\r\ntext=abc\r\n");
    const CIniFile ini(path.string());
    const std::string before = testsupport::ReadFile(path);

    // Same values in another spelling, and zeros for missing keys: nothing to write.
    EXPECT_TRUE(ini.WriteIntIfChanged("s", "hex", 255, 16));
    EXPECT_TRUE(ini.WriteIntIfChanged("s", "dec", 0, 10)); // "0x10" reads 0 in radix 10
    EXPECT_TRUE(ini.WriteBoolIfChanged("s", "flag", 1));
    EXPECT_TRUE(ini.WriteStringIfChanged("s", "text", "abc"));
    EXPECT_TRUE(ini.WriteIntIfChanged("s", "missing", 0, 16));
    EXPECT_TRUE(ini.WriteStringIfChanged("s", "missing", ""));
    EXPECT_EQ(testsupport::ReadFile(path), before);

    // A flag field holding 2 never equals the 1 its key reads back as.
    EXPECT_TRUE(ini.WriteBoolIfChanged("s", "flag", 2));
    EXPECT_TRUE(ini.WriteStringIfChanged("s", "text", "ABC")); // texts compare case-sensitively
    // The untouched keys keep their old spelling, and no line for "missing" has appeared.
    EXPECT_EQ(testsupport::ReadFile(path), "[s]\r\nhex=FF\r\ndec=0x10\r\nflag=2\r\ntext=ABC\r\n");
}
