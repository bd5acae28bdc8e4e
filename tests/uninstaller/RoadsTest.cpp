// Whole runs on seeded machines of each Windows family: what goes, what stays, what is left for the
// next start, what the operator sees and the exit code.

#include "UninstallerFixture.h"

namespace {

using platform::ui::BoxAnswer;

// Each test seeds a machine, runs the whole uninstaller on it and compares dumps. Removed() holds
// the lines that were there before and are gone, Added() the new ones including events, and
// Events() the events alone. A value that changes therefore shows up in both Removed() and
// Added().
class Roads : public UninstallerTest {};

// The minus sign deletes the key in the seed's registry text. It must stand behind the package
// text, which creates the key.
constexpr const char* kInstallerKey =
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrell\\{3F746AED-1429-4022-8297-CA603257A532}]\n";

// An exit code of 2 means that the removal is done and a restart is still needed. The program
// cannot delete its own running file, so that file and the folders around it are the only parts of
// the package put off.
TEST_F(Roads, Windows7RemovesThePackageAndLeavesTheRunningProgramForTheNextStart) {
    Seed(kWin7Package);
    boxes.AnswerBox(BoxAnswer::No); // the restart prompt
    EXPECT_EQ(Run(""), 2);
    // The full list is compared, so one line too many fails the test just like one missing. Both
    // devices are in it, the one plugged in and the one that is only remembered (Present=0). The
    // program's own file is not, as it is still there when the run ends.
    const std::vector<std::string> removed = {
        R"(key HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ORLAVI Mobile USB Download Driver)",
        R"(value HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ORLAVI Mobile USB Download Driver "UninstallString"="C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe")",
        R"(key HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532})",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "InstallPath"="C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver")",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "CreatedPath"="C:\Program Files\ORLAVI")",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "0000"="C:\Windows\inf\oem5.inf")",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "VIDPID0000"="3A9B/2B0A")",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "VIDPID0001"="3A9B/2B0B")",
        R"(key HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003)",
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003 "InfPath"="oem5.inf")",
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003 "ProviderName"="Vantrell")",
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003 "MatchingDeviceId"="usb\vid_3a9b&pid_2b0a")",
        R"(key HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0004)",
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0004 "InfPath"="oem5.inf")",
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0004 "ProviderName"="Vantrell")",
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0004 "MatchingDeviceId"="usb\vid_3a9b&pid_2b0b")",
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\UsbFlags "IgnoreHWSerNum3A9B2B0A"=hex:01)",
        R"(key HKLM\SYSTEM\CurrentControlSet\Services\QuenbyCR)",
        R"(value HKLM\SYSTEM\CurrentControlSet\Services\QuenbyCR "ImagePath"="System32\Drivers\quenbydfu.sys")",
        R"(device USB\VID_3A9B&PID_2B0A\5&1A2B&0&1 HardwareId=USB\VID_3A9B&PID_2B0A&REV_0100,USB\VID_3A9B&PID_2B0A Driver={36FC9E60-C465-11CF-8056-444553540000}\0003 Present=1 Interfaces={3F746AED-1429-4022-8297-CA603257A532})",
        R"(device USB\VID_3A9B&PID_2B0B\5&1A2B&0&2 HardwareId=USB\VID_3A9B&PID_2B0B&REV_0100 Driver={36FC9E60-C465-11CF-8056-444553540000}\0004 Present=0 Interfaces={3F746AED-1429-4022-8297-CA603257A532})",
        R"(file C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\Quenbydfu.inf 0 bytes)",
        R"(file C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\readme.txt 0 bytes)",
        R"(file C:\Windows\inf\oem5.inf 207 bytes)",
        R"(file C:\Windows\inf\oem5.pnf 0 bytes)",
        R"(file C:\Windows\System32\drivers\quenbydfu.sys 0 bytes)",
        R"(file C:\Windows\System32\drivers\quenbywhnt.sys 0 bytes)",
    };
    EXPECT_EQ(Removed(), removed) << Listing(Removed());
    // The pending value is made of pairs, a source and its target, and an empty target means
    // "delete". Windows works through them in order and can delete a folder only when it is empty,
    // so the file must come before its folder and that folder before the one above it.
    const std::vector<std::string> added = {
        // The program and its folders go at the next start, the innermost first.
        R"(value HKLM\SYSTEM\CurrentControlSet\Control\Session Manager "PendingFileRenameOperations"=multi:"\??\C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe","","\??\C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver","","\??\C:\Program Files\ORLAVI","")",
        R"(event dialog 102 "Uninstall Driver" Ready to uninstall ORLAVI Mobile USB Download Driver Software)",
        R"(event SetupUninstallOEMInf oem5.inf)",
        R"(event dialog 102 ended with 0)",
        R"(event box information OK "Uninstall Driver" ORLAVI Mobile USB Download Driver Software was removed successfully -> OK)",
        R"(event prompt The computer must be restarted to finish. Restart now? -> No)",
    };
    EXPECT_EQ(Added(), added) << Listing(Added());
}

