// The private copy a run holds of a file: what it holds whatever becomes of the file's name, where it
// lies, and why a folder takes none.

#include "platform/file/HeldCopy.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::file::CopyMade;
using platform::file::Fd;
using platform::file::HoldCopy;
using platform::file::HoldFailure;

std::string ReadAll(int fd) {
    std::string data;
    std::vector<char> piece(1 << 16);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << std::strerror(errno);
            return data;
        }
        data.append(piece.data(), static_cast<std::size_t>(n));
        at += n;
    }
}

std::size_t EntriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Whatever is done to the file's name after the hold, the copy holds what the file held then, has no
// name, cannot be written through, and leaves nothing behind once closed.
TEST(HeldCopy, HoldsTheFileAsItWasWhateverBecomesOfItsName) {
    testsupport::TempDir dir;
    const fs::path file = dir / "image.bin";
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    }
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"unchanged", [] {}},
        {"rewritten in place", [&] { testsupport::WriteFile(file, std::string(bytes.size(), 'n')); }},
        {"truncated", [&] { fs::resize_file(file, 5); }},
        {"grown", [&] { testsupport::WriteFile(file, bytes + "more"); }},
        {"renamed over",
         [&] {
             testsupport::WriteFile(dir / "new.bin", "new");
             fs::rename(dir / "new.bin", file);
         }},
        {"removed", [&] { fs::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::WriteFile(file, bytes);
        const std::size_t entries = EntriesIn(dir.path());
        CopyMade made;
        {
            const Fd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(source.Valid());
            const std::vector<fs::path> folders{dir.path()};
            made = HoldCopy(source.Get(), folders);
        }
        Fd held = std::move(made.copy);
        ASSERT_TRUE(held.Valid());
        EXPECT_THAT(made.failures, testing::IsEmpty());
        EXPECT_EQ(made.readError, 0);
        EXPECT_EQ(made.size, bytes.size());
        c.change();
        EXPECT_TRUE(ReadAll(held.Get()) == bytes);
        struct stat st {};
        ASSERT_EQ(::fstat(held.Get(), &st), 0);
        EXPECT_EQ(st.st_nlink, 0u) << "the copy has no name";
        EXPECT_EQ(st.st_mode & 0777, 0400u);
        EXPECT_LT(::pwrite(held.Get(), "x", 1, 0), 0) << "written through";
        held = Fd();
        fs::remove(file);
        EXPECT_EQ(EntriesIn(dir.path()), entries - 1) << "something is left in the folder";
    }
}

// A folder that takes no copy is passed for the next, and each one's failure is told when none takes it.
TEST(HeldCopy, AFolderThatTakesNoCopyIsPassedForTheNext) {
    testsupport::TempDir dir;
    const fs::path file = dir / "image.bin";
    testsupport::WriteFile(file, "image");
    testsupport::WriteFile(dir / "plain", "not a folder");
    const Fd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source.Valid());
    const std::vector<fs::path> none{dir / "missing", dir / "plain"};
    CopyMade made = HoldCopy(source.Get(), none);
    const std::vector<HoldFailure>& failures = made.failures;
    EXPECT_FALSE(made.copy.Valid());
    EXPECT_EQ(made.readError, 0);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].folder, dir / "missing");
    EXPECT_EQ(failures[0].error, ENOENT);
    EXPECT_EQ(failures[1].folder, dir / "plain");
    EXPECT_EQ(failures[1].error, ENOTDIR);
    EXPECT_FALSE(failures[0].noUnnamedFiles);
    EXPECT_FALSE(failures[1].noUnnamedFiles);

    // /proc takes no unnamed file, as vfat or exfat do not: no room or right given there changes that.
    // (Another user may be refused the folder before its file system is asked.)
    const int probe = ::open("/proc", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int probeError = errno;
    if (probe >= 0) {
        ::close(probe);
    }
    if (probe < 0 && probeError == EOPNOTSUPP) {
        const std::vector<fs::path> proc{"/proc"};
        const CopyMade inProc = HoldCopy(source.Get(), proc);
        EXPECT_FALSE(inProc.copy.Valid());
        ASSERT_EQ(inProc.failures.size(), 1u);
        EXPECT_EQ(inProc.failures[0].error, EOPNOTSUPP);
        EXPECT_TRUE(inProc.failures[0].noUnnamedFiles);
    }

    const std::vector<fs::path> last{dir / "missing", dir / "plain", dir.path()};
    const CopyMade held = HoldCopy(source.Get(), last);
    ASSERT_TRUE(held.copy.Valid());
    EXPECT_THAT(held.failures, testing::IsEmpty()) << "a copy was held";
    EXPECT_EQ(ReadAll(held.copy.Get()), "image");
}

