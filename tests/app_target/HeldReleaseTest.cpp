// What START holds of a table's files: the sums it takes in the same read, what it says of a file it
// could not open, and that the copy keeps what it held.

#include "app_target/source/HeldRelease.h"

#include "app_target/source/Crc.h"
#include "app_target/source/Md5.h"
#include "platform/text/Hex.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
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
        int crcLength;
    };
    const Case cases[] = {
        {"MD5 alone", 0x10, std::nullopt, true, std::nullopt, -1},
        {"whole-file CRC", 0x10, 0, false, Crc::Of(bytes), static_cast<int>(bytes.size())},
        {"a plain image with a page size: whole", 0x10, 2048, true, Crc::Of(bytes),
         static_cast<int>(bytes.size())},
        {"a page+spare image: its pages", 0x80, 2048, true, Crc::Of(pages), static_cast<int>(pages.size())},
        {"a page+spare image without a page size: whole", 0x80, 0, false, Crc::Of(bytes),
         static_cast<int>(bytes.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HoldAsk ask;
        ask.md5 = c.md5;
        ask.crcPageSize = c.page;
        SharedHeldFile held;
        ASSERT_EQ(HoldTableFile(dir.path().string(), "IMAGE.BIN", c.id, ask, held), "");
        ASSERT_TRUE(held->Held());
        EXPECT_EQ(held->path, (dir / "image.bin").string());
        EXPECT_EQ(held->size, bytes.size());
        EXPECT_EQ(held->md5, c.md5 ? std::optional<std::string>(Md5Of(bytes)) : std::nullopt);
        EXPECT_EQ(held->crc, c.crc);
        EXPECT_EQ(held->crcLength, c.crcLength);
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
    HoldAsk ask;
    ask.md5 = true;
    ask.crcPageSize = 0;
    HeldTable held;
    const std::string boot = "BOOT.bin";
    ASSERT_EQ(HoldTable(dir.path().string(), entries, &boot, ask, held), "");
    ASSERT_TRUE(held.images[1] && held.images[1]->Held());
    EXPECT_EQ(held.images[1]->crc, Crc::Of(Pattern(100)));
    EXPECT_FALSE(held.images[2]) << "an entry not in use";
    ASSERT_TRUE(held.images[3]);
    EXPECT_FALSE(held.images[3]->Held());
    EXPECT_EQ(held.images[3]->why, "missing");
    EXPECT_EQ(held.images[3]->path, (dir / "img" / "gone.bin").string()) << "as the table names it";
    ASSERT_TRUE(held.images[4]);
    EXPECT_EQ(held.images[4]->why, "leads out of the table's folder");
    EXPECT_EQ(held.images[4]->path, "..\\outside.bin");
    ASSERT_TRUE(held.boot && held.boot->Held());
    EXPECT_EQ(held.boot->md5, Md5Of(Pattern(50)));
    EXPECT_FALSE(held.boot->crc) << "the SW boot file has no CRC";

    HeldTable withoutBoot;
    ASSERT_EQ(HoldTable(dir.path().string(), entries, nullptr, ask, withoutBoot), "");
    EXPECT_FALSE(withoutBoot.boot);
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
         [&] {
             const fs::file_time_type old = fs::last_write_time(file);
             testsupport::WriteFile(file, std::string(bytes.size(), 'n'));
             fs::last_write_time(file, old);
         }},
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
    EXPECT_EQ(held->why, "cannot be read: Input/output error");
    EXPECT_EQ(held->result.status, platform::file::ReadStatus::Failed);
}

} // namespace