// On Windows 7 the INF goes through SetupUninstallOEMInf, which takes the .pnf with it. Here that
// call must not be made, and both files are deleted directly.
TEST_F(Roads, WindowsXpDeletesTheInfAndItsPnfAsFiles) {
    Seed(Replaced(kWin7Package, "os win7-x64", "os winxp"));
    EXPECT_EQ(Run("-quiet"), 2);
    EXPECT_TRUE(Has(Removed(), R"(file C:\WINDOWS\inf\oem5.inf)"));
    EXPECT_TRUE(Has(Removed(), R"(file C:\WINDOWS\inf\oem5.pnf)"));
    EXPECT_FALSE(Has(Events(), "SetupUninstallOEMInf")) << Listing(Events());
    // The restart prompt is left out as well. The exit code of 2 is then the only sign that a
    // restart is needed.
    EXPECT_EQ(Events(), std::vector<std::string>{}) << "-quiet shows nothing";
}

// Without the installer's key there is no record of what was installed, so the question comes
// before anything is touched. Cancel gives 3 and leaves the machine as it was.
TEST_F(Roads, WithoutTheInstallerKeyTheOperatorIsWarnedFirstAndMayCancel) {
    Seed(std::string(kWin7Package) + kInstallerKey);
    boxes.AnswerBox(BoxAnswer::Cancel);
    EXPECT_EQ(Run(""), 3);
    EXPECT_EQ(Removed(), std::vector<std::string>{}) << Listing(Removed());
    EXPECT_EQ(Events(),
              (std::vector<std::string>{
                  "box warning OK/Cancel \"Uninstall Driver\" A version of driver was found that was not "
                  "installed with a compatible installer.\\nThis is possibly because you installed an "
                  "earlier version of this package.\\nWould you like to uninstall the drivers? -> Cancel",
                  "box information OK \"Uninstall Driver\" User cancelled driver uninstallation -> OK"}))
        << Listing(Events());
    // The warning comes before the uninstall dialog, so after Cancel the dialog is not opened.
    EXPECT_TRUE(dialogsShown.empty());
}

