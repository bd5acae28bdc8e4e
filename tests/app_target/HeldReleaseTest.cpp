// What START holds of a table's files: the sums it takes in the same read, what it says of a file it
// could not open, that the copy keeps what it held and is one version of the file, of the bytes its
// reads gave, and the room the hold leaves and names.

#include "app_target/source/HeldRelease.h"

#include "app_target/source/Crc.h"
#include "app_target/source/Md5.h"
#include "app_target/source/TargetConfig.h"
#include "platform/file/HeldCopy.h"
#include "platform/text/Hex.h"

#include "BadFiles.h"
#include "HoldAlone.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Pattern(std::size_t n) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 977);
    }
    return bytes;
}

std::string Md5Of(const std::vector<uint8_t>& bytes) {
    Md5Context context;
    MD5Init(context);
    MD5Update(context, bytes.data(), bytes.size());
    std::array<uint8_t, 16> digest{};
    EXPECT_TRUE(MD5Final(context, digest));
    return platform::text::HexLower(digest);
}

void Write(const fs::path& file, const std::vector<uint8_t>& bytes) {
    testsupport::WriteFile(file, std::string(bytes.begin(), bytes.end()));
}

// A table of the main folder alone, of entries naming `paths` in order (1, 2, ...).
ReleaseToHold MainRelease(const fs::path& folder, const std::vector<std::string>& paths, bool md5 = true,
                          int id = 0) {
    ReleaseToHold what;
    what.mainFolder = folder.string();
    what.tolvoFolder = folder.string();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        CPartition& entry = what.main.entries[i + 1];
        entry.index = static_cast<int>(i + 1);
        entry.path = paths[i];
        entry.id = id;
    }
    what.main.md5 = md5;
    return what;
}

// The bytes of a held copy, read back.
std::string CopyOf(const HeldFile& held) {
    std::string bytes(held.size, '\0');
    const long n = platform::file::ReadAt(held.copy.Get(), bytes.data(), bytes.size(), 0);
    EXPECT_EQ(n, static_cast<long>(bytes.size()));
    return bytes;
}

// The MD5 covers the whole file; the CRC the whole file too, but for a page+spare image read with a page
// size, whose whole pages alone count (the spare bytes after each, and a last part-page, do not).
TEST(HeldRelease, SumsAreTakenOfWhatIsHeld) {
    testsupport::TempDir dir;
    // Three whole 2048+64-byte units and a part of one, larger than one piece of the read.
    const std::vector<uint8_t> bytes = Pattern(2112 * 700 + 1000);
    Write(dir / "image.bin", bytes);
    std::vector<uint8_t> pages;
    for (std::size_t at = 0; at + 2112 <= bytes.size(); at += 2112) {
        pages.insert(pages.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 2048));
    }
    struct Case {
        const char* what;
        int id;
        std::optional<int> page;
        bool md5;
        std::optional<uint32_t> crc;
        std::size_t crcLength;
    };
    const Case cases[] = {
        {"MD5 alone", 0x10, std::nullopt, true, std::nullopt, 0},
        {"whole-file CRC", 0x10, 0, false, Crc::Of(bytes), bytes.size()},
        {"a plain image with a page size: whole", 0x10, 2048, true, Crc::Of(bytes), bytes.size()},
        {"a page+spare image: its pages", 0x80, 2048, true, Crc::Of(pages), pages.size()},
        {"a page+spare image without a page size: whole", 0x80, 0, false, Crc::Of(bytes), bytes.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseToHold what = MainRelease(dir.path(), {"IMAGE.BIN"}, c.md5, c.id);
        what.main.crcPageSize = c.page;
        const ReleaseHold hold = HoldWholeRelease(what);
        ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
        const SharedHeldFile& held = hold.main.release->images[1];
        ASSERT_TRUE(held->Held());
        EXPECT_EQ(held->path, (dir / "image.bin").string());
        EXPECT_EQ(held->size, bytes.size());
        EXPECT_EQ(held->md5, c.md5 ? std::optional<std::string>(Md5Of(bytes)) : std::nullopt);
        EXPECT_EQ(hold.main.entries[1].crc, c.crc);
        if (c.crc) {
            EXPECT_EQ(hold.main.entries[1].crcLength, c.crcLength);
        }
    }
}

