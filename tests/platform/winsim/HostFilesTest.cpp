// What the simulated machine reads of the host: regular files up to their limits, anything else refused
// at once and never written over; a hive with a line that does not read; a hive read again when its
// file changed.

#include "WinsimFixture.h"

#include "BadFiles.h"

#include "platform/file/File.h"
#include "platform/winsim/IniText.h"

#include <ctime>
#include <fstream>
#include <functional>

using namespace winsim;

namespace {

using testsupport::BadFile;

// The bad file in place of whatever the seed put there.
void PutBad(const std::filesystem::path& path, BadFile bad, std::size_t limit) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path.parent_path());
    testsupport::PlaceBadFile(bad, path, limit);
}

// Kind, inode, size and change time: what any write over the file would change.
std::string Stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "gone";
    }
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
           " " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string Usable(Machine& m) {
    std::string why;
    EXPECT_FALSE(m.Usable(&why));
    return why;
}

LONG CreateKey(Machine& m, HKEY root, const char* path) {
    HKEY key = 0;
    return m.RegCreateKeyEx(root, path, KEY_ALL_ACCESS, &key, nullptr);
}

// One reader of the machine: the file it reads and its limit, and what uses it (a look, then a change
// that would write it back), giving the message the machine had for it.
struct Reader {
    const char* file;    // under the machine's folder
    const char* winPath; // for a file on the machine's disks
    std::size_t limit;
    std::function<std::string(Machine&, const std::filesystem::path& root, BadFile)> use;
};