// The folder is taken from the command in UninstallString, and the device pairs from the profile,
// since the key that held both is gone.
TEST_F(Roads, WithoutTheInstallerKeyTheUninstallEntryNamesTheFolderAndOnlyItGoes) {
    // The entry's command is quoted, with an argument: the folder is what stands inside the quotes.
    Seed(Replaced(
        std::string(kWin7Package) + kInstallerKey,
        R"("UninstallString"="C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver\\QuenbyUninstall.exe")",
        R"("UninstallString"="\"C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver\\QuenbyUninstall.exe\" /x")"));
    boxes.AnswerBox(BoxAnswer::Ok); // the warning
    EXPECT_EQ(Run("-force_rebootprompt"), 2);
    // The warning box is the first confirmation and this dialog the second.
    ASSERT_EQ(dialogsShown.size(), 1u) << "the operator confirms twice";
    EXPECT_TRUE(Has(Removed(), R"(readme.txt)"));
    // The profile's pairs find the devices; no folder above the install folder is known.
    EXPECT_TRUE(Has(Removed(), R"(device USB\VID_3A9B&PID_2B0A)"));
    // Two pairs instead of the three of an ordinary run: the program and its folder.
    EXPECT_TRUE(Has(
        Added(),
        R"("PendingFileRenameOperations"=multi:"\??\C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe","","\??\C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver","")"))
        << Listing(Added());
    // The folder above was recorded as CreatedPath in the missing key. Without that record nobody
    // can tell that the installer made it, so it stays.
    EXPECT_FALSE(Has(Added(), R"("\??\C:\Program Files\ORLAVI","")"));
    // A quoted entry does not name this program, so the entry itself stays.
    EXPECT_FALSE(Has(Removed(), R"(key HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)"));
}

// A mutex named after the package GUID marks a running uninstaller, and the handle opened here
// plays the first one. The second instance must stop before it changes or shows anything, and
// -ignore_all_error does not get it past this check.
TEST_F(Roads, ASecondInstanceEndsAtOnceWithFour) {
    Seed(kWin7Package);
    const winsim::HANDLE first = M().CreateMutex(false, QuenbyProfile().package_guid);
    // Creating a mutex that already exists also returns a handle and differs only in the last
    // error. Success here proves that the name was free before the run.
    ASSERT_EQ(M().GetLastError(), winsim::ERROR_SUCCESS);
    EXPECT_EQ(Run("-ignore_all_error"), 4);
    EXPECT_EQ(Removed(), std::vector<std::string>{});
    EXPECT_EQ(Added(), std::vector<std::string>{});
    // The name lives as long as a handle to it is open. Closing the last one lets the next run
    // start.
    M().CloseHandle(first);
    EXPECT_EQ(Run("-quiet -leave_source"), 2) << "the name is free again";
}

// Not only unrecognised systems are refused: Windows 10, NT 4 and Windows 95 have codes of their
// own in GetOsCode, and the run still ends with 9. The box appears in spite of -quiet, and
// -ignore_all_error does not let the run go on.
TEST_F(Roads, AnUnsupportedSystemEndsWithNineAndItsBoxWhateverTheOptions) {
    for (const char* os : {"win8", "win10", "winnt4", "win95"}) {
        testsupport::TempDir dir;
        std::string error;
        ASSERT_TRUE(winsim::SeedMachine(Replaced(kWin7Package, "os win7-x64", std::string("os ") + os),
                                        dir.path(), dir.path() / "m", &error))
            << error;
        winsim::Machine m(dir.path() / "m");
        platform::ui::CScriptedDialogs shown;
        CDialogsUi ui(shown, [](const UninstallDialogTexts&, const std::function<int()>&) { return 0; });
        EXPECT_EQ(RunUninstaller(QuenbyProfile(), m, ui, "-quiet -ignore_all_error"), 9) << os;
        ASSERT_EQ(shown.History().size(), 1u) << os;
        EXPECT_EQ(shown.History()[0].caption, "Uninstall");
        EXPECT_EQ(shown.History()[0].text, "Software was not uninstalled successfully (9)");
        EXPECT_EQ(shown.History()[0].icon, platform::ui::MessageIcon::Error);
    }
}

// Each of these checks ends the run before the first change: 13 for missing administrator rights,
// 14 for a package device that is plugged in, 12 when no driver is found. The profile's text for
// the case goes on a second line of the box; without one the box has its first line only.
TEST_F(Roads, ChecksBeforeRemovalEndTheRunWithTheirCodes) {
    // A copy of the plain profile with three texts added. The plain one uninstalls with a device
    // present in other tests here, so it is the profile's text that makes a plugged-in device end
    // the run with 14.
    DriverPackageProfile texts = QuenbyProfile();
    texts.not_admin_text = "You must be an administrator.";
    texts.no_driver_text = "No driver found.";
    texts.device_present_text = "Unplug the phone.";
    // Each row has its own seed, so the machine is built new in the loop. The profile is held by
    // pointer, since two profiles are used.
    const struct {
        const char* name;
        std::string seed;
        const DriverPackageProfile* profile;
        int result;
        const char* box;
    } cases[] = {
        {"not an administrator", Replaced(kWin7Package, "os win7-x64", "os win7-x64\nadmin no"), &texts, 13,
         "Software was not uninstalled successfully (13)\nYou must be an administrator."},
        {"not an administrator, no text", Replaced(kWin7Package, "os win7-x64", "os win7-x64\nadmin no"),
         &QuenbyProfile(), 13, "Software was not uninstalled successfully (13)"},
        {"a package device is plugged in", kWin7Package, &texts, 14,
         "Software was not uninstalled successfully (14)\nUnplug the phone."},
        // Without the installer key and with no driver key of a profile pair: the pair "0000" names
        // vendor 0 only, so vid_1234&pid_0000 is none of its devices.
        {"no driver key of a profile pair",
         "os win7-x64\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-"
         "444553540000}\\0001]\n"
         "\"MatchingDeviceId\"=\"usb\\\\vid_1234&pid_0000\"\n",
         &texts, 12, "Software was not uninstalled successfully (12)\nNo driver found."},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        std::string error;
        ASSERT_TRUE(winsim::SeedMachine(c.seed, dir.path(), dir.path() / "m", &error)) << error;
        winsim::Machine m(dir.path() / "m");
        const std::string before = winsim::DumpMachine(dir.path() / "m");
        platform::ui::CScriptedDialogs shown;
        CDialogsUi ui(shown, [](const UninstallDialogTexts&, const std::function<int()>&) { return 0; });
        EXPECT_EQ(RunUninstaller(*c.profile, m, ui, ""), c.result) << c.name;
        EXPECT_EQ(shown.Messages(), std::vector<std::string>{}) << c.name;
        ASSERT_EQ(shown.History().size(), 1u) << c.name;
        EXPECT_EQ(shown.History()[0].text, c.box) << c.name;
        // Only lines that went are looked at. The run may add lines of its own, such as events.
        EXPECT_TRUE(Difference(before, winsim::DumpMachine(dir.path() / "m")).empty())
            << c.name << ": nothing removed";
    }
}

// The limit applies to the files of the install folder: readme.txt does not begin with the
// package's code and stays. The program itself does begin with it and is still put off to the next
// start.
TEST_F(Roads, PrefixOnlySparesWhatDoesNotBeginWithThePackageCode) {
    Seed(kWin7Package);
    EXPECT_EQ(Run("-quiet -prefix_only"), 2);
    EXPECT_TRUE(Has(Removed(), "Quenbydfu.inf"));
    EXPECT_FALSE(Has(Removed(), "readme.txt"));
    EXPECT_TRUE(
        Has(Added(),
            R"(multi:"\??\C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe",)"));
}

// With the folder left in place there is nothing to delete at the next start, so no pending entry
// is written. The exit code still says 2 for the rest of the removal; only the prompt is dropped,
// not the message of success.
TEST_F(Roads, LeaveSourceLeavesTheFolderAndTheRestartPromptAway) {
    Seed(kWin7Package);
    EXPECT_EQ(Run("-leave_source"), 2);
    EXPECT_FALSE(Has(Removed(), "readme.txt"));
    EXPECT_FALSE(Has(Added(), "PendingFileRenameOperations"));
    EXPECT_FALSE(Has(Events(), "prompt"));
    EXPECT_TRUE(Has(Events(), "was removed successfully"));
}

// The driver key has two subkeys: the values the installer wrote and the values they replaced. A
// value is touched only if it still holds what the installer wrote. Then the original is put back,
// or the value is deleted when there is no original. So Start goes from 3 to 2, Added is deleted,
// and Tag stays, being 5 where the installer wrote 1.
TEST_F(Roads, SystemUpdatesArePutBackUnlessChangedSince) {
    // Each value name is a full registry path, with the value's own name as its last part. Machine
    // and User are the roots that can be followed; the row under Other names neither.
    const std::string updates = R"(
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003\SystemUpdates_NewValues]
"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\usbhub\\Start"=dword:00000003
"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\usbhub\\Tag"=dword:00000001
"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\usbhub\\Added"="by the installer"
"\\REGISTRY\\USER\\.DEFAULT\\Software\\Q\\Val"="x"
"\\Registry\\Other\\Software\\Q\\Val"="x"
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003\SystemUpdates_OriginalValues]
"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\usbhub\\Start"=dword:00000002
"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\usbhub\\Tag"=dword:00000000
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\usbhub]
"Start"=dword:00000003
"Tag"=dword:00000005
"Added"="by the installer"
[HKEY_USERS\.DEFAULT\Software\Q]
"Val"="x"
)";
    // A value whose data before the install is longer than the 1024 bytes read at first.
    const std::string longBefore(1100, 'p');
    // The name is already escaped as registry text wants it and ends in the equals sign, so that
    // the same start serves both subkeys.
    const std::string longValue =
        R"("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\usbhub\\Long"=)";
    const std::string classKey =
        R"([HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0003)";
    // The current data "short" equals the recorded new value, so this value qualifies for being
    // put back. Its original has 1100 characters and needs a second, larger read.
    const std::string longUpdates =
        classKey + "\\SystemUpdates_NewValues]\n" + longValue + "\"short\"\n" + classKey +
        "\\SystemUpdates_OriginalValues]\n" + longValue + "\"" + longBefore + "\"\n" +
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbhub]\n\"Long\"=\"short\"\n";
    Seed(std::string(kWin7Package) + updates + longUpdates);
    EXPECT_EQ(Run("-quiet"), 2);
    EXPECT_TRUE(Has(Added(), R"(usbhub "Long"=")" + longBefore + "\""))
        << "put back, not deleted for being long";
    // A value that is put back shows as two lines, the old data gone and the original data added.
    EXPECT_TRUE(Has(Removed(), R"(usbhub "Start"=dword:00000003)"));
    EXPECT_TRUE(Has(Added(), R"(usbhub "Start"=dword:00000002)"));
    EXPECT_FALSE(Has(Removed(), R"(usbhub "Tag")")) << "changed since the installer wrote it";
    EXPECT_TRUE(Has(Removed(), R"(usbhub "Added")")) << "the installer's own value";
    // The root is written in capitals in this path and in mixed case in the others, so it must be
    // recognised in either form. There is no original here, so the value is deleted.
    EXPECT_TRUE(Has(Removed(), R"(value HKU\.DEFAULT\Software\Q "Val")"));
}

