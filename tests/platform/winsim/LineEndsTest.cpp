// The simulated machine's files as other tools leave them: CR LF, LF and a CR alone each end one line;
// a name that would break a line of them is refused.

#include "WinsimFixture.h"

#include "platform/winsim/InfFile.h"
#include "platform/winsim/IniText.h"
#include "platform/winsim/RegistryText.h"

#include <functional>
#include <sstream>

using namespace winsim;

namespace {

// The text with each LF made the given line end.
std::string WithLineEnds(std::string_view text, std::string_view end) {
    std::string out;
    for (char c : text) {
        // The text must hold bare LFs only: a CR LF already in it would become CR CR LF when the
        // end is CR LF.
        out += c == '\n' ? std::string(end) : std::string(1, c);
    }
    return out;
}

// Puts each section on one line with its keys, then adds the text the INI writer makes of it.
// PrintToString shows CR and LF as escapes, so a CR left on a value or a wrong line end in the
// output is visible in the comparison.
std::string IniRead(std::string_view text) {
    const IniText ini = IniText::Parse(text);
    std::string out;
    for (const IniText::Section& s : ini.Sections()) {
        out += "[" + s.name + "]";
        for (const IniText::Line* l : s.Keys()) {
            out += " " + l->key + "=" + l->value;
        }
        out += "\n";
    }
    return out + "written as " + testing::PrintToString(ini.Write());
}

// Puts angle brackets around each field, so that a stray blank or line end inside one shows. A
// line without a key comes out as a bare equals sign before its fields. When parsing fails, the
// result is the error number and the line instead.
std::string InfRead(std::string_view text) {
    DWORD error = 0;
    UINT line = 0;
    const std::optional<InfFile> inf = InfFile::Parse(text, &error, &line);
    if (!inf) {
        return "error " + std::to_string(error) + " at line " + std::to_string(line);
    }
    std::string out;
    for (const InfFile::Section& s : inf->Sections()) {
        out += "[" + s.name + "]";
        for (const InfFile::Line& l : s.lines) {
            out += " " + l.key + "=";
            for (const std::string& f : l.fields) {
                out += "<" + f + ">";
            }
        }
        out += "\n";
    }
    return out;
}

// Gives either the reader's error text or the hive written back as text, so that one table can
// check both the values read and the line numbers named in errors.
std::string RegRead(std::string_view text) {
    RegRoots roots;
    std::string error;
    if (!ApplyRegText(text, roots, &error)) {
        return error;
    }
    return WriteRegText("HKEY_LOCAL_MACHINE", roots.Root("HKEY_LOCAL_MACHINE"));
}

// Seeds a machine in a folder of its own and reports what arrived there, or the error text if the
// seed was refused.
std::string SeedRead(std::string_view seed) {
    testsupport::TempDir dir;
    std::string error;
    if (!SeedMachine(seed, dir.path(), dir.path() / "m", &error)) {
        return error;
    }
    std::istringstream dump(DumpMachine(dir.path() / "m"));
    std::string out;
    for (std::string line; std::getline(dump, line);) {
        // The os statement lays out keys and folders of its own, so only the dump lines about the
        // seeded file and key are kept.
        if (line.find("x.ini") != std::string::npos || line.find("SOFTWARE\\V") != std::string::npos) {
            out += line + "\n";
        }
    }
    // Drive C: of the machine is the folder fs/C under its root, so this reads the stored bytes
    // themselves. They have CR LF ends whichever ends the seed had: "[s]" and "k=1" with two bytes
    // after each make the 10 bytes the dump reports.
    return out + "x.ini holds " + testing::PrintToString(testsupport::ReadFile(dir.path() / "m/fs/C/x.ini"));
}

TEST(LineEnds, EachReaderTakesCrLfLfAndACrAloneAsOneLineEnd) {
    const struct {
        const char* reader;
        std::function<std::string(std::string_view)> read;
        const char* text; // with LF line ends
        const char* read_as;
    } cases[] = {
        {"INI", IniRead, "[a]\nk=1\nj=2\n[b]\nm=3\n",
         "[a] k=1 j=2\n[b] m=3\nwritten as \"[a]\\r\\nk=1\\r\\nj=2\\r\\n[b]\\r\\nm=3\\r\\n\""},
        {"INF", InfRead,
         "[Version]\nSignature=\"$Windows NT$\"\n[Models]\nlong = first, \\\n second\nplain\n",
         "[Version] Signature=<$Windows NT$>\n[Models] long=<first><second> =<plain>\n"},
        {"registry", RegRead, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=dword:00000002\n\"b\"=\"x\"\n",
         "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"a\"=dword:00000002\r\n\"b\"=\"x\"\r\n\r\n"},
        {"registry error", RegRead, "[HKEY_LOCAL_MACHINE\\K]\n\"a\"=dword:2\n\"b\"=dword:xyz\n",
         "line 3: dword: takes 1 to 8 hexadecimal digits"},
        {"seed", SeedRead,
         "os win7-x64\nfile C:\\x.ini <<END\n[s]\nk=1\nEND\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\V]\n\"a\"=dword:00000001\n",
         "key HKLM\\SOFTWARE\\V\nvalue HKLM\\SOFTWARE\\V \"a\"=dword:00000001\nfile C:\\x.ini 10 bytes\n"
         "ini C:\\x.ini [s] k=1\nx.ini holds \"[s]\\r\\nk=1\\r\\n\""},
        {"seed error", SeedRead, "os win7-x64\nadmin maybe\n", "line 2: admin yes or admin no"},
    };
    for (const auto& c : cases) {
        // Each text is read three times and must give the same result each time, so read_as never
        // depends on the end used.
        for (const char* end : {"\n", "\r\n", "\r"}) {
            EXPECT_EQ(c.read(WithLineEnds(c.text, end)), c.read_as)
                << c.reader << " with line ends " << testing::PrintToString(end);
        }
    }
}

class LineEndNames : public WinsimTest {};

// Its own readers end a line at a CR or an LF: a name (or a key's DACL) holding one would leave a hive
// that is refused whole, or a section read into the one before it.
TEST_F(LineEndNames, ANameHoldingALineEndIsRefusedAndTheMachineStaysReadable) {
    Seed("os win7-x64\nfile C:\\x.ini <<END\n[before]\nx=2\nEND\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"v\"=\"1\"\n");
    const std::filesystem::path hive = Root() / "registry/HKLM.reg";
    const std::filesystem::path ini = Root() / "fs/C/x.ini";
    // Both files are kept as they were before the first case. Since each change must be refused,
    // the same bytes are expected after each one and the machine need not be seeded again.
    const std::string hiveText = testsupport::ReadFile(hive);
    const std::string iniText = testsupport::ReadFile(ini);
    HKEY k = 0;
    // The handle has full access, so a refusal below comes from the name or the DACL text and not
    // from missing rights. It stays open for all the cases.
    ASSERT_EQ(M().RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\K", KEY_ALL_ACCESS, &k), 0);

    enum class Kind { Value, Key, Section, Dacl };
    // The line end stands at the start, in the middle and at the end of names, and in a new key
    // both below K and directly under SOFTWARE. An ACE has six parts between semicolons; the DACL
    // rows put the line end in the second, fourth and fifth.
    const struct {
        const char* what;
        Kind kind;
        std::string name;
    } cases[] = {
        {"value name with a lone CR", Kind::Value, "v\rw"},
        {"value name with an LF", Kind::Value, "v\nw"},
        {"value name ending in a CR", Kind::Value, "v\r"},
        {"key name with a lone CR", Kind::Key, "SOFTWARE\\K\\n\rw"},
        {"key name with an LF", Kind::Key, "SOFTWARE\\K\\n\nw"},
        {"key name with CR LF", Kind::Key, "SOFTWARE\\n\r\nw"},
        {"section name with a lone CR", Kind::Section, "s\rt"},
        {"section name with an LF", Kind::Section, "s\nt"},
        {"section name beginning with a CR", Kind::Section, "\rs"},
        {"DACL with an LF in an ACE's flags", Kind::Dacl, "D:(A;\n;KA;;;BA)"},
        {"DACL with a CR in an ACE's object", Kind::Dacl, "D:(A;;KA;\r;;BA)"},
        {"DACL with CR LF in an ACE's inherited object", Kind::Dacl, "D:(A;;KA;;\r\n;BA)"},
    };
    for (const auto& c : cases) {
        // Names the case in the message of each check below, as the checks are the same for all of
        // them.
        SCOPED_TRACE(c.what);
        switch (c.kind) {
        case Kind::Value:
            EXPECT_EQ(M().RegSetValueEx(k, c.name, REG_SZ, Bytes("2")),
                      static_cast<LONG>(ERROR_INVALID_PARAMETER));
            break;
        case Kind::Key: {
            HKEY created = 0;
            EXPECT_EQ(M().RegCreateKeyEx(HKEY_LOCAL_MACHINE, c.name, KEY_ALL_ACCESS, &created, nullptr),
                      static_cast<LONG>(ERROR_INVALID_PARAMETER));
            break;
        }
        case Kind::Section:
            // The profile calls return only success or failure, so the reason is read from
            // GetLastError; the registry calls return the error code itself.
            EXPECT_FALSE(M().WritePrivateProfileSection(c.name, {"k=1"}, "C:\\x.ini"));
            EXPECT_EQ(M().GetLastError(), ERROR_INVALID_PARAMETER);
            break;
        case Kind::Dacl:
            // The second argument leaves out the closing NUL, since a DACL is passed as its bare
            // text.
            EXPECT_EQ(M().RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, Bytes(c.name, false)),
                      static_cast<LONG>(ERROR_INVALID_PARAMETER));
            break;
        }
        // Read as another program on the machine reads it: from its files alone.
        Machine other(Root());
        std::string why;
        // A hive that could not be read back would make the new machine unusable, so this is
        // checked before its values are.
        EXPECT_TRUE(other.Usable(&why)) << why;
        HKEY read = 0;
        std::vector<std::uint8_t> data;
        DWORD size = 16;
        EXPECT_EQ(other.RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\K", KEY_READ, &read), 0);
        EXPECT_EQ(other.RegQueryValueEx(read, "v", nullptr, &data, &size), 0);
        EXPECT_EQ(data, Bytes("1"));
        std::vector<std::string> lines;
        // The section must still hold its one line. A section name broken in two by its line end
        // could have left extra lines here.
        other.GetPrivateProfileSection("before", &lines, "C:\\x.ini");
        EXPECT_EQ(lines, std::vector<std::string>{"x=2"});
        // The bytes are compared as well, because a change could leave the files readable and
        // still have altered them.
        EXPECT_EQ(testsupport::ReadFile(hive), hiveText);
        EXPECT_EQ(testsupport::ReadFile(ini), iniText);
    }
}

} // namespace