// A table's entries in use are held, with the SW boot file when asked for it (its MD5 alone); a file that
// does not open is held as missing with why, which is no refusal: the check or the phone names it.
TEST(HeldRelease, ATableIsHeldEntryByEntryAndAnUnopenedFileSaysWhy) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "IMG");
    Write(dir / "IMG" / "a.bin", Pattern(100));
    Write(dir / "boot.bin", Pattern(50));
    std::array<CPartition, kPartitionSlots> entries{};
    entries[1].index = 1;
    entries[1].path = "img\\a.bin";
    entries[3].index = 3;
    entries[3].path = "img\\gone.bin";
    entries[4].index = 4;
    entries[4].path = "..\\outside.bin";
    ReleaseToHold what;
    what.mainFolder = dir.path().string();
    what.tolvoFolder = what.mainFolder;
    what.main.entries = entries;
    what.main.bootFile = "BOOT.bin";
    what.main.md5 = true;
    what.main.crcPageSize = 0;
    const ReleaseHold hold = HoldWholeRelease(what);
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    const HeldTable& held = *hold.main.release;
    ASSERT_TRUE(held.images[1] && held.images[1]->Held());
    EXPECT_EQ(hold.main.entries[1].crc, Crc::Of(Pattern(100)));
    EXPECT_FALSE(held.images[2]) << "an entry not in use";
    ASSERT_TRUE(held.images[3]);
    EXPECT_FALSE(held.images[3]->Held());
    EXPECT_EQ(held.images[3]->name, HeldFileName::Usable);
    EXPECT_EQ(held.images[3]->result.status, platform::file::ReadStatus::Missing);
    EXPECT_EQ(held.images[3]->path, (dir / "img" / "gone.bin").string()) << "as the table names it";
    ASSERT_TRUE(held.images[4]);
    EXPECT_EQ(held.images[4]->name, HeldFileName::LeadsOut);
    EXPECT_EQ(held.images[4]->path, "..\\outside.bin");
    ASSERT_TRUE(held.boot && held.boot->Held());
    EXPECT_EQ(held.boot->md5, Md5Of(Pattern(50)));

    what.main.bootFile.reset();
    const ReleaseHold withoutBoot = HoldWholeRelease(what);
    ASSERT_TRUE(withoutBoot.Held()) << HoldEnd(withoutBoot);
    EXPECT_FALSE(withoutBoot.main.release->boot);
}

// Whatever is done to the name, the copy keeps START's bytes.
TEST(HeldRelease, TheCopyKeepsStartsBytesWhateverIsDoneToTheName) {
    testsupport::TempDir dir;
    const fs::path file = dir / "image.bin";
    const std::vector<uint8_t> bytes = Pattern(5000);
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"rewritten at its size, its old times put back",
         [&] { testsupport::RewriteKeepingTime(file, std::string(bytes.size(), 'n')); }},
        {"renamed over",
         [&] {
             Write(dir / "new.bin", Pattern(7000));
             fs::rename(dir / "new.bin", file);
         }},
        {"truncated", [&] { fs::resize_file(file, 10); }},
        {"removed", [&] { fs::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        Write(file, bytes);
        SharedHeldFile held;
        ASSERT_EQ(HoldTableFile(dir.path().string(), "image.bin", 0, HoldAsk{}, held), "");
        c.change();
        int error = 0;
        ASSERT_EQ(::lseek(held->copy.Get(), 0, SEEK_SET), 0);
        EXPECT_EQ(Md5OfOpened(held->copy.Get(), error), Md5Of(bytes));
    }
}

// A file that opens but cannot be read is held as one that cannot be read, with why.
TEST(HeldRelease, AFileWhoseReadFailsIsHeldAsUnreadable) {
    testsupport::TempDir dir;
    fs::create_symlink("/proc/self/mem", dir / "mem.bin");
    SharedHeldFile held;
    ASSERT_EQ(HoldTableFile(dir.path().string(), "mem.bin", 0, HoldAsk{}, held), "");
    EXPECT_FALSE(held->Held());
    EXPECT_EQ(held->result.status, platform::file::ReadStatus::Failed);
    EXPECT_EQ(held->result.error, EIO);
}

// ---- The hold of a whole release

