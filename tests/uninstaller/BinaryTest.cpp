// The built programs: QuenbyUninstall and the winsim tool from the programs' folder, as an operator
// and Windows at its next start run them.

#include "UninstallerFixture.h"

#include "platform/library/Library.h"

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Runs the built programs as child processes and judges them by three things: exit code, text on
// stderr, and what changed in the simulated machine's folder. A test first seeds Root() through
// SeedWithTool, which also keeps the dump in m_before as the state to compare with, and then
// starts programs through Program and RunProgram. Removed(), Added() and Events() then show what
// the runs did. The machine folder carries state from one process to the next, so the order of the
// runs within a test matters.
extern char** environ;

namespace {

// The code stays -1 when the program could not be started or was ended by a signal. No exit status
// can equal it, since WEXITSTATUS gives 0 to 255.
struct Ran {
    int code = -1;
    std::string err;
};

// Runs a program of the programs' folder with `args`, KORVANE_WINSIM set to `machine` (unset when
// empty) and no display, so that no window can open.
Ran RunProgram(const std::string& name, const std::vector<std::string>& args,
               const std::filesystem::path& machine, const std::filesystem::path& errFile) {
    const std::string path = (platform::Library::ProgramFolder() / name).string();
    std::vector<std::string> env;
    // Copies the parent's environment without the variables that would let a window open or point
    // the child at another machine. rfind with position 0 is a "starts with" test, so "DISPLAY="
    // does not match "WAYLAND_DISPLAY=..." and that one needs its own check.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v = *e;
        if (v.rfind("KORVANE_WINSIM=", 0) != 0 && v.rfind("DISPLAY=", 0) != 0 &&
            v.rfind("WAYLAND_DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0) {
            env.emplace_back(v);
        }
    }
    // An empty path leaves the variable out altogether instead of setting it to an empty value,
    // because the inherited one was dropped above.
    if (!machine.empty()) {
        env.push_back("KORVANE_WINSIM=" + machine.string());
    }
    // The pointers lead into the strings of env, so env must not grow or change from here until
    // the spawn. posix_spawn finds the end of both arrays by their closing null pointer.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // The first argument is the program's own path, as is the custom for argv[0]; the caller's
    // arguments follow it.
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 of the child goes to the file. O_TRUNC empties it first, so a test that runs
    // several programs reads just the last one's messages. Standard output is not redirected.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Ran ran;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        // Blocks until the child ends, with no time limit. Only after that is its stderr complete,
        // which is why the file is read further down.
        waitpid(pid, &status, 0);
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ran.err = testsupport::ReadFile(errFile);
    return ran;
}

class Binary : public UninstallerTest {
protected:
    // With withMachine false the empty path reaches RunProgram, and the child sees no
    // KORVANE_WINSIM. That suits winsim commands which get the folder as an argument.
    Ran Program(const std::string& name, const std::vector<std::string>& args, bool withMachine = true) {
        return RunProgram(name, args, withMachine ? Root() : std::filesystem::path(),
                          m_dir.path() / "stderr.txt");
    }
    // A machine seeded by the winsim tool from a seed file.
    void SeedWithTool(const std::string& seed) {
        testsupport::WriteFile(m_dir.path() / "machine.seed", seed);
        const Ran ran =
            Program("winsim", {"seed", (m_dir.path() / "machine.seed").string(), Root().string()}, false);
        // ASSERT_EQ returns from the function it stands in, so this helper has to return void. The
        // tool's stderr is added to the failure message.
        ASSERT_EQ(ran.code, 0) << ran.err;
        // Taken after the seeding, so what the seed itself wrote does not count as a change made
        // by the program under test.
        m_before = winsim::DumpMachine(Root());
    }
};

TEST_F(Binary, WithoutAMachineItSaysWhereToPointIt) {
    // The message is expected although -quiet is given: the switch does not silence this refusal.
    const Ran ran = Program("QuenbyUninstall", {"-quiet"}, false);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err,
              "QuenbyUninstall acts only on a simulated Windows machine: set KORVANE_WINSIM to its folder\n");
}

