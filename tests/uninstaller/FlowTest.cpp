// The result boxes, the reboot step and the removals left for the next start.

#include "UninstallerFixture.h"

#include "uninstaller/Reboot.h"
#include "uninstaller/Removal.h"

namespace {

using platform::ui::BoxAnswer;

// Calls the late steps of an uninstallation directly, without the run that normally leads to them:
// the boxes for a result, the reboot decision, the removals scheduled for the next start and the
// deletion of registry values. Context() builds the state these steps read, and each test changes
// just the fields it is about. The scripted boxes record what was shown, while the seeded machine
// shows what was written, so Seed has to come before Context.
class Flow : public UninstallerTest {
protected:
    // The context keeps a pointer to the profile, so a profile passed in must outlive it. os_code
    // is set by hand and not taken from the seeded system; a test for another system changes it
    // itself.
    UninstallContext Context(const DriverPackageProfile& profile = QuenbyProfile()) {
        UninstallContext ctx;
        ctx.profile = &profile;
        ctx.machine = &M();
        ctx.ui = &m_ui;
        ctx.windows_dir = M().WindowsDirectory();
        ctx.os_code = 16;
        return ctx;
    }
    // Joins caption and text as "caption: text", so one comparison covers the number, order and
    // wording of the boxes.
    std::vector<std::string> Shown() const {
        std::vector<std::string> shown;
        for (const auto& s : boxes.History()) {
            shown.push_back(s.caption + ": " + s.text);
        }
        return shown;
    }
    // The dialog is replaced by a function that returns 0 at once, without running the removal it
    // is handed.
    CDialogsUi m_ui{boxes, [](const UninstallDialogTexts&, const std::function<int()>&) { return 0; }};
};

TEST_F(Flow, TheBoxesOfAResultFollowQuietAndShowError) {
    Seed("os win7-x64\n");
    DriverPackageProfile texts = QuenbyProfile();
    texts.no_driver_text = "No driver.";
    texts.os_mismatch_text = "Wrong Windows.";
    const std::string success =
        "Uninstall Driver: ORLAVI Mobile USB Download Driver Software was removed successfully";
    const std::string cancelled = "Uninstall Driver: User cancelled driver uninstallation";
    // Without quiet, each result here has its box. Quiet hides them, and show_error brings back
    // those for cancelling and failure but not the one for success. Results 3 and 5 share the
    // cancelled text; 10 and 12 add a line from the profile, as in "(12)\nNo driver.", while 8 and
    // 13 show just the number.
    const struct {
        int result;
        int quiet;
        int showError;
        std::vector<std::string> shown;
    } cases[] = {
        {0, 0, 0, {success}},
        {0, 1, 0, {}},
        {0, 1, 1, {}},
        {3, 0, 0, {cancelled}},
        {3, 1, 0, {}},
        {3, 1, 1, {cancelled}},
        {5, 0, 0, {cancelled}},
        {5, 1, 1, {cancelled}},
        {8, 0, 0, {"Uninstall: Software was not uninstalled successfully (8)"}},
        {8, 1, 0, {}},
        {8, 1, 1, {"Uninstall: Software was not uninstalled successfully (8)"}},
        {10, 0, 0, {"Uninstall: Software was not uninstalled successfully (10)\nWrong Windows."}},
        {12, 1, 1, {"Uninstall: Software was not uninstalled successfully (12)\nNo driver."}},
        {13, 0, 0, {"Uninstall: Software was not uninstalled successfully (13)"}},
    };
    for (const auto& c : cases) {
        // The history keeps growing otherwise, and boxes of earlier rows would be compared too.
        boxes.Clear();
        UninstallContext ctx = Context(texts);
        ctx.quiet = c.quiet;
        ctx.show_error = c.showError;
        Report(ctx, c.result);
        EXPECT_EQ(Shown(), c.shown) << c.result << " quiet " << c.quiet << " show_error " << c.showError;
    }
    // A failure text of the profile's own comes with its caption, or Windows' "Error" without one.
    DriverPackageProfile own = QuenbyProfile();
    own.failure_text = "Failed";
    boxes.Clear();
    UninstallContext ctx = Context(own);
    Report(ctx, 9);
    // The context points at this profile, so the change reaches the second Report without a new
    // context. The history is not cleared in between and holds both boxes.
    own.failure_caption = "Driver";
    Report(ctx, 9);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Error: Failed (9)", "Driver: Failed (9)"}));
}

// With no reboot needed the result passes through, so 5 stays 5. MSI mode also leaves it alone,
// with neither prompt nor restart, even when forcing is on. Otherwise the result becomes 2:
// forcing restarts without asking, even if the prompt is forced too; quiet or leave_source drops
// the prompt, and force_rebootprompt brings it back.
TEST_F(Flow, TheRebootStepOverItsSixInputs) {
    const struct {
        int rebootNeeded, msiMode, forceRebooting, quiet, leaveSource, forcePrompt;
        int os;
        int start; // the run's result before the step
        int result;
        bool prompt;
        const char* restart; // what ExitWindowsEx was asked for, "" for nothing
        bool privilege;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 16, 5, 5, false, "", false},
        {0, 0, 1, 0, 0, 1, 16, 0, 0, false, "", false},
        {1, 0, 0, 0, 0, 0, 16, 0, 2, true, "", false},
        {1, 0, 0, 1, 0, 0, 16, 0, 2, false, "", false},
        {1, 0, 0, 0, 1, 0, 16, 0, 2, false, "", false},
        {1, 0, 0, 1, 1, 1, 16, 0, 2, true, "", false},
        {1, 1, 0, 0, 0, 0, 16, 0, 0, false, "", false},
        {1, 1, 1, 0, 0, 1, 16, 0, 0, false, "", false},
        {1, 0, 1, 0, 0, 1, 16, 0, 2, false, "EWX_REBOOT|EWX_FORCE", true},
        {1, 0, 1, 1, 0, 0, 5, 0, 2, false, "EWX_REBOOT|EWX_FORCE", false},
    };
    for (const auto& c : cases) {
        // Each row gets a machine and dialogs of its own, so a restart request or privilege event
        // from one row cannot show up in the next.
        testsupport::TempDir dir;
        std::string error;
        ASSERT_TRUE(winsim::SeedMachine("os win7-x64\n", dir.path(), dir.path() / "m", &error));
        winsim::Machine m(dir.path() / "m");
        platform::ui::CScriptedDialogs shown;
        CDialogsUi ui(shown, [](const UninstallDialogTexts&, const std::function<int()>&) { return 0; });
        UninstallContext ctx;
        ctx.profile = &QuenbyProfile();
        ctx.machine = &m;
        ctx.ui = &ui;
        ctx.os_code = c.os;
        ctx.reboot_needed = c.rebootNeeded;
        ctx.msi_mode = c.msiMode;
        ctx.force_rebooting = c.forceRebooting;
        ctx.quiet = c.quiet;
        ctx.leave_source = c.leaveSource;
        ctx.force_rebootprompt = c.forcePrompt;
        const std::string row = "reboot " + std::to_string(c.rebootNeeded) + " msi " +
                                std::to_string(c.msiMode) + " force " + std::to_string(c.forceRebooting) +
                                " quiet " + std::to_string(c.quiet) + " leave " +
                                std::to_string(c.leaveSource) + " prompt " + std::to_string(c.forcePrompt);
        EXPECT_EQ(RebootStep(ctx, c.start), c.result) << row;
        EXPECT_EQ(shown.History().size(), c.prompt ? 1u : 0u) << row;
        const std::string dump = winsim::DumpMachine(dir.path() / "m");
        EXPECT_EQ(dump.find(std::string("machine [power] Restart=") + c.restart + "\n") != std::string::npos,
                  c.restart[0] != '\0')
            << row;
        // The two forced rows differ here: with system code 16 the shutdown privilege is enabled
        // before the restart, with 5 it is not.
        EXPECT_EQ(dump.find("event privilege SeShutdownPrivilege enabled") != std::string::npos, c.privilege)
            << row;
    }
}