// Descriptors this process holds open.
std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A file whose read would wait, a FIFO, a device, a folder and a name that leads nowhere are each told
// at once with why; a /proc file whose size says 0 is held whole.
TEST(HoldWholeRelease, OddFilesEndAtOnceEachWithWhy) {
    testsupport::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "device.bin");
    fs::create_directories(dir / "folder.bin");
    fs::create_symlink(dir / "nothing", dir / "dangling.bin");
    fs::create_symlink("/proc/self/status", dir / "status.bin");
    using platform::file::ReadStatus;
    struct Case {
        const char* name;
        ReadStatus status; // Ok: held
    };
    const Case cases[] = {
        {"fifo.bin", ReadStatus::NotAFile},   {"device.bin", ReadStatus::NotAFile},
        {"folder.bin", ReadStatus::NotAFile}, {"dangling.bin", ReadStatus::Missing},
        {"status.bin", ReadStatus::Ok},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(c.name);
    }
    ReleaseHold hold;
    ASSERT_TRUE(testsupport::EndsWithoutWaiting(
        {dir / "fifo.bin"}, [&] { hold = HoldWholeRelease(MainRelease(dir.path(), paths)); }));
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const SharedHeldFile& file = hold.main.release->images[i + 1];
        ASSERT_TRUE(file);
        EXPECT_EQ(file->result.status, cases[i].status);
        EXPECT_EQ(file->Held(), cases[i].status == ReadStatus::Ok);
    }
    const HeldFile& status = *hold.main.release->images[5];
    ASSERT_TRUE(status.Held());
    std::string copy(status.size, '\0');
    ASSERT_EQ(platform::file::ReadAt(status.copy.Get(), copy.data(), copy.size(), 0),
              static_cast<long>(copy.size()));
    EXPECT_EQ(copy.rfind("Name:", 0), 0u) << copy;
    EXPECT_NE(copy.find("\nnonvoluntary_ctxt_switches:"), std::string::npos) << "read to its end: " << copy;
    EXPECT_EQ(status.md5, Md5Of(std::vector<uint8_t>(copy.begin(), copy.end())));
}

// A regular file whose read waits for data (the kernel's messages) fails at once as unreadable; it
// never holds the hold. Its read takes the messages that are there.
TEST(HoldWholeRelease, AFileWhoseReadWouldWaitCannotBeRead) {
    struct stat st {};
    if (::stat("/proc/kmsg", &st) != 0 || !S_ISREG(st.st_mode)) {
        GTEST_SKIP() << "/proc/kmsg is no regular file here";
    }
    if (const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd < 0) {
        GTEST_SKIP() << "/proc/kmsg does not open here: " << std::strerror(errno);
    } else {
        ::close(fd);
    }
    testsupport::TempDir dir;
    fs::create_symlink("/proc/kmsg", dir / "kmsg.bin");
    const ReleaseHold hold = HoldWholeRelease(MainRelease(dir.path(), {"kmsg.bin"}));
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    const HeldFile& file = *hold.main.release->images[1];
    EXPECT_FALSE(file.Held());
    EXPECT_EQ(file.result.status, platform::file::ReadStatus::Failed);
    EXPECT_EQ(file.result.error, EAGAIN);
}

// The same file named twice (both tables, or as an image and the SW boot file) is one HeldFile with
// one copy; each image is found by its entry's Tolvo flag, in either table, and a table's MD5 list is
// compared, for an image held from the other folder, with the file of its own folder.
TEST(HoldWholeRelease, EachFileIsHeldOnceFromTheFolderItsEntrySays) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "main");
    fs::create_directories(dir / "tolvo");
    Write(dir / "main" / "x.bin", Pattern(3000));
    Write(dir / "tolvo" / "x.bin", Pattern(5000));
    Write(dir / "main" / "boot.bin", Pattern(100));
    fs::create_hard_link(dir / "main" / "boot.bin", dir / "main" / "a.bin");
    ReleaseToHold what;
    what.mainFolder = (dir / "main").string();
    what.tolvoFolder = (dir / "tolvo").string();
    what.main.entries[1].index = 1;
    what.main.entries[1].path = "x.bin";
    what.main.entries[1].tolvo = 1;
    what.main.entries[2].index = 2;
    what.main.entries[2].path = "a.bin";
    what.main.bootFile = "boot.bin";
    what.main.md5 = true;
    what.main.crcPageSize = 0;
    TableToHold& tolvo = what.tolvo.emplace();
    tolvo.entries[3].index = 3;
    tolvo.entries[3].path = "X.BIN";
    tolvo.entries[3].tolvo = 1;
    tolvo.md5 = true;
    const ReleaseHold hold = HoldWholeRelease(what);
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    ASSERT_TRUE(hold.tolvo);
    const SharedHeldFile& x = hold.main.release->images[1];
    ASSERT_TRUE(x && x->Held());
    EXPECT_EQ(x->path, (dir / "tolvo" / "x.bin").string()) << "the Tolvo flag's folder";
    EXPECT_EQ(x->md5, Md5Of(Pattern(5000)));
    EXPECT_EQ(hold.tolvo->release->images[3], x) << "one file, one copy";
    EXPECT_EQ(hold.main.entries[1].crc, Crc::Of(Pattern(5000)));
    EXPECT_EQ(hold.main.entries[1].crcLength, 5000u);
    EXPECT_FALSE(hold.tolvo->entries[3].crc) << "the Tolvo table asked for no CRC";

    const SharedHeldFile& mainList = hold.main.entries[1].listFile;
    ASSERT_TRUE(mainList);
    EXPECT_FALSE(mainList->Held()) << "read for its MD5 only";
    EXPECT_EQ(mainList->path, (dir / "main" / "x.bin").string());
    EXPECT_EQ(mainList->md5, Md5Of(Pattern(3000)));
    EXPECT_EQ(hold.tolvo->entries[3].listFile, x) << "the Tolvo list is compared with the held file";

    EXPECT_EQ(hold.main.release->boot, hold.main.release->images[2]) << "a hard link is the same file";
    EXPECT_EQ(hold.main.release->boot->md5, Md5Of(Pattern(100)));
}