TEST_F(Binary, BeforeRebootingThenTheRestartRunsItThenASecondRestartClearsWhatWasLeft) {
    // The prompt of the first run is answered No; at the restart the dialog gets Uninstall and the
    // restart prompt Yes.
    SeedWithTool(std::string(kWin7Package) + "answers No Uninstall Yes\n");
    const Ran first = Program("QuenbyUninstall", {"-before_rebooting", "-quiet"});
    EXPECT_EQ(first.code, 0) << first.err;
    // The answers are a queue kept in the machine: the prompt took "No" from the front, leaving
    // "Uninstall Yes" for the restart. Nothing else may be gone, so the first run has not touched
    // the driver yet.
    EXPECT_EQ(Removed(), (std::vector<std::string>{"machine [operator] Answers=No Uninstall Yes"}));
    EXPECT_EQ(
        Added(),
        (std::vector<std::string>{
            "machine [operator] Answers=Uninstall Yes",
            R"(value HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce "QuenbyUninstall.exe"=""C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe" -ignore_before_reboot_cmd")",
            "event prompt The computer must be restarted to finish. Restart now? -> No",
            "event exit code 0"}))
        << Listing(Added());

    const Ran restart = Program("winsim", {"restart", Root().string()});
    EXPECT_EQ(restart.code, 0) << restart.err;
    const std::vector<std::string> events = Events();
    // The event log goes on from run to run, so the list begins with the two events of the first
    // run. The information box gets OK without using up an answer: of "Uninstall Yes", the dialog
    // takes the first and the restart prompt the second. The 2 that ends the run is the code for a
    // restart being needed.
    const std::vector<std::string> expected = {
        "prompt The computer must be restarted to finish. Restart now? -> No",
        "exit code 0",
        "restart",
        "restart: RunOnce QuenbyUninstall.exe runs QuenbyUninstall -ignore_before_reboot_cmd",
        "dialog 102 \"Uninstall Driver\" Ready to uninstall ORLAVI Mobile USB Download Driver Software",
        "SetupUninstallOEMInf oem5.inf",
        "dialog 102 ended with 0",
        "box information OK \"Uninstall Driver\" ORLAVI Mobile USB Download Driver Software was removed "
        "successfully "
        "-> OK",
        "prompt The computer must be restarted to finish. Restart now? -> Yes",
        "ExitWindowsEx EWX_REBOOT",
        "exit code 2",
        "restart: RunOnce QuenbyUninstall.exe ended with 2",
    };
    EXPECT_EQ(events, expected) << Listing(events);
    EXPECT_TRUE(Has(Removed(), R"(key HKLM\SOFTWARE\Vantrell\{3F746AED-1429-4022-8297-CA603257A532})"));
    EXPECT_TRUE(Has(Removed(), "device USB\\VID_3A9B&PID_2B0A"));
    // The RunOnce value was added by the first run and must be gone after one restart, or the
    // program would be started again at the next.
    EXPECT_FALSE(Has(Added(), "RunOnce \"QuenbyUninstall.exe\""));
    EXPECT_TRUE(Has(Added(), "PendingFileRenameOperations"));
    EXPECT_TRUE(Has(Added(), "machine [power] Restart=EWX_REBOOT"));
    EXPECT_FALSE(Has(Removed(),
                     R"(file C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe)"))
        << "the program runs: it goes at the next start";

    const Ran second = Program("winsim", {"restart", Root().string()});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_FALSE(Has(Added(), "PendingFileRenameOperations"));
    EXPECT_FALSE(Has(Added(), "machine [power]"));
    EXPECT_TRUE(Has(Removed(), R"(dir C:\Program Files\ORLAVI)")) << "the package's folders are gone";
    const std::vector<std::string> removed = Removed();
    // Compares whole lines, where Has also accepts a part of a line: "dir C:\Program Files" would
    // be found in the ORLAVI folder's line, which is rightly among the removed ones.
    EXPECT_EQ(std::count(removed.begin(), removed.end(), R"(dir C:\Program Files)"), 0);
    const std::vector<std::string> all = Events();
    // Guards the iterator arithmetic below, since end() - 4 needs at least four events.
    ASSERT_GE(all.size(), 4u);
    const std::vector<std::string> last(all.end() - 4, all.end());
    // The order is file, its folder, then the parent folder, because a folder can be removed only
    // once it is empty.
    EXPECT_EQ(
        last,
        (std::vector<std::string>{
            "restart",
            R"(restart: pending deleted C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver\QuenbyUninstall.exe)",
            R"(restart: pending deleted C:\Program Files\ORLAVI\ORLAVI Mobile USB Download Driver)",
            R"(restart: pending deleted C:\Program Files\ORLAVI)"}))
        << Listing(Events());
}