TEST_F(Flow, YesAtThePromptAsksForTheRestart) {
    Seed("os win7-x64\n");
    UninstallContext ctx = Context();
    ctx.reboot_needed = 1;
    boxes.AnswerBox(BoxAnswer::Yes);
    // The result is 2 whether or not the user agrees; the answer decides only whether
    // ExitWindowsEx is called. Unlike the forced restart, this one goes without EWX_FORCE.
    EXPECT_EQ(RebootStep(ctx, 0), 2);
    ASSERT_EQ(boxes.History().size(), 1u);
    EXPECT_EQ(boxes.History()[0].text, "The computer must be restarted to finish. Restart now?");
    EXPECT_EQ(boxes.History()[0].buttons, platform::ui::BoxButtons::YesNo);
    EXPECT_EQ(Added(), (std::vector<std::string>{
                           "machine [power] Restart=EWX_REBOOT",
                           "event prompt The computer must be restarted to finish. Restart now? -> Yes",
                           "event ExitWindowsEx EWX_REBOOT"}));
}

TEST_F(Flow, OnWindowsMeEveryPendingFileKeepsItsWininitLines) {
    Seed("os winme\nfile \"C:\\Program Files\\Q\\one.exe\"\nfile \"C:\\Program Files\\Q\\two.dll\"\n");
    UninstallContext ctx = Context();
    ctx.os_code = 5;
    // The folder stands before its files and one file does not exist. The list is worked through
    // from its end, so one.exe comes first and the folder last, after its contents.
    StringList pending;
    pending.Add("C:\\Program Files\\Q");
    pending.Add("C:\\Program Files\\Q\\gone.txt");
    pending.Add("C:\\Program Files\\Q\\two.dll");
    pending.Add("C:\\Program Files\\Q\\one.exe");
    ScheduleRemovalAtReboot(ctx, pending, 5);
    // Each existing file takes two lines: it is renamed to a numbered JUNK name, and that name is
    // then deleted through NUL. The numbers keep one.exe (0) and two.dll (1) from overwriting each
    // other. gone.txt gets no lines, and paths appear in short form.
    EXPECT_EQ(testsupport::ReadFile(Root() / "fs/C/WINDOWS/wininit.ini"),
              "[rename]\r\n"
              "C:\\JUNKXXXX0.TMP=C:\\PROGRA~1\\Q\\one.exe\r\n"
              "NUL=C:\\JUNKXXXX0.TMP\r\n"
              "C:\\JUNKXXXX1.TMP=C:\\PROGRA~1\\Q\\two.dll\r\n"
              "NUL=C:\\JUNKXXXX1.TMP\r\n");
    // The folder is left to an RMDIR command, which works only on an empty folder. Its number fits
    // its place counted from the end: one.exe 0, two.dll 1, gone.txt 2, folder 3.
    EXPECT_TRUE(Has(Added(), R"("REVDIR3"="C:\WINDOWS\COMMAND.COM /C RMDIR C:\PROGRA~1\Q")"))
        << Listing(Added());
    // At the next start both files and then the folder go.
    std::string error;
    ASSERT_TRUE(winsim::RestartMachine(Root(), m_dir.path(), &error));
    EXPECT_FALSE(std::filesystem::exists(Root() / "fs/C/Program Files/Q"));
    // The files must not survive under their temporary names either.
    EXPECT_EQ(winsim::DumpMachine(Root()).find("file C:\\JUNK"), std::string::npos);
}

TEST_F(Flow, AProtectedValueIsDeletedAndItsKeyGetsItsDaclBack) {
    // The DACL grants administrators and interactive users read access only, so the value cannot
    // be deleted until the key's protection is changed.
    Seed("os "
         "winme\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n!acl=\"D:(A;;KR;;;BA)(A;;KR;;;IU)\"\n\"QuenbyA\"="
         "\"1\"\n\"B\"=\"2\"\n");
    UninstallContext ctx = Context();
    ValueList values;
    values.Add({"SOFTWARE\\K", "QuenbyA"});
    values.Add({"SOFTWARE\\K", "missing"});
    values.Add({"SOFTWARE\\Missing", "x"});
    // A missing value or key makes the result false but does not stop the rest: QuenbyA is still
    // deleted, and B, which was not listed, stays.
    EXPECT_FALSE(DeleteRegistryValues(ctx, values)) << "not every value was there";
    EXPECT_EQ(Removed(), (std::vector<std::string>{R"(value HKLM\SOFTWARE\K "QuenbyA"="1")"}));
    // Nothing new may appear in the dump, so the key has to end as it began apart from the deleted
    // value.
    EXPECT_EQ(Added(), std::vector<std::string>{});
}

} // namespace