// The progress names each file as it starts and moves, never back, to the total (the release's bytes)
// in steps of well below 64 MiB; a cancel stops the hold and keeps nothing.
TEST(HoldWholeRelease, ProgressMovesToTheTotalAndACancelKeepsNothing) {
    testsupport::TempDir dir;
    const std::vector<std::size_t> sizes = {std::size_t{40} << 20, 1000, std::size_t{70} << 20, 0};
    std::vector<std::string> paths;
    uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        paths.push_back("f" + std::to_string(i) + ".bin");
        testsupport::WriteFile(dir / paths.back(), std::string(sizes[i], static_cast<char>('a' + i)));
        total += sizes[i];
    }
    struct Call {
        std::string file;
        uint64_t done, total;
    };
    std::vector<Call> calls;
    const ReleaseHold hold = HoldWholeRelease(MainRelease(dir.path(), paths),
                                              [&](const std::string& file, uint64_t done, uint64_t all) {
                                                  calls.push_back({file, done, all});
                                                  return true;
                                              });
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().done, 0u);
    EXPECT_EQ(calls.back().done, total);
    std::vector<std::string> started;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, total);
        if (started.empty() || started.back() != calls[i].file) {
            started.push_back(calls[i].file);
        }
        if (i > 0) {
            EXPECT_GE(calls[i].done, calls[i - 1].done) << i;
            EXPECT_LE(calls[i].done - calls[i - 1].done, uint64_t{64} << 20) << i;
        }
    }
    std::vector<std::string> expected;
    for (const std::string& p : paths) {
        expected.push_back((dir / p).string());
    }
    EXPECT_EQ(started, expected);

    const std::size_t open = OpenDescriptors();
    for (const uint64_t stopAt : {uint64_t{0}, uint64_t{1}, total / 2}) {
        SCOPED_TRACE(stopAt);
        std::vector<uint64_t> seen;
        const ReleaseHold cancelled = HoldWholeRelease(MainRelease(dir.path(), paths),
                                                       [&](const std::string&, uint64_t done, uint64_t) {
                                                           seen.push_back(done);
                                                           return done < stopAt;
                                                       });
        EXPECT_EQ(cancelled.end, ReleaseHold::End::Cancelled);
        EXPECT_FALSE(cancelled.main.release);
        EXPECT_LT(seen.back(), total) << "stopped before its end";
        EXPECT_EQ(OpenDescriptors(), open) << "a copy or a file is kept";
    }
}

// A sparse file keeps its holes in its copy; its MD5 is that of the whole file, holes read as zeros.
TEST(HoldWholeRelease, ASparseFileIsHeldWithItsHoles) {
    testsupport::TempDir dir;
    const fs::path file = dir / "sparse.bin";
    std::string whole(std::size_t{2} << 20, '\0');
    {
        const platform::file::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.Valid());
        for (const std::size_t at : {std::size_t{0}, std::size_t{1} << 20}) {
            const std::string data(4096, static_cast<char>('d' + at % 7));
            ASSERT_EQ(::pwrite(fd.Get(), data.data(), data.size(), static_cast<off_t>(at)), 4096);
            whole.replace(at, data.size(), data);
        }
        ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(whole.size())), 0);
    }
    struct stat source {};
    ASSERT_EQ(::stat(file.c_str(), &source), 0);
    if (source.st_blocks * 512 > 256 * 1024) {
        GTEST_SKIP() << "the test's folder keeps no holes";
    }
    const ReleaseHold hold = HoldWholeRelease(MainRelease(dir.path(), {"sparse.bin"}));
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    const HeldFile& held = *hold.main.release->images[1];
    ASSERT_TRUE(held.Held());
    EXPECT_EQ(held.size, whole.size());
    EXPECT_EQ(held.md5, Md5Of(std::vector<uint8_t>(whole.begin(), whole.end())));
    struct stat copy {};
    ASSERT_EQ(::fstat(held.copy.Get(), &copy), 0);
    EXPECT_EQ(copy.st_size, static_cast<off_t>(whole.size()));
    EXPECT_LE(copy.st_blocks * 512, 256 * 1024) << "the holes were filled";
}