// One failed disable stops the removal of all devices, including those that could have gone. The
// run does not end there: the installer's key and the driver files are still removed.
TEST_F(Roads, ADeviceThatCannotBeDisabledKeepsEveryDeviceButNotTheRest) {
    Seed(Replaced(kWin7Package, "Present=1 Interfaces", "Present=1 FailDisable=1 Interfaces"));
    EXPECT_EQ(Run("-quiet"), 2); // the serial-number value still calls for a restart
    // The blank behind the word keeps this to the dump's device lines.
    EXPECT_FALSE(Has(Removed(), "device "));
    EXPECT_TRUE(Has(Removed(), R"(key HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532})"));
    EXPECT_TRUE(Has(Removed(), "quenbydfu.sys"));
}

// With the service key kept and the source folder left, nothing remains that needs a restart, so
// the result is 0 although the devices are removed.
TEST_F(Roads, LeaveServiceRegistryKeyKeepsServicesAndNeedsNoRestartOfItsOwn) {
    Seed(kWin7Package);
    EXPECT_EQ(Run("-quiet -leaveserviceregistrykey -leave_source"), 0);
    EXPECT_FALSE(Has(Removed(), "Services\\QuenbyCR"));
    EXPECT_TRUE(Has(Removed(), "device "));
    // Unless the class installer asks for one.
    testsupport::TempDir dir;
    std::string error;
    // A second machine, as the first has lost its devices. The request sits on the device that is
    // not plugged in, so removing a remembered device must pass it on too.
    ASSERT_TRUE(winsim::SeedMachine(
        Replaced(kWin7Package, "Present=0 Interfaces", "Present=0 RebootOnRemove=1 Interfaces"), dir.path(),
        dir.path() / "m", &error));
    winsim::Machine m(dir.path() / "m");
    platform::ui::CScriptedDialogs shown;
    CDialogsUi ui(shown, [](const UninstallDialogTexts&, const std::function<int()>&) { return 0; });
    // The same options as above, and the one request turns 0 into 2.
    EXPECT_EQ(RunUninstaller(QuenbyProfile(), m, ui, "-quiet -leaveserviceregistrykey -leave_source"), 2);
}

