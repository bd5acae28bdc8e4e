#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace testsupport {

// A scratch folder of its own for one test, removed when the test ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Path of a file under tests/fixtures.
std::filesystem::path Fixture(const std::string& relative);

// Whole-file helpers; they fail the current test on an I/O error.
std::string ReadFile(const std::filesystem::path& file);
std::vector<unsigned char> ReadBytes(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& contents);
// Writes `contents` over `file` in place and puts its old modification time back: a change that only
// its bytes and its change time tell.
void RewriteKeepingTime(const std::filesystem::path& file, const std::string& contents);
// Waits until a change made now stamps `file` with a later time of change than it holds: a rewrite that
// puts its old modification time back then still shows.
void AfterLastChangeTick(const std::filesystem::path& file);

// A stat call for platform::file::SetCacheStatCallForTesting: every version of a file carries the times
// of the first look at it after ForgetFirstLook(), whatever the kernel stamped, as on a file system whose
// times tick coarsely, so that a rewrite in place keeps the file's identity. FirstLook() gives those times
// (with nanoseconds: their tick is the kernel's, not seconds).
int TimesOfTheFirstLook(int fd, struct stat* st);
void ForgetFirstLook();
timespec FirstLook();

// Runs `write` with the process's file-size limit lowered to `bytes` (SIGXFSZ ignored), so that a write
// fails halfway for every user, root included; the limit is restored afterwards.
void WithFileSizeLimit(std::size_t bytes, const std::function<void()>& write);

// Prepares `folder` as `make run` prepares run/ (scripts/demo-setup with the programs of this build,
// which sit beside the test); the script's exit status, 0 when it went through. Its output is dropped.
int DemoSetup(const std::filesystem::path& folder);

// What a user the file modes hold back saw, or why it could not look.
struct AnotherUserRun {
    std::optional<std::string> text; // what the body returned; none when it did not run or end well
    std::string skipped;             // why the body did not run; "" when it ran
    std::string failed;              // why it did not end well: it threw, its child crashed, ...
};

// Runs `body` as a user the file modes hold back: as root, in a child forked without a new program that
// became nobody (the text `body` returns comes back through a pipe); as any other user, here, as the
// modes hold this user back too. What `body` opens must lie where nobody may enter (a scratch folder
// under /tmp with its modes opened, never the build tree): when that user cannot enter one of `reach`,
// the body does not run and `skipped` says why, so that a check of a file's own mode never passes on the
// denial of a folder above it. The test then ends skipped: see KORVANE_SKIP_UNLESS_RAN. A check that
// fails in the child fails the test, at its own place and with its text. The run ends when the body
// does, and every process the body started is ended before this returns, whatever process group or
// session it made for itself (as any other user, the processes this one had before are left alone).
AnotherUserRun AsAnotherUser(const std::function<std::string()>& body,
                             const std::vector<std::filesystem::path>& reach);

// A check the helper of StartNobodyHelper() can run as another user: it reaches none of the test's
// state, only its argument.
using AnotherUserCheck = std::string (*)(const std::string& argument);

// The same for `check(argument)`, for a program whose checks start threads: as root, the child comes
// from the helper StartNobodyHelper() started, where there is one, and takes the program's environment
// of now (never by running the program afresh: nobody may not be able to reach the program or its
// libraries, a tree under a folder of mode 700).
AnotherUserRun AsAnotherUser(AnotherUserCheck check, const std::string& argument,
                             const std::vector<std::filesystem::path>& reach);

// In a test body, on what AsAnotherUser gave: the test ends skipped, with the reason, when the body
// could not run (that user cannot enter a folder of `reach`, root cannot become nobody), and fails, with
// the reason, when it did not end well. A table's row that runs as another user is a test of its own, so
// that its skip leaves the other rows run.
#define KORVANE_SKIP_UNLESS_RAN(run)                                                                         \
    do {                                                                                                     \
        if (!(run).skipped.empty()) {                                                                        \
            GTEST_SKIP() << (run).skipped;                                                                   \
        }                                                                                                    \
        ASSERT_TRUE((run).text) << "the run as another user did not end well: " << (run).failed;             \
    } while (false)

// For a program whose checks start threads: forks the helper that AsAnotherUser's children come from
// while the program still has one thread, as ThreadSanitizer allows threads only in the child of a
// process that had one (and no other thread can hold a lock the child then waits for). Call it from
// an initializer at namespace scope; true.
bool StartNobodyHelper();

// What a shell command printed (its output and its errors) and its exit status (-1: it did not exit).
struct CommandRun {
    std::string output;
    int status = -1;
};
CommandRun RunCommand(const std::string& command);

// Folder for artefacts a reviewer may look at (screenshots): build/<variant>/test-output.
std::filesystem::path OutputDir();

// A tmpfs of a set size mounted at `where` (made when missing) for this process alone, unmounted when it
// goes: a small disk for a test of room. Root only, in a mount namespace of its own (CannotMount).
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& where, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mounted_; }
    int Error() const { return error_; }

    // Puts the calling thread, and the threads it starts from now on, in a mount namespace of its own
    // with private mounts; why it cannot (not root, no namespace), or empty. A test calls it before its
    // program starts a thread that is to see the small disk.
    static std::string CannotMount();

    // Fills the file system of `file` (created) to its last page; false when it could not. A file that
    // ends inside a page still takes bytes up to that page's end.
    static bool Fill(const std::filesystem::path& file);

private:
    std::filesystem::path where_;
    bool mounted_ = false;
    int error_ = 0;
};

} // namespace testsupport