const Reader kReaders[] = {
    {"machine.ini", nullptr, kIniFileLimit,
     [](Machine& m, const std::filesystem::path&, BadFile) {
         EXPECT_FALSE(m.TakeOperatorAnswer());
         m.ExitWindowsEx(EWX_REBOOT, 0); // records the restart in machine.ini, were it read
         return Usable(m);
     }},
    {"devices.ini", nullptr, kIniFileLimit,
     [](Machine& m, const std::filesystem::path&, BadFile) {
         const HDEVINFO set = m.SetupDiGetClassDevs(nullptr, "", DIGCF_ALLCLASSES);
         SP_DEVINFO_DATA device;
         EXPECT_FALSE(m.SetupDiEnumDeviceInfo(set, 0, &device));
         return Usable(m);
     }},
    {"netcfg.ini", nullptr, kIniFileLimit,
     [](Machine& m, const std::filesystem::path&, BadFile) {
         m.CoInitialize(); // counts the call in netcfg.ini, were it read
         std::unique_ptr<INetCfg> netCfg;
         EXPECT_EQ(m.CoCreateNetCfg(&netCfg), S_OK);
         std::unique_ptr<INetCfgLock> lock;
         netCfg->QueryLock(&lock);
         EXPECT_EQ(lock->AcquireWriteLock(5000, u"test", nullptr), E_FAIL);
         m.CoUninitialize();
         return Usable(m);
     }},
    {"registry/HKLM.reg", nullptr, kHiveFileLimit,
     [](Machine& m, const std::filesystem::path&, BadFile) {
         EXPECT_EQ(CreateKey(m, HKEY_LOCAL_MACHINE, "SOFTWARE\\New"), static_cast<LONG>(ERROR_BADDB));
         EXPECT_FALSE(m.MoveFileEx("C:\\Windows\\win.ini", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
         EXPECT_EQ(m.GetLastError(), ERROR_BADDB);
         return Usable(m);
     }},
    {"registry/HKU.reg", nullptr, kHiveFileLimit,
     [](Machine& m, const std::filesystem::path&, BadFile) {
         EXPECT_EQ(CreateKey(m, HKEY_USERS, ".DEFAULT\\New"), static_cast<LONG>(ERROR_BADDB));
         return Usable(m);
     }},
    // Only the dump reads the events; a log over the limit is still appended to.
    {"events.log", nullptr, kHiveFileLimit,
     [](Machine& m, const std::filesystem::path& root, BadFile bad) {
         if (bad != BadFile::OverLimit) {
             m.Event("not kept: there is no log file to keep it in");
             Usable(m);
         }
         std::string refused;
         DumpMachine(root, &refused);
         return refused;
     }},
    {"fs/C/Windows/wininit.ini", "C:\\Windows\\wininit.ini", kIniFileLimit,
     [](Machine& m, const std::filesystem::path& root, BadFile) {
         std::vector<std::string> lines;
         EXPECT_EQ(m.GetPrivateProfileSection("rename", &lines, "wininit.ini"), 0u);
         EXPECT_FALSE(m.WritePrivateProfileSection("rename", {"NUL=C:\\JUNK.TMP"}, "wininit.ini"));
         std::string error;
         EXPECT_TRUE(RestartMachine(root, root, &error)) << error;
         return testsupport::ReadFile(root / "events.log");
     }},
    {"fs/C/Windows/inf/oem1.inf", "C:\\Windows\\inf\\oem1.inf", kIniFileLimit,
     [](Machine& m, const std::filesystem::path& root, BadFile) {
         EXPECT_EQ(m.SetupOpenInfFile("C:\\Windows\\inf\\oem1.inf", INF_STYLE_WIN4, nullptr),
                   INVALID_HANDLE_VALUE);
         return testsupport::ReadFile(root / "events.log");
     }},
};

TEST(HostFiles, AFileThatIsNotARegularFileOrIsTooLargeIsRefusedAtOnceAndNotWrittenOver) {
    for (const Reader& reader : kReaders) {
        for (BadFile bad : testsupport::kBadFiles) {
            SCOPED_TRACE(std::string(reader.file) + " as " + testsupport::Name(bad));
            testsupport::TempDir dir;
            const std::filesystem::path root = dir.path() / "m";
            std::string error;
            ASSERT_TRUE(SeedMachine("os win7-x64\nfile C:\\Windows\\win.ini\n", dir.path(), root, &error))
                << error;
            const std::filesystem::path file = root / reader.file;
            PutBad(file, bad, reader.limit);
            const std::string before = Stamp(file);
            std::string message;
            EXPECT_TRUE(testsupport::EndsWithoutWaiting({file}, [&] {
                Machine m(root);
                message = reader.use(m, root, bad);
            }));
            EXPECT_EQ(Stamp(file), before) << "written over";
            const std::string expected =
                bad == BadFile::DevZeroLink && reader.winPath != nullptr
                    ? std::string("refused: ") + reader.winPath // a link off the machine's disks
                    : testsupport::RefusalText(bad, file,
                                               reader.limit == kHiveFileLimit ? "64 MiB" : "16 MiB");
            EXPECT_NE(message.find(expected), std::string::npos) << message;
        }
    }
}

TEST(HostFiles, ASeedCopiesOnlyARegularFileUpToItsLimit) {
    for (BadFile bad : testsupport::kBadFiles) {
        SCOPED_TRACE(testsupport::Name(bad));
        testsupport::TempDir dir;
        PutBad(dir / "payload.bin", bad, kHiveFileLimit);
        std::string error;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({dir / "payload.bin"}, [&] {
            EXPECT_FALSE(
                SeedMachine("os win7-x64\nfile C:\\x.bin from payload.bin\n", dir.path(), dir / "m", &error));
        }));
        EXPECT_EQ(error, "line 2: " + testsupport::RefusalText(bad, dir / "payload.bin", "64 MiB"));
        EXPECT_FALSE(Machine::Exists(dir / "m"));
    }
}

class Hive : public WinsimTest {
protected:
    std::filesystem::path HiveFile() const { return Root() / "registry" / "HKLM.reg"; }
    std::string Value(Machine& m, const char* path, const char* name) {
        HKEY key = 0;
        if (m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != 0) {
            return "(no key)";
        }
        std::vector<std::uint8_t> data;
        DWORD size = 256;
        const LONG r = m.RegQueryValueEx(key, name, nullptr, &data, &size);
        m.RegCloseKey(key);
        return r == 0 ? std::string(data.begin(), data.end() - 1) : "(no value)";
    }
    LONG Set(Machine& m, const char* path, const char* name, const std::string& value) {
        HKEY key = 0;
        if (const LONG r = m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key); r != 0) {
            return r;
        }
        const LONG r = m.RegSetValueEx(key, name, REG_SZ, Bytes(value));
        m.RegCloseKey(key);
        return r;
    }
};

