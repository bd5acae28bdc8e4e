// A loader file rewritten in place while the build reads it for the program's table: the table holds
// one whole version of it, or the build stops and names the file. The rewrites come between two pieces
// of the read (the file layer's read call), so that each case happens on every run.

#include "app_gui/loaders/LoaderFolder.h"
#include "platform/file/File.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace file = platform::file;
using testsupport::TempDir;

namespace {

// More than one piece of the file layer's read (64 KiB).
constexpr std::size_t kPiece = 65536;

std::filesystem::path g_loader;
// What is done to the file after each read call of the build, in turn; `g_always` after every one.
std::vector<std::function<void()>> g_steps;
std::size_t g_step = 0;
std::function<void()> g_always;

ssize_t ReadThenRewrite(int fd, void* buffer, std::size_t size) {
    const ssize_t n = ::read(fd, buffer, size);
    if (g_step < g_steps.size()) {
        g_steps[g_step++]();
    }
    if (g_always) {
        g_always();
    }
    return n;
}

// In place, as a copy over the file writes it: the same inode, truncated, then written.
void Overwrite(const std::string& bytes) {
    std::ofstream(g_loader, std::ios::binary | std::ios::trunc) << bytes;
}
void Append(const std::string& bytes) {
    std::ofstream(g_loader, std::ios::binary | std::ios::app) << bytes;
}

class LoaderRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        g_loader = dir / "161.bin";
        g_steps.clear();
        g_step = 0;
        g_always = nullptr;
        file::SetReadCallForTesting(ReadThenRewrite);
    }
    void TearDown() override {
        file::SetReadCallForTesting(nullptr);
        file::SetCacheStatCallForTesting(nullptr);
        g_always = nullptr;
    }
    bool Read(std::string& error) {
        loaders.clear();
        return ReadLoaderFolder(dir.path().string(), LoaderFolderUse::Table, loaders, error);
    }

    TempDir dir;
    std::vector<LoaderFile> loaders;
};

TEST_F(LoaderRewrite, TheTableHoldsOneWholeVersionOfAFileRewrittenWhileItIsRead) {
    const std::string oldBytes(3 * kPiece, 'A');
    const std::string newBytes(3 * kPiece, 'B');
    struct Case {
        const char* what;
        std::vector<std::function<void()>> steps;
        bool frozenTimes; // the file's times do not move within the read
    };
    const std::vector<Case> cases = {
        {"rewritten whole at the same size", {[&] { Overwrite(newBytes); }}, false},
        {"the same within the tick of the file's times", {[&] { Overwrite(newBytes); }}, true},
        // The copy's first piece is all the file holds when the read reaches it: read so, the table would
        // hold a length the file only passed through.
        {"a copy over it halfway",
         {[&] { Overwrite(newBytes.substr(0, kPiece)); }, [&] { Append(newBytes.substr(kPiece)); }},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::WriteFile(g_loader, oldBytes);
        g_steps = c.steps;
        g_step = 0;
        testsupport::ForgetFirstLook();
        file::SetCacheStatCallForTesting(c.frozenTimes ? testsupport::TimesOfTheFirstLook : nullptr);
        std::string error;
        ASSERT_TRUE(Read(error)) << error;
        file::SetCacheStatCallForTesting(nullptr);
        ASSERT_EQ(g_step, c.steps.size()) << "the rewrite did not come within the read";
        ASSERT_EQ(loaders.size(), 1u);
        const std::string& bytes = loaders[0].bytes;
        EXPECT_TRUE(bytes == oldBytes || bytes == newBytes)
            << bytes.size() << " bytes, " << std::count(bytes.begin(), bytes.end(), 'A')
            << " of the old version";
    }
}

TEST_F(LoaderRewrite, AFileThatChangesUnderEveryReadStopsTheBuildNamingIt) {
    testsupport::WriteFile(g_loader, std::string(3 * kPiece, 'A'));
    testsupport::WriteFile(dir / "224.bin", "steady");
    bool flip = false;
    g_always = [&] {
        flip = !flip;
        Overwrite(std::string(3 * kPiece, flip ? 'B' : 'A'));
    };
    std::string error;
    EXPECT_FALSE(Read(error));
    EXPECT_NE(error.find("161.bin: changed each time it was read"), std::string::npos) << error;
    EXPECT_EQ(error.find("224.bin"), std::string::npos) << error;
}

// Copied from a machine whose clock runs ahead: no write of now leaves those times, so the file's read is
// one version.
TEST_F(LoaderRewrite, AFileWithTimesAheadOfTheClockIsTakenAtOnce) {
    testsupport::WriteFile(g_loader, "loader");
    const timespec ahead[2] = {{4102444800, 0}, {4102444800, 0}}; // 2100-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, g_loader.c_str(), ahead, 0), 0);
    std::string error;
    ASSERT_TRUE(Read(error)) << error;
    ASSERT_EQ(loaders.size(), 1u);
    EXPECT_EQ(loaders[0].bytes, "loader");
}

} // namespace