// This system has no pending rename list. Files in use go through wininit.ini, which is worked off
// early in the next start, and folders through RunOnce commands, which come later. That order
// matters, since RMDIR removes only an empty folder.
TEST_F(Roads, WindowsMeRemovesByTheEnumTreeAndLeavesFoldersAndFilesToWininitAndRunOnce) {
    Seed(kMePackage);
    EXPECT_EQ(Run("-quiet"), 2);
    // The second instance has an empty Driver value, so it leads to no class key. That value is
    // refused as a key name, but the instance itself still goes with the hardware id above it.
    const std::vector<std::string> removed = {
        R"(key HKLM\Enum\USB\VID_3A9B&PID_2B0A)",
        R"(key HKLM\Enum\USB\VID_3A9B&PID_2B0A\5&1)",
        R"(value HKLM\Enum\USB\VID_3A9B&PID_2B0A\5&1 "HardwareId"="USB\VID_3A9B&PID_2B0A")",
        R"(value HKLM\Enum\USB\VID_3A9B&PID_2B0A\5&1 "Driver"="USB\0002")",
        R"(key HKLM\Enum\USB\VID_3A9B&PID_2B0A\5&2)",
        R"(value HKLM\Enum\USB\VID_3A9B&PID_2B0A\5&2 "Driver"="")",
        R"(value HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\SetupX\INF\OEM Name "C:\WINDOWS\INF\OTHER\VANTRELLQUENBY.INF"="VantrellQuenby.INF")",
        R"(key HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532})",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "InstallPath"="C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver")",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "CreatedPath"="C:\Program Files\ORLAVI")",
        R"(value HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532} "VIDPID0000"="3A9B/2B0A")",
        R"(key HKLM\System\CurrentControlSet\Services\Class\USB\0002)",
        R"(value HKLM\System\CurrentControlSet\Services\Class\USB\0002 "InfPath"="VantrellQuenby.INF")",
        R"(value HKLM\System\CurrentControlSet\Services\Class\USB\0002 "ProviderName"="Vantrell")",
        R"(file C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\readme.txt 0 bytes)",
        R"(file C:\WINDOWS\inf\drvdata.bin 0 bytes)",
        R"(file C:\WINDOWS\inf\drvidx.bin 0 bytes)",
        R"(file C:\WINDOWS\inf\other\VantrellQuenby.INF 0 bytes)",
        R"(file C:\WINDOWS\System\quenbywh.sys 0 bytes)",
    };
    // The INF's line under OEM Name goes together with the INF file, so no entry is left for a
    // file that no longer exists.
    EXPECT_EQ(Removed(), removed) << Listing(Removed());
    // Numbered from 0 in the list's order: the program, its folder, the folder the installer made.
    const std::vector<std::string> added = {
        R"(value HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce "REVDIR1"="C:\WINDOWS\COMMAND.COM /C RMDIR C:\PROGRA~1\ORLAVI\ORLAVI~1")",
        R"(value HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce "REVDIR2"="C:\WINDOWS\COMMAND.COM /C RMDIR C:\PROGRA~1\ORLAVI")",
        R"(file C:\WINDOWS\wininit.ini 91 bytes)",
        R"(ini C:\WINDOWS\wininit.ini [rename] C:\JUNKXXXX0.TMP=C:\PROGRA~1\ORLAVI\ORLAVI~1\QUENBY~1.EXE)",
        R"(ini C:\WINDOWS\wininit.ini [rename] NUL=C:\JUNKXXXX0.TMP)",
        R"(event refused Driver value of Enum\USB\VID_3A9B&PID_2B0A\5&2: )",
    };
    // In wininit.ini the target stands left of the equals sign. The first line renames the program
    // to C:\JUNKXXXX0.TMP, and the second sends that file to NUL, which deletes it. The 91 bytes
    // are 10 for the section line, 59 and 22 for the two entries, line ends included. Short 8.3
    // paths are used there and in the RMDIR commands.
    EXPECT_EQ(Added(), added) << Listing(Added());
    // The protected key of the OEM INF names has its DACL back: no acl line went or came.
}

