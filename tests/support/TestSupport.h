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

// Runs `write` with the process's file-size limit lowered to `bytes` (SIGXFSZ ignored), so that a write
// fails halfway for every user, root included; the limit is restored afterwards.
void WithFileSizeLimit(std::size_t bytes, const std::function<void()>& write);

// Prepares `folder` as `make run` prepares run/ (scripts/demo-setup with the programs of this build,
// which sit beside the test); the script's exit status, 0 when it went through. Its output is dropped.
int DemoSetup(const std::filesystem::path& folder);

// In a child forked by a test that runs as root: leaves root for nobody, without root's groups, as a
// station's operator is. False when it cannot.
bool BecomeNobody();

// Runs `body` as a user the file modes hold back: as root, in a child forked without a new program that
// became nobody (the text `body` returns comes back through a pipe); as any other user, here. None
// when the child could not become nobody or did not end well. What `body` opens must lie where nobody
// may enter (a scratch folder under /tmp with its modes opened, never the build tree).
std::optional<std::string> AsAnotherUser(const std::function<std::string()>& body);

// Folder for artefacts a reviewer may look at (screenshots): build/<variant>/test-output.
std::filesystem::path OutputDir();

} // namespace testsupport
