// The road of the checks that run as another user: AsAnotherUser, and the script that shows such a
// case skipped where that user cannot enter the scratch folder and run where it can.

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/capability.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::AnotherUserRun;
using testsupport::AsAnotherUser;
using testsupport::TempDir;

// A scratch folder the other user may enter.
void OpenToOthers(const TempDir& dir) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
}

// The bytes a pipe gives, or "" when nothing is waiting (O_NONBLOCK).
std::string Waiting(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(AnotherUser, WhatTheCheckReturnsComesBackWholePastAPipesHold) {
    const TempDir dir;
    OpenToOthers(dir);
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    const AnotherUserRun run = AsAnotherUser([&] { return big; }, {dir.path()});
    KORVANE_SKIP_UNLESS_RAN(run);
    EXPECT_TRUE(*run.text == big);
}

// A check that throws ends the run there, as one that did not end well: a child as nobody never goes on
// into the test runner, whose next tests it would run as that user.
TEST(AnotherUser, ACheckThatThrowsEndsTheRunAsAFailure) {
    const TempDir dir;
    OpenToOthers(dir);
    int seen[2];
    ASSERT_EQ(::pipe2(seen, O_NONBLOCK | O_CLOEXEC), 0);
    const pid_t self = ::getpid();
    AnotherUserRun run;
    bool threwHere = false;
    try {
        run =
            AsAnotherUser([]() -> std::string { throw std::runtime_error("no such record"); }, {dir.path()});
    } catch (const std::runtime_error&) {
        if (::getpid() != self) {
            // The child came back: say so, and end it.
            (void)!::write(seen[1], "child", 5);
            ::_exit(0);
        }
        threwHere = true;
    }
    ::close(seen[1]);
    EXPECT_EQ(Waiting(seen[0]), "") << "the child came back into the test";
    ::close(seen[0]);
    EXPECT_FALSE(threwHere);
    if (!run.skipped.empty()) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_FALSE(run.text);
    EXPECT_EQ(run.failed, "the check threw: no such record");
}

// Checks that fail as another user and go on: the text they give back is the line of the failure.
std::string FailsACheck(const std::string& seen) {
    const int line = __LINE__ + 1;
    EXPECT_EQ(seen, "what nobody may see") << "as another user";
    return std::to_string(line);
}

std::string FailsAnAssertion(const std::string& seen) {
    int line = 0;
    [&] {
        line = __LINE__ + 1;
        ASSERT_EQ(seen, "what nobody may see") << "as another user";
    }();
    return std::to_string(line);
}

// The check above runs through the helper too, as in a program whose checks start threads.
[[maybe_unused]] const bool kNobodyHelper = testsupport::StartNobodyHelper();

// A check that fails in the run fails the test, at its own place and with its text, on either road: as
// root its record would otherwise end with the child.
TEST(AnotherUser, ACheckThatFailsInTheRunFailsTheTestWithItsText) {
    const struct {
        const char* what;
        std::function<AnotherUserRun()> run;
        bool fatal;
    } cases[] = {
        {"an EXPECT in a body", [] { return AsAnotherUser([] { return FailsACheck("seen"); }, {}); }, false},
        {"an ASSERT in a body", [] { return AsAnotherUser([] { return FailsAnAssertion("seen"); }, {}); },
         true},
        {"an EXPECT in a check of the helper", [] { return AsAnotherUser(FailsACheck, "seen", {}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TestPartResultArray reported;
        AnotherUserRun run;
        {
            const testing::ScopedFakeTestPartResultReporter intercept(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
            run = c.run();
        }
        if (!run.skipped.empty()) {
            GTEST_SKIP() << run.skipped;
        }
        ASSERT_TRUE(run.text) << "the check goes on after its failure: " << run.failed;
        ASSERT_EQ(reported.size(), 1);
        const testing::TestPartResult& failure = reported.GetTestPartResult(0);
        EXPECT_EQ(failure.fatally_failed(), c.fatal);
        EXPECT_STREQ(failure.file_name(), __FILE__);
        EXPECT_EQ(std::to_string(failure.line_number()), *run.text);
        EXPECT_THAT(failure.message(), HasSubstr("what nobody may see"));
        EXPECT_THAT(failure.message(), HasSubstr("as another user"));
    }
}

// Whether the process `pid` ends within `bound` (one that is gone already has).
bool EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
    ::close(fd);
    return ended;
}

// Starts a process out of the caller's group and session whose parent is gone before this returns, as
// a daemon starts, and notes its number in `note`.
void StartDaemon(const std::filesystem::path& note) {
    const pid_t starter = ::fork();
    if (starter == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            for (;;) {
                ::pause();
            }
        }
        testsupport::WriteFile(note, std::to_string(daemon));
        ::_exit(0);
    }
    ::waitpid(starter, nullptr, 0);
}

// A body that leaves processes running (a program it started, a copy of itself holding every descriptor
// of the child, a daemon in a session of its own whose parent is gone) ends the run when it ends, and
// what it left ends with it, as root and as any other user: nothing holds the test or outlives it.
TEST(AnotherUser, TheRunEndsWithItsBodyAndWhatItLeftRunningEndsWithIt) {
    const TempDir dir;
    // Nobody notes there what it left.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const std::filesystem::path notes[] = {dir / "program", dir / "copy", dir / "daemon"};
    const auto body = [&] {
        const std::string start =
            "sleep 1000 </dev/null >/dev/null 2>&1 & echo $! >'" + notes[0].string() + "'";
        if (std::system(start.c_str()) != 0) {
            return std::string("the program did not start");
        }
        const pid_t copy = ::fork();
        if (copy == 0) {
            for (;;) {
                ::pause();
            }
        }
        testsupport::WriteFile(notes[1], std::to_string(copy));
        StartDaemon(notes[2]);
        return std::string("left them");
    };
    auto ran = std::async(std::launch::async, [&] { return AsAnotherUser(body, {dir.path()}); });
    const bool ended = ran.wait_for(60s) == std::future_status::ready;
    std::vector<pid_t> left;
    for (const std::filesystem::path& note : notes) {
        if (std::filesystem::exists(note)) {
            left.push_back(static_cast<pid_t>(std::stol(testsupport::ReadFile(note))));
        }
    }
    const auto endLeft = [&] {
        for (const pid_t pid : left) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0); // the copy is this process's own where the body ran here
        }
    };
    if (!ended) {
        endLeft();
        ADD_FAILURE() << "the run waited for what its body left running";
    }
    const AnotherUserRun run = ran.get();
    if (!run.skipped.empty()) {
        GTEST_SKIP() << run.skipped;
    }
    ASSERT_EQ(run.text, "left them") << run.failed;
    ASSERT_EQ(left.size(), 3u);
    for (const pid_t pid : left) {
        if (!EndsWithin(pid, 10s)) {
            ADD_FAILURE() << pid << " was left running";
            ::kill(pid, SIGKILL);
        }
    }
}

// A body that crashes after it started a daemon fails the run, and the daemon ends all the same.
TEST(AnotherUser, ABodyThatCrashesLeavesNothingRunning) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root runs the checks in a child: this user's would crash the test";
    }
    const TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const std::filesystem::path note = dir / "daemon";
    const AnotherUserRun run = AsAnotherUser(
        [&]() -> std::string {
            StartDaemon(note);
            ::kill(::getpid(), SIGKILL);
            return "went on";
        },
        {dir.path()});
    if (!run.skipped.empty()) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_FALSE(run.text);
    EXPECT_EQ(run.failed,
              std::string("the child as nobody ended by signal 9 (") + ::strsignal(SIGKILL) + ")");
    ASSERT_TRUE(std::filesystem::exists(note));
    const auto daemon = static_cast<pid_t>(std::stol(testsupport::ReadFile(note)));
    if (!EndsWithin(daemon, 10s)) {
        ADD_FAILURE() << daemon << " was left running";
        ::kill(daemon, SIGKILL);
    }
}

