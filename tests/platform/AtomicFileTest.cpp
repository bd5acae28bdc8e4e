#include "platform/file/AtomicFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace file = platform::file;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What each flush was given: a folder or a file and which one, and which file had the name meanwhile.
struct Flush {
    bool folder;
    ino_t inode;
    ino_t named;
};
std::vector<Flush> g_flushes;
std::filesystem::path g_watched;
int g_readyFd = -1;

int RecordingSync(int fd) {
    struct stat st {};
    struct stat named {};
    ::fstat(fd, &st);
    ::stat(g_watched.c_str(), &named);
    g_flushes.push_back({S_ISDIR(st.st_mode), st.st_ino, named.st_ino});
    return ::fsync(fd);
}

// Stands for a save that hangs in its flush until it is killed.
int HangingSync(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_readyFd, &c, 1);
    for (;;) {
        ::pause();
    }
}

// The temporary a save of `path` leaves when it is killed while it writes: a child begins the save and
// dies without a word. Returns its name ("" when none or more than one appeared).
std::string KilledSaveOf(const std::filesystem::path& path) {
    const std::vector<std::string> before = FolderEntries(path.parent_path());
    const pid_t child = ::fork();
    if (child == 0) {
        file::PendingFile f;
        ::_exit(f.Open(path) && f.Append("half", 4) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> added;
    for (const std::string& name : FolderEntries(path.parent_path())) {
        if (std::find(before.begin(), before.end(), name) == before.end()) {
            added.push_back(name);
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && added.size() == 1 ? added.front() : "";
}

} // namespace

TEST(AtomicFile, SyncedReplaceFlushesTheFileThenItsFolderAfterTheRename) {
    TempDir dir;
    g_watched = dir / "root_private_key.pem";
    WriteFile(g_watched, "old key");
    g_flushes.clear();
    file::SetSyncCallForTesting(RecordingSync);
    const bool replaced = file::ReplaceFile(g_watched, "new key", 0600, file::Sync::Yes, false);
    file::SetSyncCallForTesting(nullptr);
    ASSERT_TRUE(replaced);

    struct stat placed {};
    struct stat folder {};
    ASSERT_EQ(::stat(g_watched.c_str(), &placed), 0);
    ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
    ASSERT_EQ(g_flushes.size(), 2u);
    EXPECT_FALSE(g_flushes[0].folder);
    EXPECT_EQ(g_flushes[0].inode, placed.st_ino) << "the new file's data";
    EXPECT_NE(g_flushes[0].named, placed.st_ino) << "before it takes the old one's place";
    EXPECT_TRUE(g_flushes[1].folder);
    EXPECT_EQ(g_flushes[1].inode, folder.st_ino) << "the folder holding the name";
    EXPECT_EQ(g_flushes[1].named, placed.st_ino) << "after the rename";

    // Settings (Sync::No) flush nothing.
    g_flushes.clear();
    file::SetSyncCallForTesting(RecordingSync);
    EXPECT_TRUE(file::ReplaceFile(dir / "korvane.ini", "[a]\r\n"));
    file::SetSyncCallForTesting(nullptr);
    EXPECT_TRUE(g_flushes.empty());
}

TEST(AtomicFile, NextSaveRemovesTheTemporariesOfKilledSaves) {
    TempDir dir;
    const auto target = dir / "kvrdb.csv";
    WriteFile(target, "old");

    // A save killed while it wrote (here: hanging in its flush) leaves its temporary behind.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_readyFd = ready[1];
        file::SetSyncCallForTesting(HangingSync);
        file::ReplaceFile(target, "new", -1, file::Sync::Yes);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(FolderEntries(dir.path()).size(), 2u) << "the child's temporary is there";

    // While its writer lives, the temporary is left alone by other saves.
    WriteFile(dir / "other.csv", "x");
    ASSERT_TRUE(file::ReplaceFile(target, "mine"));
    EXPECT_EQ(FolderEntries(dir.path()).size(), 3u);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Names that only look alike, and temporaries of other files, stay; so does an operator's own
    // hidden copy whose last part happens to have six letters, and any name without the marker.
    const std::vector<std::string> kept = {".kvrdb.csv.kvrtmp-AbC12",
                                           ".kvrdb.csv.kvrtmp-AbC1234",
                                           ".other.csv.kvrtmp-AbC123",
                                           "kvrdb.csv.kvrtmp-AbC123",
                                           ".kvrdb.csv.kvrtmp-AbC-23",
                                           ".kvrdb.csv.kvrtmp.AbC123",
                                           ".kvrdb.csv.xvrtmp-AbC123",
                                           ".kvrdb.csv.backup",
                                           ".kvrdb.csv.AbC123",
                                           "kvrdb.csv",
                                           "other.csv"};
    for (const std::string& name : kept) {
        if (name != "kvrdb.csv" && name != "other.csv") {
            WriteFile(dir / name, "x");
        }
    }
    WriteFile(dir / ".kvrdb.csv.kvrtmp-Zz9Aa0", "left by another killed save");
    ASSERT_TRUE(file::ReplaceFile(target, "saved"));
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(dir.path()), expected);
    EXPECT_EQ(ReadFile(target), "saved");
}

// A name near the file-name limit (255 bytes) can still be saved: its temporary's name is cut to fit,
// the next save still finds what a killed one left, and leaves alone what is not its own.
TEST(AtomicFile, ANameNearTheLimitIsSavedAndItsKilledTemporariesRemoved) {
    const std::string euro = "\xE2\x82\xAC"; // three bytes: a cut must not split it
    struct Case {
        const char* what;
        std::string name;
        bool cut; // the temporary does not carry the whole name
    } cases[] = {
        {"short", "korvane.ini", false},
        {"longest kept whole", std::string(236, 'p') + ".ini", false},
        {"one byte more", std::string(237, 'p') + ".ini", true},
        {"at the limit", std::string(251, 'p') + ".ptt", true},
        {"a character across the cut", std::string(229, 'p') + euro + std::string(19, 'q') + ".ptt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.name.size(), 255u);
        TempDir dir;
        const auto target = dir / c.name;
        ASSERT_TRUE(file::ReplaceFile(target, "first")) << std::strerror(errno);
        EXPECT_EQ(ReadFile(target), "first");
        file::PendingFile pending;
        ASSERT_TRUE(pending.Open(target)) << std::strerror(pending.Error());
        ASSERT_TRUE(pending.Commit());

        const std::string killed = KilledSaveOf(target);
        ASSERT_FALSE(killed.empty());
        EXPECT_LE(killed.size(), 255u);
        EXPECT_EQ(killed.find(c.name) == std::string::npos, c.cut) << killed;
        EXPECT_EQ(killed.rfind("." + c.name.substr(0, 200), 0), 0u) << killed;

        // Another file of the same beginning has temporaries of its own; the operator's files beside
        // them stay.
        const auto sibling = dir / (c.name.substr(0, c.name.size() - 4) + ".bak");
        WriteFile(sibling, "sibling");
        const std::string siblings = KilledSaveOf(sibling);
        ASSERT_FALSE(siblings.empty());
        EXPECT_NE(siblings, killed);
        const std::string own = "." + c.name.substr(0, std::min<std::size_t>(c.name.size(), 240)) + ".backup";
        WriteFile(dir / own, "the operator's");

        ASSERT_TRUE(file::ReplaceFile(target, "second"));
        EXPECT_EQ(ReadFile(target), "second");
        std::vector<std::string> expected = {c.name, sibling.filename().string(), siblings, own};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FolderEntries(dir.path()), expected);
        file::RemoveKilledSaveTemporaries(sibling);
        EXPECT_EQ(FolderEntries(dir.path()).size(), 3u);
    }
}

TEST(AtomicFile, ReadsOnlyRegularFilesUpToTheirLimit) {
    TempDir dir;
    WriteFile(dir / "small", "12345678");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::filesystem::path path;
        std::size_t limit;
        file::ReadStatus status;
        const char* message; // part of what the operator reads
    } cases[] = {
        {dir / "small", 8, file::ReadStatus::Ok, ""},
        {dir / "small", 7, file::ReadStatus::TooLarge, "small is larger than 7 bytes: it is not read"},
        {dir / "small", SIZE_MAX, file::ReadStatus::Ok, ""}, // no limit at all
        {dir / "fifo", 100, file::ReadStatus::NotAFile,
         "fifo is not a regular file"}, // never waits for a writer
        {dir / "folder", 100, file::ReadStatus::NotAFile, "is not a regular file"},
        {"/dev/zero", std::size_t{16} << 20, file::ReadStatus::NotAFile, "/dev/zero is not a regular file"},
        {dir / "missing", 100, file::ReadStatus::Missing, "does not exist"},
    };
    for (const Case& c : cases) {
        std::string data = "stale";
        const file::ReadResult r = file::ReadRegularFile(c.path, c.limit, data);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(data, c.status == file::ReadStatus::Ok ? "12345678" : "") << c.path;
        EXPECT_NE(file::Describe(c.path, r, c.limit).find(c.message), std::string::npos)
            << file::Describe(c.path, r, c.limit);
    }
    EXPECT_EQ(file::Describe("k.ini", {file::ReadStatus::TooLarge, 0}, std::size_t{16} << 20),
              "k.ini is larger than 16 MiB: it is not read");

    // A file that grows past the limit after it was opened is refused too.
    struct stat st {};
    file::ReadResult opened;
    const file::Fd fd = file::OpenRegularFile(dir / "small", 10, st, opened);
    ASSERT_TRUE(fd.Valid());
    WriteFile(dir / "small", "123456789012");
    std::string data;
    EXPECT_EQ(file::ReadOpened(fd.Get(), 10, data).status, file::ReadStatus::TooLarge);
}

TEST(AtomicFile, APendingFileAppearsOnlyWholeAndOnlyOnCommit) {
    testsupport::TempDir dir;
    const std::filesystem::path path = dir / "upload.bin";
    auto entries = [&] { return FolderEntries(dir.path()); };
    WriteFile(path, "old");
    {
        file::PendingFile f;
        ASSERT_TRUE(f.Open(path));
        EXPECT_TRUE(f.Append("new ", 4));
        EXPECT_TRUE(f.Append("data", 4));
        EXPECT_EQ(testsupport::ReadFile(path), "old") << "nothing shows before the commit";
        EXPECT_EQ(entries().size(), 2u);
        ASSERT_TRUE(f.Commit());
        EXPECT_FALSE(f.IsOpen());
    }
    EXPECT_EQ(testsupport::ReadFile(path), "new data");
    EXPECT_EQ(entries(), std::vector<std::string>{"upload.bin"});

    // Given up, or gone without a commit: the old file stays and no temporary is left.
    for (bool discard : {true, false}) {
        file::PendingFile f;
        ASSERT_TRUE(f.Open(path));
        f.Append("half", 4);
        if (discard) {
            f.Discard();
            EXPECT_FALSE(f.Commit());
        }
    }
    EXPECT_EQ(testsupport::ReadFile(path), "new data");
    EXPECT_EQ(entries(), std::vector<std::string>{"upload.bin"});

    file::PendingFile nowhere;
    EXPECT_FALSE(nowhere.Open(dir / "missing" / "x.bin"));
    EXPECT_EQ(nowhere.Error(), ENOENT);
    EXPECT_FALSE(nowhere.Append("x", 1));
}

TEST(AtomicFile, AFinishedTemporaryStaysLockedUntilItsCallerPutsItInPlace) {
    TempDir dir;
    const std::filesystem::path key = dir / "root_private_key.pem";
    WriteFile(key, "old key");
    file::PendingFile temp;
    ASSERT_TRUE(temp.Open(key, 0600));
    ASSERT_TRUE(temp.Append("new key", 7));
    ASSERT_TRUE(temp.Finish(file::Sync::Yes));
    EXPECT_FALSE(temp.Append("more", 4)) << "finished";
    // Another save of the same file meanwhile takes it for a running save's, not a killed one's.
    ASSERT_TRUE(file::ReplaceFile(key, "another key"));
    ASSERT_TRUE(std::filesystem::exists(temp.TempName()));
    struct stat st {};
    ASSERT_EQ(::stat(temp.TempName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::rename(temp.TempName().c_str(), key.c_str()), 0);
    temp.Placed();
    EXPECT_EQ(ReadFile(key), "new key");
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"root_private_key.pem"});

    // Finished but never placed: removed.
    {
        file::PendingFile dropped;
        ASSERT_TRUE(dropped.Open(key));
        ASSERT_TRUE(dropped.Finish(file::Sync::No));
    }
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"root_private_key.pem"});
}

