// What a killed save of the simulated machine's files leaves beside them: the next save of the same file
// removes it, and leaves the temporary of a save that still runs (another program on the machine).

#include "SaveTemporaries.h"
#include "WinsimFixture.h"

#include <set>

using namespace winsim;

namespace {

class SaveTemporaries : public WinsimTest {};

TEST_F(SaveTemporaries, WininitIni) {
    Seed("os winme\nfile C:\\WINDOWS\\wininit.ini <<END\n[rename]\nEND\n");
    const std::filesystem::path wininit = Root() / "fs/C/WINDOWS/wininit.ini";
    testsupport::PlaceKilledSaveTemporary(wininit);
    const testsupport::LiveSaveTemporary running(wininit);
    ASSERT_TRUE(M().WritePrivateProfileSection("rename", {"NUL=C:\\JUNK"}, "C:\\WINDOWS\\wininit.ini"));
    EXPECT_EQ(testsupport::ReadFile(wininit), "[rename]\r\nNUL=C:\\JUNK\r\n");
    EXPECT_EQ(testsupport::TemporariesOf(wininit), std::set<std::string>{running.Path().filename().string()});
}

TEST_F(SaveTemporaries, RegistryHive) {
    Seed("os win7-x64\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n");
    const std::filesystem::path hive = Root() / "registry/HKLM.reg";
    ASSERT_TRUE(std::filesystem::is_regular_file(hive));
    testsupport::PlaceKilledSaveTemporary(hive);
    const testsupport::LiveSaveTemporary running(hive);
    HKEY key = 0;
    ASSERT_EQ(M().RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", KEY_ALL_ACCESS, &key), 0);
    ASSERT_EQ(M().RegSetValueEx(key, "v", REG_SZ, Bytes("saved")), 0);
    M().RegCloseKey(key);
    EXPECT_NE(testsupport::ReadFile(hive).find("\"v\"=\"saved\""), std::string::npos);
    EXPECT_EQ(testsupport::TemporariesOf(hive), std::set<std::string>{running.Path().filename().string()});
}

} // namespace