using testsupport::SmallDisk;

uint64_t FreeIn(const fs::path& folder) {
    const std::optional<platform::file::FolderRoom> room = platform::file::RoomOf(folder);
    EXPECT_TRUE(room);
    return room ? room->free : 0;
}

// A release that fits in no folder is refused at its first file that fits nowhere, without filling
// any folder, with the room it still needs in each file system, the room the run keeps there counted;
// freeing exactly that lets the next hold take it, and leaves the kept room free.
TEST(HoldWholeRelease, ARefusalNamesTheRoomTheReleaseNeedsInEachFileSystem) {
    if (const std::string why = SmallDisk::CannotMount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testsupport::TempDir dir;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const SmallDisk own(dir / "own", 3 * kMiB);
    const SmallDisk work(dir / "work", 5 * kMiB);
    if (!own.Mounted() || !work.Mounted()) {
        GTEST_SKIP() << "no tmpfs mounted: " << std::strerror(own.Mounted() ? work.Error() : own.Error());
    }
    testsupport::WriteFile(dir / "own" / "big.bin", std::string(kMiB + kMiB / 2, 'b'));
    testsupport::WriteFile(dir / "own" / "small.bin", std::string(kMiB, 's'));
    testsupport::WriteFile(dir / "work" / "filler", std::string(3 * kMiB, 'f'));
    ReleaseToHold what = MainRelease(dir / "own", {"big.bin", "small.bin"});
    what.places = {dir / "work"};
    constexpr uint64_t kKept = kMiB;
    what.keep = {{dir / "work", kKept}};
    const uint64_t ownFree = FreeIn(dir / "own");
    const uint64_t workFree = FreeIn(dir / "work");
    uint64_t leastOwn = ownFree;
    uint64_t leastWork = workFree;
    const ReleaseHold refused = HoldWholeRelease(what, [&](const std::string&, uint64_t, uint64_t) {
        leastOwn = std::min(leastOwn, FreeIn(dir / "own"));
        leastWork = std::min(leastWork, FreeIn(dir / "work"));
        return true;
    });
    ASSERT_EQ(refused.end, ReleaseHold::End::NoRoom);
    EXPECT_EQ(refused.file, (dir / "own" / "big.bin").string());
    EXPECT_EQ(refused.size, kMiB + kMiB / 2);
    ASSERT_EQ(refused.folders.size(), 2u);
    EXPECT_EQ(refused.folders[0].folder, dir / "own");
    EXPECT_EQ(refused.folders[0].error, ENOSPC);
    EXPECT_EQ(refused.folders[1].folder, dir / "work");
    EXPECT_EQ(refused.folders[1].error, ENOSPC);
    // Each file system would take the whole release (2.5 MiB): the files' own has 0.5 MiB free, the
    // working folder's 2 MiB, of which it keeps 1 MiB.
    ASSERT_EQ(refused.room.size(), 2u);
    EXPECT_EQ(refused.room[0].folders, std::vector<fs::path>{dir / "own"});
    EXPECT_EQ(refused.room[0].bytes, 2 * kMiB + kMiB / 2 - ownFree);
    EXPECT_EQ(refused.room[1].folders, std::vector<fs::path>{dir / "work"});
    EXPECT_EQ(refused.room[1].bytes, 2 * kMiB + kMiB / 2 + kKept - workFree);
    EXPECT_FALSE(refused.room[0].atLeast);
    EXPECT_GE(leastOwn + 64 * 1024, ownFree) << "the attempt filled its own folder";
    EXPECT_GE(leastWork + 64 * 1024, workFree) << "the attempt filled the working folder";
    EXPECT_EQ(FreeIn(dir / "own"), ownFree) << "nothing stays held";
    EXPECT_EQ(FreeIn(dir / "work"), workFree) << "nothing stays held";

    fs::resize_file(dir / "work" / "filler", 3 * kMiB - refused.room[1].bytes);
    const ReleaseHold held = HoldWholeRelease(what);
    ASSERT_TRUE(held.Held()) << HoldEnd(held);
    EXPECT_TRUE(held.main.release->images[1]->Held());
    EXPECT_TRUE(held.main.release->images[2]->Held());
    EXPECT_EQ(FreeIn(dir / "work"), kKept) << "the room the run keeps";
}

// The folders of one file system share one figure: a release in two folders of a small disk is refused
// with the room that disk lacks for both, and freeing exactly that lets the next hold take it (a figure
// for the refused file's folder alone would let the other folder's file find no room again).
TEST(HoldWholeRelease, TheFoldersOfOneFileSystemShareOneFigure) {
    if (const std::string why = SmallDisk::CannotMount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testsupport::TempDir dir;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const SmallDisk own(dir / "own", 6 * kMiB);
    const SmallDisk work(dir / "work", 4 * kMiB);
    if (!own.Mounted() || !work.Mounted()) {
        GTEST_SKIP() << "no tmpfs mounted: " << std::strerror(own.Mounted() ? work.Error() : own.Error());
    }
    fs::create_directories(dir / "own" / "a");
    fs::create_directories(dir / "own" / "b");
    testsupport::WriteFile(dir / "own" / "a" / "big.bin", std::string(kMiB + kMiB / 2, 'b'));
    testsupport::WriteFile(dir / "own" / "b" / "small.bin", std::string(kMiB, 's'));
    testsupport::WriteFile(dir / "own" / "filler", std::string(3 * kMiB, 'f'));
    testsupport::WriteFile(dir / "work" / "filler", std::string(3 * kMiB + kMiB / 2, 'f'));
    ReleaseToHold what = MainRelease(dir / "own", {"a/big.bin", "b/small.bin"});
    what.places = {dir / "work"};
    const uint64_t ownFree = FreeIn(dir / "own");
    const ReleaseHold refused = HoldWholeRelease(what);
    ASSERT_EQ(refused.end, ReleaseHold::End::NoRoom);
    ASSERT_EQ(refused.room.size(), 2u);
    EXPECT_EQ(refused.room[0].folders, std::vector<fs::path>{dir / "own" / "a"});
    EXPECT_EQ(refused.room[0].bytes, 2 * kMiB + kMiB / 2 - ownFree) << "both files' room";
    fs::resize_file(dir / "own" / "filler", 3 * kMiB - refused.room[0].bytes);
    const ReleaseHold held = HoldWholeRelease(what);
    EXPECT_TRUE(held.Held()) << HoldEnd(held);
}

// Writes `bytes` over `file` from its start, in place (the same inode), its length then `bytes`'s.
void WriteInPlace(const fs::path& file, const std::string& bytes) {
    const platform::file::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::pwrite(fd.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())), 0);
}