TEST(AtomicFile, AFailedReplaceSaysWhichStepFailedAndWhy) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    WriteFile(dir / "folder" / "inside", "x");
    struct Case {
        const char* what;
        std::filesystem::path path;
        std::function<bool(const std::filesystem::path&, file::WriteFailure&)> replace;
        file::WriteStep step;
        int error;
    };
    const auto plain = [](const std::filesystem::path& p, file::WriteFailure& f) {
        return file::ReplaceFile(p, "data", -1, file::Sync::No, true, nullptr, &f);
    };
    const Case cases[] = {
        {"no folder", dir / "missing" / "f", plain, file::WriteStep::Create, ENOENT},
        {"a folder in its place", dir / "folder", plain, file::WriteStep::Create, EISDIR},
        {"no room for the bytes", dir / "big",
         [](const std::filesystem::path& p, file::WriteFailure& f) {
             bool ok = true;
             testsupport::WithFileSizeLimit(
                 2, [&] { ok = file::ReplaceFile(p, "data", -1, file::Sync::No, true, nullptr, &f); });
             return ok;
         },
         file::WriteStep::Write, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file::WriteFailure failure;
        EXPECT_FALSE(c.replace(c.path, failure));
        EXPECT_EQ(failure.step, c.step);
        EXPECT_EQ(failure.error, c.error);
    }
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"folder"}) << "no temporary left";
}