// Past the process's file-size limit the copy fails with EFBIG in every folder (the program ignores
// SIGXFSZ); a copy within it is held.
TEST(HeldCopy, PastTheFileSizeLimitEachFolderSaysSo) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "work");
    const fs::path file = dir / "image.bin";
    testsupport::WriteFile(file, std::string(64 * 1024, 'i'));
    const Fd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source.Valid());
    rlimit kept{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
    void (*signal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<fs::path> folders{dir.path(), dir / "work"};
    for (const rlim_t limit : {rlim_t{16 * 1024}, rlim_t{64 * 1024}}) {
        SCOPED_TRACE(limit);
        rlimit lower = kept;
        lower.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
        const CopyMade made = HoldCopy(source.Get(), folders);
        ::setrlimit(RLIMIT_FSIZE, &kept);
        EXPECT_EQ(made.readError, 0);
        if (limit < 64 * 1024) {
            EXPECT_FALSE(made.copy.Valid());
            ASSERT_EQ(made.failures.size(), 2u);
            EXPECT_EQ(made.failures[0].error, EFBIG);
            EXPECT_EQ(made.failures[1].error, EFBIG);
        } else {
            ASSERT_TRUE(made.copy.Valid());
            EXPECT_EQ(ReadAll(made.copy.Get()), std::string(64 * 1024, 'i'));
        }
    }
    std::signal(SIGXFSZ, signal);
}

// A file that cannot be read is no folder's fault: its error alone is told. One whose size says 0 (as in
// /proc) is held as far as its reads go.
TEST(HeldCopy, TheSourceIsReadToItsEndAndItsReadErrorIsItsOwn) {
    testsupport::TempDir dir;
    const std::vector<fs::path> folders{dir.path(), dir.path()};
    {
        const Fd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(mem.Valid());
        const CopyMade made = HoldCopy(mem.Get(), folders);
        EXPECT_FALSE(made.copy.Valid());
        EXPECT_EQ(made.readError, EIO);
        EXPECT_THAT(made.failures, testing::IsEmpty());
    }
    const Fd version(::open("/proc/version", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(version.Valid());
    const CopyMade held = HoldCopy(version.Get(), folders);
    ASSERT_TRUE(held.copy.Valid());
    EXPECT_EQ(ReadAll(held.copy.Get()), testsupport::ReadFile("/proc/version"));
    EXPECT_EQ(held.size, testsupport::ReadFile("/proc/version").size());
    EXPECT_FALSE(ReadAll(held.copy.Get()).empty());
}

// The copy is as long as what the file gave, never the room it took first: a file cut while it is
// copied (here once 32 MiB were) holds what was read, whatever size it stated.
TEST(HeldCopy, TheCopyIsAsLongAsWhatTheFileGave) {
    testsupport::TempDir dir;
    const fs::path file = dir / "image.bin";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    std::string bytes(64 * kMiB, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    }
    testsupport::WriteFile(file, bytes);
    const Fd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source.Valid());
    const std::vector<fs::path> folders{dir.path()};
    std::uint64_t cutAt = 0;
    platform::file::CopyAsk ask;
    ask.progress = [&](std::uint64_t covered) {
        if (cutAt == 0 && covered > 0) {
            cutAt = covered;
            fs::resize_file(file, kMiB);
        }
        return true;
    };
    const CopyMade made = HoldCopy(source.Get(), folders, ask);
    ASSERT_TRUE(made.copy.Valid());
    ASSERT_EQ(cutAt, 32 * kMiB);
    EXPECT_EQ(made.size, cutAt);
    struct stat st {};
    ASSERT_EQ(::fstat(made.copy.Get(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), cutAt) << "padded past what the file gave";
    EXPECT_TRUE(ReadAll(made.copy.Get()) == bytes.substr(0, cutAt));
}

} // namespace