// What START holds of a file changed while it copies it (here once the copy read 32 MiB) is one version
// of it, whole: the change moved its size or times, and it was copied again. A file renamed over keeps
// the file START opened. One that changes at every copy is refused, named, and nothing stays held.
TEST(HoldWholeRelease, AFileChangedWhileHeldIsHeldAsOneVersion) {
    testsupport::TempDir dir;
    const fs::path file = dir / "image.bin";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::vector<uint8_t> pattern = Pattern(64 * kMiB);
    const std::string old(pattern.begin(), pattern.end());
    const std::string rewritten(old.size(), 'r');
    const std::string grown(80 * kMiB, 'g');
    struct Case {
        const char* what;
        std::function<void()> change;
        std::optional<std::string> held; // none: refused
        bool everyCopy = false;
    };
    const Case cases[] = {
        {"rewritten in place at its size", [&] { WriteInPlace(file, rewritten); }, rewritten},
        {"cut", [&] { fs::resize_file(file, kMiB); }, old.substr(0, kMiB)},
        {"grown", [&] { WriteInPlace(file, grown); }, grown},
        {"renamed over: the file START opened",
         [&] {
             testsupport::WriteFile(dir / "new.bin", rewritten);
             fs::rename(dir / "new.bin", file);
         },
         old},
        {"rewritten at every copy", [&] { WriteInPlace(file, rewritten); }, std::nullopt, true},
    };
    const std::size_t open = OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::WriteFile(file, old);
        int changes = 0;
        const ReleaseHold hold = HoldWholeRelease(MainRelease(dir.path(), {"image.bin"}, false),
                                                  [&](const std::string&, uint64_t done, uint64_t) {
                                                      if (done > 0 && (c.everyCopy || changes == 0)) {
                                                          c.change();
                                                          ++changes;
                                                      }
                                                      return true;
                                                  });
        ASSERT_GT(changes, 0) << "the hold read less than 32 MiB before its end";
        if (!c.held) {
            EXPECT_EQ(hold.end, ReleaseHold::End::Changed);
            EXPECT_EQ(hold.file, file.string());
            EXPECT_EQ(hold.copies, 3);
            EXPECT_FALSE(hold.main.release) << "something stays held";
            EXPECT_EQ(OpenDescriptors(), open) << "a copy or a file is kept";
            continue;
        }
        ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
        const HeldFile& held = *hold.main.release->images[1];
        ASSERT_TRUE(held.Held());
        EXPECT_EQ(held.size, c.held->size());
        EXPECT_TRUE(CopyOf(held) == *c.held) << "a blend of two versions";
        struct stat copy {};
        ASSERT_EQ(::fstat(held.copy.Get(), &copy), 0);
        EXPECT_EQ(static_cast<std::size_t>(copy.st_size), c.held->size());
    }
}

