// The simulated registry: names, enumeration, buffer sizes, key deletion, DACLs and the REGEDIT4 files.

#include "WinsimFixture.h"

#include "platform/winsim/RegistryText.h"

#include <algorithm>
#include <filesystem>
#include <functional>

using namespace winsim;

namespace {

// Exercises the simulated registry on two levels: the Reg calls of a Machine, and the REGEDIT4
// reader and writer that its hive files go through. Most tests seed a small tree, open a key with
// the access they need and compare the returned code, since these calls report errors by their
// result and not through GetLastError. Some also read HKLM.reg directly, or open a second Machine
// on the same folder, to see what was really stored. The DACL and size limit tests seed a new
// machine for each case, so that one case cannot affect the next.
constexpr LONG kOk = 0;

class Registry : public WinsimTest {
protected:
    // Uses EXPECT because a function that returns a value cannot hold an ASSERT: after a failure
    // the caller goes on with a zero handle. The default access only reads, so tests that change a
    // key must ask for more.
    HKEY Open(const std::string& path, REGSAM sam = KEY_READ) {
        HKEY key = 0;
        EXPECT_EQ(M().RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, sam, &key), kOk) << path;
        return key;
    }
};

// The subkeys are stored as b, A, c and the values as z, a, M, so a listing in stored order and a
// sorted one differ for both. T's own values come after its subkeys, and c is named only through
// its subkey deep.
const char* kTree = R"(os win7-x64
[HKEY_LOCAL_MACHINE\SOFTWARE\T\b]
[HKEY_LOCAL_MACHINE\SOFTWARE\T\A]
[HKEY_LOCAL_MACHINE\SOFTWARE\T\c\deep]
[HKEY_LOCAL_MACHINE\SOFTWARE\T]
"z"="last"
"a"=dword:00000001
"M"=hex:01,02
)";

TEST_F(Registry, SubkeysEnumerateSortedWithoutCaseValuesInStoredOrder) {
    Seed(kTree);
    // The path is written in another case than the seed, so opening it also shows that key names
    // ignore case.
    const HKEY t = Open("software\\t");
    std::vector<std::string> keys;
    for (DWORD i = 0;; ++i) {
        std::string name;
        // The size goes in as the room for the name and may come back as its length, so it is set
        // again for each call.
        DWORD size = 64;
        const LONG r = M().RegEnumKeyEx(t, i, &name, &size);
        if (r != kOk) {
            // The loop may end only because the items ran out; another error would otherwise pass
            // for a short list.
            EXPECT_EQ(r, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
            break;
        }
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "b", "c"}));
    std::vector<std::string> values;
    for (DWORD i = 0;; ++i) {
        std::string name;
        DWORD size = 64;
        if (M().RegEnumValue(t, i, &name, &size, nullptr, nullptr, nullptr) != kOk) {
            break;
        }
        values.push_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "M"}));
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    DWORD cb = 16;
    // Value names ignore case too: "Z" finds the value stored as "z".
    ASSERT_EQ(M().RegQueryValueEx(t, "Z", &type, &data, &cb), kOk);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, Bytes("last"));
}