TEST_F(Binary, AnUnquotedCommandIsNotTakenForTheProgram) {
    // How the command used to be written: Windows would look for "C:\Program" first.
    SeedWithTool(std::string(kWin7Package) +
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n"
                 "\"QuenbyUninstall.exe\"=\"C:\\\\Program Files\\\\ORLAVI\\\\ORLAVI Mobile USB Download "
                 "Driver\\\\QuenbyUninstall.exe -ignore_before_reboot_cmd\"\n");
    // The restart itself still succeeds; the command that was not run shows up only as an event.
    // The backslashes in the seed are doubled twice, once for C++ and once for the registry text.
    EXPECT_EQ(Program("winsim", {"restart", Root().string()}).code, 0);
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            "restart",
                            "restart: RunOnce QuenbyUninstall.exe not run: C:\\Program Files\\ORLAVI\\ORLAVI "
                            "Mobile USB Download Driver\\QuenbyUninstall.exe -ignore_before_reboot_cmd"}));
}

TEST_F(Binary, WithoutADisplayOrAnswersEveryQuestionIsAnsweredCancel) {
    SeedWithTool(std::string(kWin7Package) + kInstallerKeyRemoval);
    // The seed gives no answers and RunProgram removes the display variables, so neither source
    // can reply. The Cancel is checked both on stderr and in the machine's event log, and it ends
    // the run with 3.
    const Ran ran = Program("QuenbyUninstall", {});
    EXPECT_EQ(ran.code, 3);
    EXPECT_NE(ran.err.find("no window can be shown; answered Cancel: Uninstall Driver: A version of driver"),
              std::string::npos)
        << ran.err;
    EXPECT_TRUE(Has(Events(), "-> Cancel"));
}

TEST_F(Binary, TheToolSaysWhatItCannotDo) {
    testsupport::WriteFile(m_dir.path() / "bad.seed", "os win7-x64\nnonsense\n");
    Ran ran = Program("winsim", {"seed", (m_dir.path() / "bad.seed").string(), Root().string()}, false);
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.err.find("line 2: unknown statement nonsense"), std::string::npos) << ran.err;
    ran = Program("winsim", {"seed", m_dir.path().string(), Root().string()}, false);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "winsim: " + m_dir.path().string() + " is not a regular file\n");
    ran = Program("winsim", {"dump", (m_dir.path() / "none").string()}, false);
    EXPECT_EQ(ran.code, 1);
    ran = Program("winsim", {"frobnicate"}, false);
    EXPECT_EQ(ran.code, 2);
}

TEST_F(Binary, NoProgramStartsOnAMachineWhoseHiveDoesNotReadAndTheHiveStaysAsItWas) {
    SeedWithTool(kWin7Package);
    const std::filesystem::path hive = Root() / "registry" / "HKLM.reg";
    // The added value has a single hex digit where a byte needs two, which makes the last line of
    // the hive the bad one.
    const std::string text =
        testsupport::ReadFile(hive) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Late]\r\n\"x\"=hex:1\r\n";
    testsupport::WriteFile(hive, text);
    const std::string line = std::to_string(std::count(text.begin(), text.end(), '\n'));
    const std::string refusal = hive.string() + ": line " + line +
                                ": hex data is bytes of two hexadecimal digits separated by commas; the hive "
                                "is not read";
    Ran ran = Program("QuenbyUninstall", {"-quiet"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err,
              "QuenbyUninstall: the machine in " + Root().string() + " cannot be used: " + refusal + "\n");
    ran = Program("winsim", {"restart", Root().string()}, false);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "winsim: " + refusal + "\n");
    ran = Program("winsim", {"dump", Root().string()}, false);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "winsim: " + refusal + "\n");
    // Compares the full text, so neither a dropped bad line nor a rewritten hive would pass.
    EXPECT_EQ(testsupport::ReadFile(hive), text);
}

} // namespace