// Drops the rights to change the user and the groups from this process (a container that took them from
// root); false when it cannot.
bool DropSetUidAndSetGid() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const int capability : {CAP_SETUID, CAP_SETGID}) {
        const unsigned bit = 1u << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
        data[capability / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A root that may not change its user cannot run the check: the case ends skipped, saying why, never
// failed with a run that "did not end well".
TEST(AnotherUser, ARootThatCannotBecomeNobodySkipsWithTheReason) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root becomes nobody: this user runs the checks as itself";
    }
    const TempDir dir;
    OpenToOthers(dir);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The test's own child, without the rights: it says what the run gave and ends.
        ::close(ends[0]);
        std::string told = "the rights could not be dropped";
        try {
            if (DropSetUidAndSetGid()) {
                const AnotherUserRun run = AsAnotherUser([] { return std::string("ran"); }, {dir.path()});
                told = "skipped: " + run.skipped + "; text: " + run.text.value_or("none");
            }
        } catch (...) {
        }
        (void)!::write(ends[1], told.data(), told.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string told;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            told.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(told, std::string("skipped: root cannot become nobody here (setgroups: ") +
                        std::strerror(EPERM) + "); text: none");
}

// ---- The script other-user-cases, over a stand-in test program.

// One case's lines as GoogleTest writes them, ending in `state` ("OK", "SKIPPED", "FAILED"; "" when
// the case never ends), with `lines` inside.
std::string CaseLines(const std::string& state, const std::string& lines) {
    std::string text = "[ RUN      ] Files.Secret\n" + lines;
    if (state == "OK") {
        text += "[       OK ] Files.Secret (0 ms)\n";
    } else if (state == "SKIPPED") {
        text += "[  SKIPPED ] Files.Secret (0 ms)\n";
    } else if (state == "FAILED") {
        text += "[  FAILED  ] Files.Secret (0 ms)\n";
    }
    return text;
}

const std::string kWhy = "Skipped\nnobody cannot enter /tmp/x: a folder above it is closed to other users\n";

struct Stand {
    std::string closed; // what it writes where TMPDIR is the closed folder
    std::string open;   // and where it is the open one
    int status = 0;     // its exit status in both
};

// A stand-in test program at `path` (a name with a blank): writes the text of its TMPDIR's kind,
// notes the TMPDIR it was given in `seen`, and ends with `status`.
void WriteStand(const std::filesystem::path& path, const std::filesystem::path& seen, const Stand& stand) {
    const std::filesystem::path closed = path.string() + ".closed";
    const std::filesystem::path open = path.string() + ".open";
    testsupport::WriteFile(closed, stand.closed);
    testsupport::WriteFile(open, stand.open);
    testsupport::WriteFile(path, "#!/bin/sh\n"
                                 "printf '%s\\n' \"$TMPDIR\" >>'" +
                                     seen.string() +
                                     "'\n"
                                     "case $TMPDIR in\n"
                                     "*/korvane-closed-*) cat '" +
                                     closed.string() + "' ;;\n*) cat '" + open.string() +
                                     "' ;;\n"
                                     "esac\n"
                                     "exit " +
                                     std::to_string(stand.status) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

testsupport::CommandRun RunScript(const std::vector<std::string>& arguments) {
    std::string command = "'" KORVANE_OTHER_USER_CASES "'";
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    return testsupport::RunCommand(command);
}

// The folders the stand-in was given, one a line.
std::vector<std::string> Seen(const std::filesystem::path& seen) {
    std::vector<std::string> folders;
    std::istringstream lines(testsupport::ReadFile(seen));
    for (std::string line; std::getline(lines, line);) {
        folders.push_back(line);
    }
    return folders;
}

TEST(OtherUserCases, PassesOnlyCasesSkippedWhereTheFolderIsClosedAndRunWhereItIsOpen) {
    const bool root = ::geteuid() == 0;
    // Where the closed folder is this user's own, the case runs there too.
    const std::string closedRan = root ? CaseLines("SKIPPED", kWhy) : CaseLines("OK", "");
    const std::string ran = CaseLines("OK", "");
    const struct {
        const char* what;
        Stand stand;
        int status;
        std::string says; // a line of the script's output
    } cases[] = {
        {"as it should, with backslashes in its output",
         {closedRan, CaseLines("OK", "C:\\config\\new\n")},
         0,
         "C:\\config\\new"},
        {"ended as it should not where closed",
         {root ? ran : CaseLines("SKIPPED", kWhy), ran},
         1,
         root ? "Files.Secret ended OK, not SKIPPED" : "Files.Secret ended SKIPPED, not OK"},
        {"skipped without a reason",
         {root ? CaseLines("SKIPPED", "Skipped\n") : closedRan, ran},
         1,
         root ? "Files.Secret was skipped without saying who cannot enter what" : ""},
        {"skipped where open",
         {closedRan, CaseLines("SKIPPED", kWhy)},
         1,
         "Files.Secret ended SKIPPED, not OK"},
        {"a case failed", {CaseLines("FAILED", ""), ran, 1}, 1, "the program ended with 1"},
        {"no case matches",
         {"[==========] 0 tests from 0 test suites ran.\n", ran},
         1,
         "no case matches Files.*"},
        {"a case never ended", {CaseLines("", "cut short\n"), ran}, 1, "Files.Secret never ended"},
        {"a case never ended before the next began",
         {CaseLines("", "cut short\n") + closedRan, ran},
         1,
         "Files.Secret never ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.says.empty()) {
            continue; // a row for root only
        }
        const TempDir dir;
        const std::filesystem::path program = dir / "a test program";
        WriteStand(program, dir / "seen", c.stand);
        const testsupport::CommandRun script = RunScript({"Files.*", program.string(), "--its-own"});
        EXPECT_EQ(script.status, c.status) << script.output;
        EXPECT_THAT(script.output, HasSubstr(c.says));
        for (const std::string& folder : Seen(dir / "seen")) {
            EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " left behind";
        }
    }
}

// Interrupted (the terminal's ^C, a ctest run stopped), the script still takes its folders away.
TEST(OtherUserCases, AnInterruptedRunLeavesNoFolderBehind) {
    const TempDir dir;
    const std::filesystem::path program = dir / "a test program";
    const std::filesystem::path ready = dir / "ready";
    testsupport::WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$TMPDIR\" >'" + (dir / "seen").string() +
                                        "'\n: >'" + ready.string() + "'\nexec sleep 300\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::execl(KORVANE_OTHER_USER_CASES, KORVANE_OTHER_USER_CASES, "Files.*", program.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);
    while (!std::filesystem::exists(ready)) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the script ended before its program started";
        ::usleep(10000);
    }
    ASSERT_EQ(::kill(-child, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> seen = Seen(dir / "seen");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(seen[0])) << seen[0] << " left behind";
}

} // namespace
