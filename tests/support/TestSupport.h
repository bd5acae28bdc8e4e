#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
// Waits until a change made now stamps `file` with a later time of change than it holds: a rewrite that
// puts its old modification time back then still shows.
void AfterLastChangeTick(const std::filesystem::path& file);

// Runs `write` with the process's file-size limit lowered to `bytes` (SIGXFSZ ignored), so that a write
// fails halfway for every user, root included; the limit is restored afterwards.
void WithFileSizeLimit(std::size_t bytes, const std::function<void()>& write);

// Prepares `folder` as `make run` prepares run/ (scripts/demo-setup with the programs of this build,
// which sit beside the test); the script's exit status, 0 when it went through. Its output is dropped.
int DemoSetup(const std::filesystem::path& folder);

// In a child forked by a test that runs as root: leaves root for nobody, without root's groups, as a
// station's operator is. False when it cannot.
bool BecomeNobody();

struct AnotherUserRun {
    std::optional<std::string> text; // what the body returned; none when it could not run or end well
    std::string skipped;             // why the body did not run: the other user cannot reach a folder
};

// Runs `body` as a user the file modes hold back: as root, in a child forked without a new program that
// became nobody (the text `body` returns comes back through a pipe); as any other user, here. What
// `body` opens must lie where nobody may enter (a scratch folder under /tmp with its modes opened, never
// the build tree): when nobody cannot enter one of `reach`, the body does not run and `skipped` says
// why, so that a check of a file's own mode never passes on the denial of a folder above it.
AnotherUserRun AsAnotherUser(const std::function<std::string()>& body,
                             const std::vector<std::filesystem::path>& reach);

// A check that runs as nobody, in a child that ends after it: its answer is what it returns.
using NobodyCheck = int (*)(const std::string& argument);

struct NobodyRun {
    int answer = -1;     // -1 too when the child could not become nobody or did not end well
    std::string skipped; // why the check could not run as nobody; "" when it ran
};

// Runs `check(argument)` through AsAnotherUser with the program's environment of now, never by running
// the program afresh: nobody may not be able to reach the program or its libraries (a tree under a
// folder of mode 700). Skipped, with the reason, when this process is not root or when nobody cannot
// enter one of `reach` (the files it needs live there). The child comes from the helper
// StartNobodyHelper() started, where there is one.
NobodyRun RunAsNobody(NobodyCheck check, const std::string& argument,
                      const std::vector<std::filesystem::path>& reach);

// For a program whose checks start threads: forks the helper that RunAsNobody's children come from
// while the program still has one thread, as ThreadSanitizer allows threads only in the child of a
// process that had one (and no other thread can hold a lock the child then waits for). Call it from
// an initializer at namespace scope; true.
bool StartNobodyHelper();

// Folder for artefacts a reviewer may look at (screenshots): build/<variant>/test-output.
std::filesystem::path OutputDir();

} // namespace testsupport