// Each row puts one bad value into a package that is otherwise in order. The refusal must leave an
// event with the reason, and the thing the value pointed to must still be there afterwards. Where
// the install path is the bad value, CreatedPath is taken out in two rows, so that the path is
// judged by itself and not for lying outside the created folder.
TEST_F(Roads, RefusedRegistryDataChangesNothingThere) {
    const struct {
        const char* name;
        // The short form C:\PROGRA~1 names the same folder as C:\Program Files. It gets the same
        // refusal, so the path must be resolved before it is compared.
        std::string seed;
        const char* event;
        // Seeds that need one also create a file in the endangered place, because a folder without
        // content would give no line to watch for.
        const char* stays; // a line of the dump that must not go
    } cases[] = {
        {"install folder C:\\Windows",
         Replaced(Replaced(kWin7Package,
                           R"("CreatedPath"="C:\\Program Files\\ORLAVI")"
                           "\n",
                           ""),
                  R"("InstallPath"="C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver")",
                  R"("InstallPath"="C:\\Windows")") +
             "file C:\\Windows\\win.ini\n",
         "refused install path C:\\Windows: the Windows folder", "file C:\\Windows\\win.ini"},
        {"install folder Program Files from the Uninstall entry",
         Replaced(
             std::string(kWin7Package) + kInstallerKey,
             R"("UninstallString"="C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver\\QuenbyUninstall.exe")",
             R"("UninstallString"="C:\\Program Files\\QuenbyUninstall.exe")") +
             "file \"C:\\Program Files\\other.txt\"\n",
         "refused install path C:\\Program Files: the Program Files folder itself",
         "file C:\\Program Files\\other.txt"},
        {"install folder Program Files in its 8.3 form",
         Replaced(Replaced(kWin7Package,
                           R"("CreatedPath"="C:\\Program Files\\ORLAVI")"
                           "\n",
                           ""),
                  R"("InstallPath"="C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver")",
                  R"("InstallPath"="C:\\PROGRA~1")") +
             "file \"C:\\Program Files\\other.txt\"\n",
         "refused install path C:\\PROGRA~1: the Program Files folder itself",
         "file C:\\Program Files\\other.txt"},
        {"install folder outside the created folder",
         Replaced(kWin7Package,
                  R"("InstallPath"="C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver")",
                  R"("InstallPath"="C:\\Program Files\\Zeta")") +
             "file \"C:\\Program Files\\Zeta\\z.txt\"\n",
         "refused install path C:\\Program Files\\Zeta: outside the created path C:\\Program Files\\ORLAVI",
         "file C:\\Program Files\\Zeta\\z.txt"},
        {"empty device pair, whose pattern every USB device holds",
         Replaced(kWin7Package, R"("VIDPID0001"="3A9B/2B0B")", R"("VIDPID0001"="")"),
         "refused VIDPID0001 value \"\": not a vendor/product pair", "device USB\\VID_046D&PID_C52B"},
        {"created folder a drive root",
         Replaced(kWin7Package, R"("CreatedPath"="C:\\Program Files\\ORLAVI")", R"("CreatedPath"="C:\\")"),
         "refused created path C:\\: a drive root", "dir C:\\Program Files\\ORLAVI"},
        {"INF value climbing out of the INF folder",
         Replaced(kWin7Package, R"("0000"="C:\\Windows\\inf\\oem5.inf")",
                  R"("0000"="C:\\Windows\\inf\\..\\..\\x.inf")") +
             "file C:\\x.inf\n",
         "refused INF value 0000 C:\\Windows\\inf\\..\\..\\x.inf: not a plain path", "file C:\\x.inf"},
        {"InfPath naming a driver",
         // The marker subkey makes the driver key the package's whatever its provider.
         Replaced(kWin7Package,
                  "\"InfPath\"=\"oem5.inf\"\n\"ProviderName\"=\"Vantrell\"\n\"MatchingDeviceId\"="
                  "\"usb\\\\vid_3a9b&pid_2b0a\"",
                  "\"InfPath\"=\"..\\\\system32\\\\drivers\\\\x.sys\"\n") +
             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-"
             "444553540000}\\0003\\"
             "{3F746AED-1429-4022-8297-CA603257A532}]\n"
             "file C:\\Windows\\system32\\drivers\\x.sys\n",
         "refused InfPath of {36FC9E60-C465-11CF-8056-444553540000}\\0003: ..\\system32\\drivers\\x.sys",
         "file C:\\Windows\\System32\\drivers\\x.sys"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        std::string error;
        ASSERT_TRUE(winsim::SeedMachine(c.seed, dir.path(), dir.path() / "m", &error))
            << c.name << ": " << error;
        winsim::Machine m(dir.path() / "m");
        const std::string before = winsim::DumpMachine(dir.path() / "m");
        platform::ui::CScriptedDialogs shown;
        CDialogsUi ui(shown, [](const UninstallDialogTexts&, const std::function<int()>& uninstall) {
            return uninstall();
        });
        // The exit code is not looked at. What counts is the state of the machine before and
        // after.
        RunUninstaller(QuenbyProfile(), m, ui, "-quiet");
        const std::string after = winsim::DumpMachine(dir.path() / "m");
        // The line end is part of the search, so the reason must match to its last character, and
        // a longer one does not pass.
        EXPECT_NE(after.find(std::string("event ") + c.event + "\n"), std::string::npos) << c.name << "\n"
                                                                                         << after;
        EXPECT_FALSE(Has(Difference(before, after), c.stays)) << c.name;
        // A deletion put off to the next start does not show as a missing line. The pending
        // entries are therefore checked as well, for the two folders whose loss would be worst.
        EXPECT_FALSE(Has(Difference(after, before), R"("\??\C:\Windows",)")) << c.name;
        EXPECT_FALSE(Has(Difference(after, before), R"("\??\C:\Program Files",)")) << c.name;
    }
}

// The program enters itself in RunOnce with -ignore_before_reboot_cmd and removes nothing yet.
// That option makes the later start an ordinary run; without it, a profile or key that asks for
// -before_rebooting would register the program again at each start. The result is 0, and the
// prompt comes in spite of -quiet.
TEST_F(Roads, BeforeRebootingOnlyRegistersTheProgramAndAsksForTheRestart) {
    Seed(kWin7Package);
    // Yes leads to the restart itself, which the simulated machine records as a power line and an
    // ExitWindowsEx event.
    boxes.AnswerBox(BoxAnswer::Yes);
    EXPECT_EQ(Run("-before_rebooting -quiet -leave_source"), 0);
    EXPECT_EQ(Removed(), std::vector<std::string>{});
    EXPECT_EQ(
        Added(),
        (std::vector<std::string>{
            R"(machine [power] Restart=EWX_REBOOT)",
            R"(value HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce "QuenbyUninstall.exe"=""C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe" -ignore_before_reboot_cmd")",
            R"(event prompt The computer must be restarted to finish. Restart now? -> Yes)",
            R"(event ExitWindowsEx EWX_REBOOT)"}))
        << Listing(Added());
    // With -ignore_before_reboot_cmd it is an ordinary run.
    EXPECT_EQ(Run("-before_rebooting -ignore_before_reboot_cmd -quiet"), 2);
    // Devices go only in this second run, which shows that the first one left the removal undone.
    EXPECT_TRUE(Has(Removed(), "device "));
}

// The 1500 characters hold no dash, so the parser skips them. -quiet must still be found behind
// them, which fails if the command line is cut to a shorter buffer.
TEST_F(Roads, AnOptionAtTheEndOfALongCommandLineCounts) {
    Seed(kWin7Package);
    DriverPackageProfile p = QuenbyProfile();
    // Options of the profile are applied in addition to those of the command line. The file that
    // stays, readme.txt, proves that this one counted.
    p.default_options = "-leave_source";
    EXPECT_EQ(Run(std::string(1500, 'x') + " -quiet", p), 2);
    EXPECT_EQ(Events(), std::vector<std::string>{"SetupUninstallOEMInf oem5.inf"})
        << "quiet: no box, no prompt";
    EXPECT_FALSE(Has(Removed(), "readme.txt"));
}

// The installer's key can hold options of its own, and they are parsed by the same rules. -quiet
// is set, -bogus ends the parse, and -leave_source behind it is not reached. Here the unknown word
// does not end the run: it goes on to 2.
TEST_F(Roads, OptionsOfTheInstallerKeyApplyToo) {
    // The pair is replaced by itself with one more value behind it, which places the new line
    // inside the installer's key.
    Seed(Replaced(kWin7Package, R"("VIDPID0000"="3A9B/2B0A")",
                  R"("VIDPID0000"="3A9B/2B0A")"
                  "\n"
                  R"("UninstallerCmdLineSwitch"="-quiet -bogus -leave_source")"));
    EXPECT_EQ(Run("-show_error"), 2);
    EXPECT_TRUE(dialogsShown.empty()) << "-quiet from the key";
    EXPECT_TRUE(Has(Removed(), "readme.txt")) << "-leave_source came after the unknown word";
}

} // namespace