TEST_F(Hive, OneLineThatDoesNotReadRefusesTheHiveByItsLineAndLeavesItByteForByte) {
    Seed("os win7-x64\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"v\"=\"before\"\n");
    HKEY before = 0;
    ASSERT_EQ(M().RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", KEY_ALL_ACCESS, &before), 0);
    std::string text = testsupport::ReadFile(HiveFile());
    const int badLine = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 2;
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\r\n\"n\"=dword:nothex\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\r\n"
            "\"v\"=\"after\"\r\n";
    testsupport::WriteFile(HiveFile(), text);
    const std::string refusal = HiveFile().string() + ": line " + std::to_string(badLine) +
                                ": dword: takes 1 to 8 hexadecimal digits; the hive is not read";

    // Nothing of it is used, not even the keys before that line, and no change is written.
    std::string why;
    EXPECT_FALSE(M().Usable(&why));
    EXPECT_EQ(why, refusal);
    EXPECT_EQ(M().RegSetValueEx(before, "v", REG_SZ, Bytes("changed")), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(M().RegDeleteValue(before, "v"), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(M().RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\C"), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(CreateKey(M(), HKEY_LOCAL_MACHINE, "SOFTWARE\\New"), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(Value(M(), "SOFTWARE\\A", "v"), "(no key)");
    // Told once, however many calls met it.
    EXPECT_EQ(Events(), "refused " + refusal + "\n");
    EXPECT_FALSE(RestartMachine(Root(), m_dir.path(), &why));
    EXPECT_EQ(why, refusal);
    std::string dumped;
    EXPECT_NE(DumpMachine(Root(), &dumped).find("refused " + refusal + "\n"), std::string::npos);
    EXPECT_EQ(dumped, refusal);
    EXPECT_EQ(testsupport::ReadFile(HiveFile()), text);

    // Mended, it is read again.
    testsupport::WriteFile(HiveFile(), text.substr(0, text.find("\"n\"=")) +
                                           text.substr(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]")));
    EXPECT_TRUE(M().Usable(&why)) << why;
    EXPECT_EQ(Value(M(), "SOFTWARE\\C", "v"), "after");
    EXPECT_EQ(M().RegSetValueEx(before, "v", REG_SZ, Bytes("changed")), 0);
    EXPECT_EQ(Value(M(), "SOFTWARE\\A", "v"), "changed");
}

TEST_F(Hive, ACallAfterAChangeSeesTheChangeWhoeverMadeIt) {
    Seed("os win7-x64\nadmin no\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n!acl=\"D:(A;;KA;;;WD)\"\n\"v\"=\"0\"\n");
    Machine other(Root()); // another program on the same machine
    EXPECT_EQ(Value(M(), "SOFTWARE\\K", "v"), "0");
    ASSERT_EQ(Set(M(), "SOFTWARE\\K", "v", "1"), 0);
    EXPECT_EQ(Value(M(), "SOFTWARE\\K", "v"), "1");
    // The same size, within the same tick of the file times: only the new file tells.
    ASSERT_EQ(Set(other, "SOFTWARE\\K", "v", "2"), 0);
    EXPECT_EQ(Value(M(), "SOFTWARE\\K", "v"), "2");
    // An editor writing in place keeps the file and its size.
    std::string text = testsupport::ReadFile(HiveFile());
    text.replace(text.find("\"v\"=\"2\""), 7, "\"v\"=\"3\"");
    {
        std::fstream f(HiveFile(), std::ios::in | std::ios::out | std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    EXPECT_EQ(Value(M(), "SOFTWARE\\K", "v"), "3");
    EXPECT_EQ(Value(other, "SOFTWARE\\K", "v"), "3");

    // A change that fails halfway leaves nothing behind: "new" could be made, its "leaf" not (a key
    // without a DACL of its own lets this user only read).
    HKEY key = 0;
    EXPECT_EQ(M().RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\K\\new\\leaf", KEY_ALL_ACCESS, &key, nullptr),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(M().RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\K\\new", KEY_READ, &key),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(testsupport::ReadFile(HiveFile()), text);
}

TEST_F(Hive, AHiveRewrittenWithinTheTickOfItsReadIsReadAgainOnceTheTickHasPassed) {
    Seed("os win7-x64\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"v\"=\"1\"\n");
    testsupport::ForgetFirstLook();
    platform::file::SetCacheStatCallForTesting(testsupport::TimesOfTheFirstLook);
    struct Restore {
        ~Restore() { platform::file::SetCacheStatCallForTesting(nullptr); }
    } restore;

    // Read within the tick of the file's last change, then changed again in that tick, in place.
    EXPECT_EQ(Value(M(), "SOFTWARE\\K", "v"), "1");
    std::string text = testsupport::ReadFile(HiveFile());
    text.replace(text.find("\"v\"=\"1\""), 7, "\"v\"=\"2\"");
    {
        std::fstream f(HiveFile(), std::ios::in | std::ios::out | std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    // Looked at again once a file of those times is trusted: what was read within the tick is not.
    platform::file::FileIdentity settled;
    settled.mtime = testsupport::FirstLook();
    settled.ctime = testsupport::FirstLook();
    while (!settled.TrustedAt(platform::file::FileIdentity::Now())) {
        ::usleep(1000);
    }
    EXPECT_EQ(Value(M(), "SOFTWARE\\K", "v"), "2");
    EXPECT_EQ(Value(M(), "SOFTWARE\\K", "v"), "2");
}

} // namespace