// A file whose stated size is not what its reads give is held as its reads give it, never padded: a
// /sys file states 4096 bytes and gives a few.
TEST(HoldWholeRelease, AFileIsHeldAsItsReadsGiveItWhateverItsSizeSays) {
    const fs::path sys = "/sys/devices/system/cpu/online";
    struct stat st {};
    if (::stat(sys.c_str(), &st) != 0 || st.st_size != 4096) {
        GTEST_SKIP() << sys << " does not state 4096 bytes here";
    }
    const std::string bytes = testsupport::ReadFile(sys);
    ASSERT_LT(bytes.size(), 4096u);
    testsupport::TempDir dir;
    fs::create_symlink(sys, dir / "online.bin");
    ReleaseToHold what = MainRelease(dir.path(), {"online.bin"});
    what.main.crcPageSize = 0;
    const ReleaseHold hold = HoldWholeRelease(what);
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    const HeldFile& held = *hold.main.release->images[1];
    ASSERT_TRUE(held.Held());
    ASSERT_EQ(held.size, bytes.size()) << "padded to its stated size";
    EXPECT_EQ(CopyOf(held), bytes);
    EXPECT_EQ(held.md5, Md5Of(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    EXPECT_EQ(hold.main.entries[1].crcLength, bytes.size());
}

// Reads past a file's stated size take their room as they go and end: /proc/self/pagemap (its size 0,
// its reads without end) is refused on a small disk with what it read and the room it needs, the room
// the run keeps there left free; on a large one, once it gave more than a copy takes past its size.
TEST(HoldWholeRelease, ReadsPastTheStatedSizeTakeTheirRoomAsTheyGoAndEnd) {
    testsupport::TempDir disk;
    fs::create_symlink("/proc/self/pagemap", disk / "pagemap.bin");
    const ReleaseHold endless = HoldWholeRelease(MainRelease(disk.path(), {"pagemap.bin"}));
    ASSERT_EQ(endless.end, ReleaseHold::End::NoEnd) << HoldEnd(endless);
    EXPECT_EQ(endless.file, (disk / "pagemap.bin").string());
    EXPECT_EQ(endless.size, 0u);
    EXPECT_GT(endless.read, platform::file::kPastStatedSizeMost);
    EXPECT_FALSE(endless.main.release);

    if (const std::string why = SmallDisk::CannotMount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testsupport::TempDir dir;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const SmallDisk own(dir / "own", 4 * kMiB);
    if (!own.Mounted()) {
        GTEST_SKIP() << "no tmpfs mounted: " << std::strerror(own.Error());
    }
    fs::create_symlink("/proc/self/pagemap", dir / "own" / "pagemap.bin");
    ReleaseToHold what = MainRelease(dir / "own", {"pagemap.bin"});
    what.keep = {{dir / "own", kMiB}};
    const uint64_t free = FreeIn(dir / "own");
    const ReleaseHold hold = HoldWholeRelease(what);
    ASSERT_EQ(hold.end, ReleaseHold::End::NoRoom) << HoldEnd(hold);
    EXPECT_EQ(hold.file, (dir / "own" / "pagemap.bin").string());
    EXPECT_EQ(hold.size, 0u);
    // It read what the disk had but the kept room, and the piece that found no room.
    EXPECT_GT(hold.read, free - kMiB - kMiB);
    EXPECT_LE(hold.read, free - kMiB + kMiB);
    ASSERT_EQ(hold.room.size(), 1u) << "no room named";
    EXPECT_TRUE(hold.room[0].atLeast);
    EXPECT_GE(hold.room[0].bytes, hold.read + kMiB - free);
    EXPECT_EQ(FreeIn(dir / "own"), free) << "something stays held";
}

// A CRC covers up to 4 GiB of an image (here a sparse one just over 2 GiB); one past it is refused from
// its size, before a byte of it is read.
TEST(HoldWholeRelease, ACrcCoversUpTo4GiBAndAnImagePastItIsRefusedFromItsSize) {
    testsupport::TempDir dir;
    const fs::path file = dir / "sparse.bin";
    const uint64_t size = (uint64_t{2} << 30) + 4096;
    {
        const platform::file::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.Valid());
        const std::string data(4096, 'd');
        ASSERT_EQ(::pwrite(fd.Get(), data.data(), data.size(), static_cast<off_t>(size - 4096)), 4096);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (st.st_blocks * 512 > 1024 * 1024) {
        GTEST_SKIP() << "the test's folder keeps no holes";
    }
    // The register over 2 GiB of zeros and the data: zeros one piece at a time.
    Crc expected;
    expected.Update({}, true);
    const std::vector<uint8_t> zeros(std::size_t{1} << 20, 0);
    for (uint64_t at = 0; at < size - 4096; at += zeros.size()) {
        expected.Update(
            std::span<const uint8_t>(zeros.data(), std::min<uint64_t>(zeros.size(), size - 4096 - at)));
    }
    const std::vector<uint8_t> data(4096, 'd');
    expected.Update(data);
    ReleaseToHold what = MainRelease(dir.path(), {"sparse.bin"}, false);
    what.main.crcPageSize = 0;
    const ReleaseHold hold = HoldWholeRelease(what);
    ASSERT_TRUE(hold.Held()) << HoldEnd(hold);
    EXPECT_EQ(hold.main.entries[1].crc, expected.Register());
    EXPECT_EQ(hold.main.entries[1].crcLength, size);

    fs::resize_file(file, (uint64_t{4} << 30) + 1);
    int calls = 0;
    const ReleaseHold refused = HoldWholeRelease(what, [&](const std::string&, uint64_t, uint64_t) {
        ++calls;
        return true;
    });
    EXPECT_EQ(refused.end, ReleaseHold::End::CrcTooLong);
    EXPECT_EQ(refused.file, file.string());
    EXPECT_EQ(refused.size, (uint64_t{4} << 30) + 1);
    EXPECT_EQ(calls, 0) << "its bytes were read";
}

// The room a run writes beside its release: its own record in the working folder and, for a run that
// uploads, one phone's upload files of the sizes the table gives, where they go.
TEST(RoomOfRun, TheRunsRecordAndAnUploadsFilesAreKept) {
    std::array<CPartition, kPartitionSlots> entries{};
    for (int i = 1; i <= 3; ++i) {
        CPartition& p = entries[static_cast<std::size_t>(i)];
        p.index = i;
        p.size = 0x20000 * i;
        p.image_size = 1000 * i;
    }
    entries[2].selected = 0;
    struct Case {
        const char* what;
        int commands;
        int option;
        std::string uploadFile;
        std::vector<RoomToKeep> room;
    };
    const fs::path work = "/work";
    const Case cases[] = {
        {"a write", CMD_TYPE_ERASE | CMD_TYPE_WRITE, ERASE_UPLOAD_PARTITION, "", {{work, kRunRecordRoom}}},
        {"an upload by partition size",
         CMD_TYPE_UPLOAD,
         ERASE_UPLOAD_PARTITION,
         "",
         {{work, kRunRecordRoom}, {"/rel", 0x20000 + 0x60000}}},
        {"an upload by image size",
         CMD_TYPE_UPLOAD,
         ERASE_UPLOAD_BINARY,
         "",
         {{work, kRunRecordRoom}, {"/rel", 4000}}},
        {"a custom upload",
         CMD_TYPE_UPLOAD,
         ERASE_UPLOAD_CUSTOM,
         "dump",
         {{work, kRunRecordRoom}, {work, 0x1234}}},
        {"a custom upload to a folder of its own",
         CMD_TYPE_UPLOAD,
         ERASE_UPLOAD_CUSTOM,
         "/dumps/dump",
         {{work, kRunRecordRoom}, {"/dumps", 0x1234}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTargetConfig target;
        target.GetScenario()->SetCmdType(c.commands);
        target.GetScenario()->SetEraseUploadOption(c.option);
        target.GetScenario()->SetLength(0x1234);
        target.SetUploadFile(c.uploadFile);
        const std::vector<RoomToKeep> room = RoomOfRun(target, work, "/rel", entries);
        ASSERT_EQ(room.size(), c.room.size());
        for (std::size_t i = 0; i < room.size(); ++i) {
            EXPECT_EQ(room[i].folder, c.room[i].folder) << i;
            EXPECT_EQ(room[i].bytes, c.room[i].bytes) << i;
        }
    }
}

} // namespace