TEST(AtomicFile, OnlyARegularFileIsEverReplaced) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "fifo", dir / "to-fifo");
    std::filesystem::create_symlink(dir / "folder", dir / "to-folder");
    auto stamp = [&](const char* name) {
        struct stat st {};
        ::lstat((dir / name).c_str(), &st);
        return std::make_pair(st.st_ino, st.st_mode);
    };
    const auto fifo = stamp("fifo");
    const auto folder = stamp("folder");
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"fifo", EPERM}, {"to-fifo", EPERM}, {"folder", EISDIR}, {"to-folder", EISDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file::WriteFailure failure;
        EXPECT_FALSE(file::ReplaceFile(dir / c.name, "data", -1, file::Sync::No, true, nullptr, &failure));
        EXPECT_EQ(failure.step, file::WriteStep::Create);
        EXPECT_EQ(failure.error, c.error);
    }
    // A pending file follows no link (a link in its place is what its commit replaces).
    for (const char* name : {"fifo", "folder"}) {
        file::PendingFile pending;
        EXPECT_FALSE(pending.Open(dir / name)) << name;
    }
    EXPECT_EQ(stamp("fifo"), fifo);
    EXPECT_EQ(stamp("folder"), folder);
    EXPECT_EQ(FolderEntries(dir.path()),
              (std::vector<std::string>{"fifo", "folder", "to-fifo", "to-folder"}));

    // Not followed, a link is itself the name replaced; what it named stays.
    ASSERT_TRUE(file::ReplaceFile(dir / "to-fifo", "data", -1, file::Sync::No, false));
    EXPECT_EQ(ReadFile(dir / "to-fifo"), "data");
    EXPECT_EQ(stamp("fifo"), fifo);
}