TEST_F(Registry, APathWithAnEmptyComponentOpensNothing) {
    Seed(kTree);
    // An empty component at the start, in the middle or at the end of a path gives the same result
    // as a key that does not exist; it is not skipped.
    const struct {
        const char* path;
        LONG result;
    } cases[] = {
        {"SOFTWARE\\T", kOk},
        {"SOFTWARE\\T\\", static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
        {"\\SOFTWARE\\T", static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
        {"SOFTWARE\\\\T", static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
        {"SOFTWARE\\T\\missing", static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        HKEY key = 0;
        EXPECT_EQ(M().RegOpenKeyEx(HKEY_LOCAL_MACHINE, c.path, KEY_READ, &key), c.result) << c.path;
    }
    // An empty subkey name opens the key itself.
    HKEY again = 0;
    EXPECT_EQ(M().RegOpenKeyEx(Open("SOFTWARE\\T"), "", KEY_READ, &again), kOk);
}

TEST_F(Registry, ATooSmallBufferGivesMoreDataAndTheSizeNeeded) {
    Seed(kTree);
    const HKEY t = Open("SOFTWARE\\T");
    std::vector<std::uint8_t> data;
    DWORD cb = 4; // "last" needs 5 bytes with its NUL
    EXPECT_EQ(M().RegQueryValueEx(t, "z", nullptr, &data, &cb), static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(cb, 5u);
    EXPECT_TRUE(data.empty());
    // The failed call left 5 in cb, just the room needed, so the same call now succeeds.
    EXPECT_EQ(M().RegQueryValueEx(t, "z", nullptr, &data, &cb), kOk);
    // Names count their NUL too.
    std::string name;
    DWORD size = 1;
    EXPECT_EQ(M().RegEnumKeyEx(t, 0, &name, &size), static_cast<LONG>(ERROR_MORE_DATA));
    // "A" and its NUL take 2, so a size of 1 is refused and 2 is just enough.
    size = 2;
    EXPECT_EQ(M().RegEnumKeyEx(t, 0, &name, &size), kOk);
    EXPECT_EQ(name, "A");
}

TEST_F(Registry, DeleteKeyRefusesAKeyWithSubkeysAndAHandleOnADeletedKeySaysSo) {
    Seed(kTree);
    const HKEY t = Open("SOFTWARE\\T", KEY_ALL_ACCESS);
    // Opened before its key is deleted, to be used again at the end of the test.
    const HKEY deep = Open("SOFTWARE\\T\\c\\deep");
    // The handle has full access, so the refusal is due to the subkey deep alone.
    EXPECT_EQ(M().RegDeleteKey(t, "c"), static_cast<LONG>(ERROR_ACCESS_DENIED));
    const HKEY c = Open("SOFTWARE\\T\\c", KEY_ALL_ACCESS);
    // Keys must be deleted from the bottom up: once deep is gone, c has no subkeys and can go too.
    EXPECT_EQ(M().RegDeleteKey(c, "deep"), kOk);
    EXPECT_EQ(M().RegDeleteKey(t, "c"), kOk);
    std::string name;
    DWORD size = 64;
    // The handle is still known but its key is gone, and that has an error of its own.
    EXPECT_EQ(M().RegEnumKeyEx(deep, 0, &name, &size), static_cast<LONG>(ERROR_KEY_DELETED));
}

TEST_F(Registry, CreateKeyMakesTheMissingKeysAndTellsWhetherItDid) {
    Seed(kTree);
    HKEY key = 0;
    DWORD disposition = 0;
    ASSERT_EQ(
        M().RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\new\\leaf", KEY_ALL_ACCESS, &key, &disposition),
        kOk);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(
        M().RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\NEW\\Leaf", KEY_ALL_ACCESS, &key, &disposition),
        kOk);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

// The access a token gets to keys of a few DACLs.
TEST_F(Registry, DaclsGrantWhatTheirEntriesSayAndAdministratorsOwnTheKeys) {
    // Without a DACL administrators get full access and others may read. An entry that denies,
    // placed first, wins over a later grant. "D:" has no entries and grants nothing,
    // NO_ACCESS_CONTROL grants everything, and text that is not SDDL grants nothing. IU and
    // S-1-5-4 are the same group, and 0xF003F is the number for KEY_ALL_ACCESS, so those two rows
    // must agree.
    const struct {
        const char* admin;
        const char* acl; // none: the key has no DACL of its own
        REGSAM sam;
        LONG result;
    } cases[] = {
        {"yes", nullptr, KEY_ALL_ACCESS, kOk},
        {"no", nullptr, KEY_READ, kOk},
        {"no", nullptr, KEY_ALL_ACCESS, static_cast<LONG>(ERROR_ACCESS_DENIED)},
        {"yes", "D:(A;;KR;;;BA)", KEY_READ, kOk},
        {"yes", "D:(A;;KR;;;BA)", KEY_ALL_ACCESS, static_cast<LONG>(ERROR_ACCESS_DENIED)},
        {"yes", "D:(A;;KR;;;BA)", READ_CONTROL | WRITE_DAC, kOk}, // the owner's rights
        {"no", "D:(A;;KR;;;BA)", KEY_READ, static_cast<LONG>(ERROR_ACCESS_DENIED)},
        {"no", "D:(A;;KA;;;IU)", KEY_ALL_ACCESS, kOk},
        {"no", "D:(A;;0xF003F;;;S-1-5-4)", KEY_ALL_ACCESS, kOk},
        {"yes", "D:(D;;KW;;;WD)(A;;KA;;;BA)", KEY_SET_VALUE, static_cast<LONG>(ERROR_ACCESS_DENIED)},
        {"yes", "D:", KEY_QUERY_VALUE, static_cast<LONG>(ERROR_ACCESS_DENIED)},
        {"no", "D:NO_ACCESS_CONTROL", KEY_ALL_ACCESS, kOk},
        {"yes", "not sddl", KEY_READ, static_cast<LONG>(ERROR_ACCESS_DENIED)},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        std::string seed =
            std::string("os win7-x64\nadmin ") + c.admin + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n";
        // A null acl leaves the line out altogether, which is not the same as an empty DACL.
        if (c.acl != nullptr) {
            seed += std::string("!acl=\"") + c.acl + "\"\n";
        }
        std::string error;
        ASSERT_TRUE(SeedMachine(seed, dir.path(), dir.path() / "m", &error)) << error;
        Machine m(dir.path() / "m");
        HKEY key = 0;
        // The message gives the token, the DACL and the access in hexadecimal, as the rows have no
        // names.
        EXPECT_EQ(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\K", c.sam, &key), c.result)
            << "admin " << c.admin << ", " << (c.acl ? c.acl : "no DACL") << ", access 0x" << std::hex
            << c.sam;
    }
}

TEST_F(Registry, KeySecurityAsksTheSizeFirstAndTheDefaultDaclPutBackLeavesNoneOfTheKeysOwn) {
    Seed("os "
         "win7-x64\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n!acl=\"D:(A;;KR;;;BA)\"\n[HKEY_LOCAL_"
         "MACHINE\\SOFTWARE\\Plain]\n");
    // READ_CONTROL is enough to read a DACL; the handle asks for nothing more.
    const HKEY reader = Open("SOFTWARE\\K", READ_CONTROL);
    DWORD size = 0;
    EXPECT_EQ(M().RegGetKeySecurity(reader, DACL_SECURITY_INFORMATION, nullptr, &size),
              static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
    // The size counts the text alone, 14 bytes here, with no NUL; the second call then uses this
    // size as its room.
    EXPECT_EQ(size, std::string("D:(A;;KR;;;BA)").size());
    std::vector<std::uint8_t> dacl;
    ASSERT_EQ(M().RegGetKeySecurity(reader, DACL_SECURITY_INFORMATION, &dacl, &size), kOk);
    EXPECT_EQ(std::string(dacl.begin(), dacl.end()), "D:(A;;KR;;;BA)");
    // A key without one reports the default, and that put back stays no DACL of its own.
    const HKEY plain = Open("SOFTWARE\\Plain", READ_CONTROL | WRITE_DAC);
    size = 64;
    ASSERT_EQ(M().RegGetKeySecurity(plain, DACL_SECURITY_INFORMATION, &dacl, &size), kOk);
    EXPECT_EQ(std::string(dacl.begin(), dacl.end()), "D:(A;;KA;;;BA)(A;;KR;;;WD)");
    // Differs from the default by the missing entry for WD, so it is kept as the key's own and an
    // !acl line appears right under the key in the hive file.
    EXPECT_EQ(M().RegSetKeySecurity(plain, DACL_SECURITY_INFORMATION, Bytes("D:(A;;KA;;;BA)", false)), kOk);
    EXPECT_NE(testsupport::ReadFile(Root() / "registry/HKLM.reg")
                  .find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plain]\r\n!acl"),
              std::string::npos);
    // dacl still holds the default text read above. Setting it takes the key's own DACL away, and
    // the !acl line goes with it.
    EXPECT_EQ(M().RegSetKeySecurity(plain, DACL_SECURITY_INFORMATION, dacl), kOk);
    EXPECT_EQ(testsupport::ReadFile(Root() / "registry/HKLM.reg")
                  .find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plain]\r\n!acl"),
              std::string::npos);
    // X is no entry type that the parser knows, so the text is refused instead of being stored.
    EXPECT_EQ(M().RegSetKeySecurity(plain, DACL_SECURITY_INFORMATION, Bytes("D:(X;;;;;)", false)),
              static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

// A change whose hive file would be larger than the machine reads is refused: the file stays as it was,
// and a fresh machine still reads it. A change that fills the file to the limit is stored and read back.
TEST(RegistryLimit, AChangeTheHiveFileCouldNotHoldIsRefusedAndTheFileStaysReadable) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::string seed = "os win7-x64\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"kept\"=\"as it was\"\n";
    // Makes a machine in the given folder and returns its root, so that each case starts from the
    // same hive.
    const auto seeded = [&](const testsupport::TempDir& dir) {
        std::string error;
        EXPECT_TRUE(SeedMachine(seed, dir.path(), dir / "m", &error)) << error;
        return dir / "m";
    };
    const auto openK = [](Machine& m, REGSAM sam) {
        HKEY key = 0;
        EXPECT_EQ(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\K", sam, &key), kOk);
        return key;
    };
    // A one-line string of `size` bytes (its NUL after them).
    const auto text = [](std::size_t size) {
        // The vector is one longer than size, for the NUL: text(1) is an x and a zero byte.
        std::vector<std::uint8_t> data(size + 1, 'x');
        data.back() = 0;
        return data;
    };
    // The hive's size with "v" a string of one byte: one of n bytes makes it n - 1 bytes longer.
    std::size_t withOneByte = 0;
    {
        const testsupport::TempDir dir;
        Machine m(seeded(dir));
        ASSERT_EQ(m.RegSetValueEx(openK(m, KEY_ALL_ACCESS), "v", REG_SZ, text(1)), kOk);
        withOneByte = std::filesystem::file_size(dir / "m/registry/HKLM.reg");
    }
    // withOneByte - 1 is the size of the file without any byte of the string, and the rest is free
    // for it. With a limit of 1000 and a measured 200, fills would be 801, as 199 + 801 = 1000;
    // one byte more gives 1001. Measuring keeps this right if the seed or the layout of the file
    // changes.
    const std::size_t fills = kHiveFileLimit - (withOneByte - 1);
    const LONG kRefused = static_cast<LONG>(ERROR_NO_SYSTEM_RESOURCES);
    const struct {
        const char* what;
        std::function<LONG(Machine&, HKEY)> change;
        LONG result;
    } cases[] = {
        {"a DACL text of 65 MiB",
         [](Machine& m, HKEY key) {
             // Flags the parser passes over before the one entry.
             std::vector<std::uint8_t> dacl(65 * kMiB, 'P');
             // The text is made as D:, then a long run of P, then one entry, so it reads as a DACL
             // and can only be refused for its size.
             const std::string head = "D:";
             const std::string entry = "(A;;KA;;;BA)";
             std::copy(head.begin(), head.end(), dacl.begin());
             std::copy(entry.begin(), entry.end(), dacl.end() - static_cast<std::ptrdiff_t>(entry.size()));
             return m.RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, dacl);
         },
         kRefused},
        {"a binary value of 23 MiB",
         [](Machine& m, HKEY key) {
             // In the file each byte is two hexadecimal digits and mostly a comma, so 23 MiB of
             // data becomes about 69 MiB of text. The limit is on the file and not on the data:
             // the far larger string in the last case still fits.
             return m.RegSetValueEx(key, "v", REG_BINARY, std::vector<std::uint8_t>(23 * kMiB, 0xab));
         },
         kRefused},
        {"a string of 64 MiB that makes the file one byte too large",
         [&](Machine& m, HKEY key) { return m.RegSetValueEx(key, "v", REG_SZ, text(fills + 1)); }, kRefused},
        {"a string that fills the file to the limit",
         [&](Machine& m, HKEY key) { return m.RegSetValueEx(key, "v", REG_SZ, text(fills)); }, kOk},
    };
    // The key as seeded: none of a refused change.
    const auto holdsNoneOfIt = [&](Machine& m) {
        const HKEY key = openK(m, READ_CONTROL | KEY_QUERY_VALUE);
        // With no buffers given the call only tells whether the value exists.
        EXPECT_EQ(m.RegQueryValueEx(key, "v", nullptr, nullptr, nullptr),
                  static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        DWORD size = 0;
        EXPECT_EQ(m.RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size),
                  static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
        // The default DACL's size is 26 bytes, so the long text was not kept for this key.
        EXPECT_EQ(size, std::string("D:(A;;KA;;;BA)(A;;KR;;;WD)").size());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testsupport::TempDir dir;
        const std::filesystem::path root = seeded(dir);
        const std::filesystem::path hive = root / "registry/HKLM.reg";
        // Read before the change, as it is compared with the file after a refusal.
        const std::string before = testsupport::ReadFile(hive);
        {
            Machine m(root);
            ASSERT_EQ(c.change(m, openK(m, KEY_ALL_ACCESS)), c.result);
            if (c.result != kOk) {
                // Asked of the same machine, since the change must be undone in what it holds in
                // memory and not only kept out of the file.
                holdsNoneOfIt(m);
            }
        }
        // The first machine is gone by now, so this one can know only what the files hold.
        Machine fresh(root);
        std::string why;
        EXPECT_TRUE(fresh.Usable(&why)) << why;
        std::vector<std::uint8_t> data;
        DWORD size = 64;
        // The value seeded before the change must survive in all cases, stored or refused.
        EXPECT_EQ(fresh.RegQueryValueEx(openK(fresh, KEY_READ), "kept", nullptr, &data, &size), kOk);
        if (c.result != kOk) {
            EXPECT_EQ(testsupport::ReadFile(hive), before);
            holdsNoneOfIt(fresh);
            continue;
        }
        // Exactly the limit, which shows that the sum for fills is right and that the limit itself
        // is still allowed.
        EXPECT_EQ(std::filesystem::file_size(hive), kHiveFileLimit);
        // The value needs room for its NUL as well as its fills bytes.
        size = static_cast<DWORD>(fills + 1);
        ASSERT_EQ(fresh.RegQueryValueEx(openK(fresh, KEY_READ), "v", nullptr, &data, &size), kOk);
        EXPECT_TRUE(data == text(fills));
    }
}

TEST(RegistryText, TypesAndBytesSurviveAWriteAndARead) {
    // The text is already in the form the writer uses, with CR LF ends and values in stored order,
    // so it must come back byte for byte. Strings with an inner NUL or a line feed do not fit in
    // one quoted line and are kept as hex(1); a dword of only two bytes is kept as hex(4), so that
    // its length is not lost.
    const std::string text = "REGEDIT4\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\K]\r\n"
                             "!acl=\"D:(A;;KR;;;BA)\"\r\n"
                             "@=\"default\"\r\n"
                             "\"quote\\\"and\\\\slash\"=\"C:\\\\a \\\"b\\\"\"\r\n"
                             "\"dword\"=dword:0000beef\r\n"
                             "\"bin\"=hex:00,ff\r\n"
                             "\"expand\"=hex(2):25,00\r\n"
                             "\"multi\"=hex(7):61,00,00,62,00,00\r\n"
                             "\"inner nul\"=hex(1):61,00,62,00\r\n"
                             "\"two lines\"=hex(1):61,0a,62,00\r\n"
                             "\"odd dword\"=hex(4):01,02\r\n"
                             "\"empty\"=hex(0):\r\n"
                             "\r\n";
    RegRoots roots;
    std::string error;
    ASSERT_TRUE(ApplyRegText(text, roots, &error)) << error;
    EXPECT_EQ(WriteRegText("HKEY_LOCAL_MACHINE", roots.Root("HKEY_LOCAL_MACHINE")), text);
    const RegKey* k = roots.Root("HKEY_LOCAL_MACHINE").Subkey("k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->Value("quote\"and\\slash")->data, Bytes("C:\\a \"b\""));
    // A dword is stored with its low byte first: 0000beef becomes ef, be, 00, 00.
    EXPECT_EQ(k->Value("dword")->data, (std::vector<std::uint8_t>{0xef, 0xbe, 0, 0}));
    // A continued hex list and a long value in one go.
    RegRoots more;
    // The short root HKLM, a hex list continued on the next line, and a value removed with a minus
    // sign after it was set.
    ASSERT_TRUE(ApplyRegText("[HKLM\\K]\n\"b\"=hex:01,\\\n  02\n\"b\"=-\n\"c\"=hex:03\n", more, &error))
        << error;
    const RegKey* k2 = more.Root("HKEY_LOCAL_MACHINE").Subkey("K");
    // The minus sign must leave no value at all, not an empty one; the line after it is still
    // read.
    EXPECT_EQ(k2->Value("b"), nullptr);
    EXPECT_EQ(k2->Value("c")->data, (std::vector<std::uint8_t>{3}));
}

TEST(RegistryText, ALineThatDoesNotReadIsNamed) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"\"a\"=\"b\"\n", "line 1: a value needs a key line before it"},
        {"[HKLM\\K]\n\n\"a\"=dword:123456789\n", "line 3: dword: takes 1 to 8 hexadecimal digits"},
        {"[HKEY_CLASSES_ROOT\\K]\n",
         "line 1: the key must begin with HKEY_LOCAL_MACHINE or HKEY_USERS and have no empty component"},
        {"[HKLM\\K\\\\L]\n",
         "line 1: the key must begin with HKEY_LOCAL_MACHINE or HKEY_USERS and have no empty component"},
        {"[HKLM\\K]\n\"a\"=hex:1,2\n",
         "line 2: hex data is bytes of two hexadecimal digits separated by commas"},
        {"[HKLM\\K]\n\"a\"=\"open\n", "line 2: a string value must be one quoted text"},
    };
    for (const auto& c : cases) {
        // New roots for each text, so that a key left by one case cannot serve the first row,
        // which needs a value with no key before it.
        RegRoots roots;
        std::string error;
        EXPECT_FALSE(ApplyRegText(c.text, roots, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

} // namespace
