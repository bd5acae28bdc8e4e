// The file layer: the one open to read refuses every kind of file that is not a regular one within its
// limit, and never waits; the append open refuses the same kinds; a file's identity is trusted only
// once its last change lies further back than its times can tell.

#include "platform/file/File.h"

#include "BadFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace file = platform::file;
using testsupport::BadFile;
using testsupport::TempDir;

namespace {

constexpr std::size_t kLimit = 100;

// A regular file whose read would wait (the kernel's messages) opens, but every read of it fails at
// once with EAGAIN: the descriptor stays non-blocking for every reader of this layer.
TEST(FileLayer, AReadThatWouldWaitFailsAtOnce) {
    struct stat st {};
    if (::stat("/proc/kmsg", &st) != 0 || !S_ISREG(st.st_mode)) {
        GTEST_SKIP() << "/proc/kmsg is no regular file here";
    }
    file::ReadResult result;
    file::Fd fd = file::OpenRegularFile("/proc/kmsg", kLimit, st, result);
    if (!fd.Valid()) {
        GTEST_SKIP() << "/proc/kmsg does not open here: " << std::strerror(result.error);
    }
    // What messages are there are taken first; then the reads would wait.
    std::string data;
    EXPECT_EQ(file::ReadOpened(fd.Get(), std::numeric_limits<std::size_t>::max(), data).error, EAGAIN);
    char buffer[64];
    errno = 0;
    EXPECT_EQ(file::ReadUpTo(fd.Get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    errno = 0;
    EXPECT_EQ(file::ReadAt(fd.Get(), buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    const file::ReadResult whole =
        file::ReadRegularFile("/proc/kmsg", std::numeric_limits<std::size_t>::max(), data);
    EXPECT_EQ(whole.status, file::ReadStatus::Failed);
    EXPECT_EQ(whole.error, EAGAIN);
}

TEST(FileLayer, TheOpenToReadRefusesEveryKindOfBadFileWithoutWaiting) {
    const TempDir dir;
    testsupport::WriteFile(dir / "secret", "key");
    ::chmod((dir / "secret").c_str(), 0600);
    struct Case {
        const char* what;
        std::filesystem::path path;
        file::ReadStatus status;
        std::string message;
    };
    std::vector<Case> cases = {
        {"missing", dir / "absent", file::ReadStatus::Missing, (dir / "absent").string() + " does not exist"},
        {"device", "/dev/null", file::ReadStatus::NotAFile, "/dev/null is not a regular file"},
    };
    for (const BadFile kind :
         {BadFile::Fifo, BadFile::Folder, BadFile::DevZeroLink, BadFile::LinkLoop, BadFile::OverLimit}) {
        const std::filesystem::path path = dir / ("bad" + std::to_string(cases.size()));
        testsupport::PlaceBadFile(kind, path, kLimit);
        const file::ReadStatus status = kind == BadFile::OverLimit  ? file::ReadStatus::TooLarge
                                        : kind == BadFile::LinkLoop ? file::ReadStatus::Failed
                                                                    : file::ReadStatus::NotAFile;
        cases.push_back(
            {testsupport::Name(kind), path, status, testsupport::RefusalText(kind, path, "100 bytes")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st {};
        file::ReadResult result;
        bool valid = true;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting(
            {c.path}, [&] { valid = file::OpenRegularFile(c.path, kLimit, st, result).Valid(); }));
        EXPECT_FALSE(valid);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(file::Describe(c.path, result, kLimit), c.message);
    }
    // A regular file within the limit opens, with its status.
    struct stat st {};
    file::ReadResult result;
    const file::Fd fd = file::OpenRegularFile(dir / "secret", kLimit, st, result);
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(st.st_size, 3);
    std::string data;
    EXPECT_TRUE(file::ReadUpTo(fd.Get(), 2, data));
    EXPECT_EQ(data, "ke");
    EXPECT_TRUE(file::ReadUpTo(fd.Get(), 10, data));
    EXPECT_EQ(data, "y");
}

// What OpenRegularFile makes of `path` as the user of now: "opened", or why not.
std::string OpenedAsThisUser(const std::string& path) {
    struct stat st {};
    file::ReadResult result;
    const file::Fd fd = file::OpenRegularFile(path, kLimit, st, result);
    return fd.Valid() ? "opened" : file::Describe(path, result, kLimit);
}

// A file the user may not read, taken by one the file modes hold back (nobody where the test runs as
// root). Nobody may enter the file's folder, so that the file's own mode is what denies it.
TEST(FileLayer, TheOpenToReadRefusesAFileWithoutTheRightToReadIt) {
    const TempDir dir;
    const std::filesystem::path secret = dir / "secret";
    testsupport::WriteFile(secret, "key");
    std::filesystem::permissions(secret, std::filesystem::perms::none);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const testsupport::AnotherUserRun run =
        testsupport::AsAnotherUser(OpenedAsThisUser, secret, {dir.path()});
    KORVANE_SKIP_UNLESS_RAN(run);
    EXPECT_EQ(*run.text, secret.string() + " cannot be read (" + std::strerror(EACCES) + ")");
}

TEST(FileLayer, TheOpenToAppendTakesOnlyARegularFileAndSaysWhyNot) {
    const TempDir dir;
    testsupport::WriteFile(dir / "log", "a");
    testsupport::PlaceBadFile(BadFile::Fifo, dir / "fifo", 0);
    testsupport::PlaceBadFile(BadFile::Folder, dir / "folder", 0);
    testsupport::PlaceBadFile(BadFile::LinkLoop, dir / "loop", 0);
    struct Case {
        const char* what;
        std::filesystem::path path;
        file::Create create;
        file::ReadStatus status;
        int error;
    } cases[] = {
        {"a file", dir / "log", file::Create::No, file::ReadStatus::Ok, 0},
        {"missing", dir / "new", file::Create::No, file::ReadStatus::Missing, ENOENT},
        {"missing, created", dir / "new", file::Create::Yes, file::ReadStatus::Ok, 0},
        {"FIFO without a reader", dir / "fifo", file::Create::Yes, file::ReadStatus::NotAFile, ENXIO},
        {"folder", dir / "folder", file::Create::Yes, file::ReadStatus::NotAFile, EISDIR},
        {"device", "/dev/null", file::Create::Yes, file::ReadStatus::NotAFile, EPERM},
        {"link loop", dir / "loop", file::Create::Yes, file::ReadStatus::Failed, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st {};
        file::ReadResult result;
        bool valid = false;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({dir / "fifo"}, [&] {
            const file::Fd fd = file::OpenToAppend(c.path, c.create, st, result);
            valid = fd.Valid() && ::write(fd.Get(), "b", 1) == 1;
        }));
        EXPECT_EQ(valid, c.status == file::ReadStatus::Ok);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error);
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "log"), "ab");
    EXPECT_EQ(testsupport::ReadFile(dir / "new"), "b");
}

TEST(FileLayer, AnIdentityIsTrustedOnceItsLastChangeIsOlderThanItsTimesCanTell) {
    const std::int64_t now = file::FileIdentity::Now();
    const auto at = [](std::int64_t ns) {
        return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    };
    constexpr time_t kNone = 0;
    struct Case {
        const char* what;
        std::int64_t changedAgo;
        bool wholeSeconds;
        bool trusted;
        // How long before the look the identity kept was taken.
        std::int64_t takenAgo = 0;
        // Seconds since 1970 of a modification time of its own (the change time stays `changedAgo`).
        time_t stamped = kNone;
    } cases[] = {
        {"changed just now", 0, false, false},
        {"changed a second ago", 1'000'000'000, false, true},
        {"whole seconds, changed a second ago", 1'000'000'000, true, false},
        {"whole seconds, changed three seconds ago", 3'000'000'000, true, true},
        // What counts is the time the identity was taken, not the time it is looked at again.
        {"taken as it changed, looked at a second later", 1'000'000'000, false, false, 1'000'000'000},
        {"taken a second after it changed", 2'000'000'000, false, true, 1'000'000'000},
        {"whole seconds, taken three seconds after it changed", 4'000'000'000, true, true, 1'000'000'000},
        {"whole seconds, taken a second after it changed", 4'000'000'000, true, false, 3'000'000'000},
        // Times beyond what nanoseconds since 1970 hold ("touch -d @10000000000", kept by ext4).
        {"stamped in the year 2286", 3'000'000'000, false, false, 0, 10'000'000'000},
        {"stamped long before 1970", 3'000'000'000, false, true, 0, -10'000'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t changed = now - c.changedAgo;
        if (c.wholeSeconds) {
            changed -= changed % 1'000'000'000;
        } else if (changed % 1'000'000'000 == 0) {
            ++changed;
        }
        file::FileIdentity id;
        id.mtime = c.stamped != kNone ? timespec{c.stamped, 1} : at(changed);
        id.ctime = at(changed);
        EXPECT_EQ((file::SeenIdentity{id, now - c.takenAgo}.Holds(id)), c.trusted);
        if (c.takenAgo == 0) {
            EXPECT_EQ(id.TrustedAt(now), c.trusted);
        }
    }
    // Another version never holds, however long ago it was seen.
    file::FileIdentity seen;
    seen.size = 10;
    file::FileIdentity other = seen;
    other.size = 11;
    EXPECT_TRUE((file::SeenIdentity{seen, now}.Holds(seen)));
    EXPECT_FALSE((file::SeenIdentity{seen, now}.Holds(other)));
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    EXPECT_EQ(file::FileIdentity::Of(st), file::FileIdentity::Of(st));
    struct stat grown = st;
    grown.st_size += 1;
    EXPECT_FALSE(file::FileIdentity::Of(st) == file::FileIdentity::Of(grown));
}

} // namespace
