/*
 * Feeds small text files to the two OTP readers and checks the result code together with the array
 * they fill. A reader looks for the target_name line of the wanted target, then stores one entry
 * per register line until the block ends, the file ends or a line stops it. The array holds three
 * ints per 32-bit word, in the order burn, address, value, followed by one lock word. Prefilled
 * arrays reveal which elements a reader touched, which matters because a failed read can leave
 * earlier entries stored.
 */
#include "app_target/source/TargetConfig.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>

namespace {

// Selects the reader: register lines start with a hardware address in one format and with a word
// index in the other.
enum class Format { Address, Index };

// A file holding a register line for every word of the address table below `words`, but `skip`.
std::string AddressLines(int words, int skip = -1) {
    std::string lines;
    char line[64];
    for (int i = 0; i < words; ++i) {
        if (i != skip) {
            // Each word gets its own value so that an entry stored in the wrong place is noticed.
            // Word 24 produces "0x200 0x1018 1".
            std::snprintf(line, sizeof line, "0x%X 0x%X 1\n", CTargetConfig::GetOtpAddress(i), 0x1000 + i);
            lines += line;
        }
    }
    return lines;
}

struct Entry {
    int burn;
    int address;
    int value;
};

// The word must lie inside the array, as nothing checks it here. Word 1 takes elements 3, 4 and 5.
Entry EntryOf(const std::vector<int>& a, int word) {
    return {a[3 * word], a[3 * word + 1], a[3 * word + 2]};
}

// The length must be the one the array was sized for, because the lock word sits behind the last
// entry.
int LockOf(const std::vector<int>& a, unsigned otpLength) {
    return a[OtpLockWordIndex(otpLength)];
}

struct Case {
    const char* what;
    Format format;
    // Counted in bits, 32 to a word: 64 means two words and 2048 means 64.
    unsigned otpLength;
    std::string contents;
    OtpFileResult result;
    // Left null where the result code says enough; otherwise it inspects the array after the read.
    std::function<void(const std::vector<int>&)> check = nullptr;
};

OtpFileResult Read(Format format, const std::string& name, const std::string& path, std::vector<int>& array,
                   unsigned otpLength) {
    return format == Format::Address ? CTargetConfig::ReadOtpFileByAddress(name, path, array, otpLength)
                                     : CTargetConfig::ReadOtpFileByIndex(name, path, array, otpLength);
}

} // namespace

TEST(OtpFile, ReadersOverSmallFiles) {
    const std::string head = "target_name Dunaro-4\n";
    // In the lock case, otp_lock contributes 0x1 and sec_boot_lock 0x40, giving 0x41. The later
    // "otp_lock 0" does not clear the bit again, so the order of lock lines has no effect on the
    // outcome.
    const Case cases[] = {
        {"every word of 2048 bits", Format::Address, 2048, head + AddressLines(64), OTP_FILE_OK,
         [](const std::vector<int>& a) {
             EXPECT_EQ(EntryOf(a, 0).address, 0x100);
             // The table has two runs with a gap: words 0 to 23 are at 0x100 to 0x117, and words
             // 24 to 63 at 0x200 to 0x227.
             EXPECT_EQ(EntryOf(a, 23).address, 0x117);
             EXPECT_EQ(EntryOf(a, 24).address, 0x200);
             EXPECT_EQ(EntryOf(a, 63).address, 0x227);
             EXPECT_EQ(EntryOf(a, 63).value, 0x1000 + 63);
             EXPECT_EQ(EntryOf(a, 63).burn, 1);
         }},
        {"one word missing", Format::Address, 2048, head + AddressLines(64, 40), OTP_FILE_REGISTERS_MISSING},
        {"address beyond the table stops the reading", Format::Address, 2048,
         head + "0x100 0x5 1\n0x118 0x6 1\n0x101 0x7 1\n", OTP_FILE_BAD_ADDRESS,
         [](const std::vector<int>& a) {
             // Address 0x118 lies in the gap and ends the read with an error. The entry before it
             // stays stored, and the valid line after it is not reached.
             EXPECT_EQ(EntryOf(a, 0).value, 5);
             EXPECT_EQ(EntryOf(a, 1).value, -7); // untouched
         }},
        {"512 bits reach 0x10F only", Format::Address, 512, head + AddressLines(16) + "0x110 0x1 1\n",
         OTP_FILE_BAD_ADDRESS},
        {"lock lines only ever set bits", Format::Address, 64,
         head + "otp_lock 1\nsec_boot_lock 0x1\narm_jtag_lock 0\notp_lock 0\n" + AddressLines(2), OTP_FILE_OK,
         [](const std::vector<int>& a) { EXPECT_EQ(LockOf(a, 64), 0x41); }},
        {"sec_keys_lock is the top bit", Format::Address, 64, head + "sec_keys_lock 1\n" + AddressLines(2),
         OTP_FILE_OK, [](const std::vector<int>& a) { EXPECT_EQ(LockOf(a, 64), 0x80); }},
        {"block without register lines", Format::Address, 64, head + "otp_lock 1\n",
         OTP_FILE_REGISTERS_MISSING},
        {"no words, nothing missing", Format::Address, 0, head, OTP_FILE_OK,
         [](const std::vector<int>& a) { EXPECT_EQ(a[0], 0); }},
        {"lock name without a number", Format::Address, 64, head + "otp_lock\n" + AddressLines(2),
         OTP_FILE_LINE_FORMAT},
        {"register line short of its flag", Format::Address, 64, head + "0x100 0x5\n", OTP_FILE_LINE_FORMAT},
        {"target not named", Format::Address, 64,
         AddressLines(2) + "target_name Dunaro-3\n" + AddressLines(2), OTP_FILE_TARGET_NOT_FOUND},
        {"name matched as a whole word, case-sensitively", Format::Address, 64,
         "target_name dunaro-4\n" + AddressLines(2) + "target_name Dunaro-4x\n" + AddressLines(2),
         OTP_FILE_TARGET_NOT_FOUND},
        {"lines starting with a blank or # are skipped, a tab is not", Format::Address, 64,
         head + "# comment\n\n 0x100 0x5 1\n\t0x101 0x6 1\n", OTP_FILE_REGISTERS_MISSING,
         [](const std::vector<int>& a) {
             // The register line led by a blank is skipped, so word 0 keeps its fill value, while
             // the one led by a tab counts.
             EXPECT_EQ(EntryOf(a, 0).value, -7);
             EXPECT_EQ(EntryOf(a, 1).value, 6);
         }},
        {"the same name again continues the block", Format::Address, 64,
         head + "0x100 0x5 1\ntarget_name Dunaro-4\n0x101 0x6 0\n", OTP_FILE_OK,
         [](const std::vector<int>& a) { EXPECT_EQ(EntryOf(a, 1).burn, 0); }},
        {"CRLF lines", Format::Address, 64,
         "target_name Dunaro-4\r\n0x100 0x5 1\r\notp_lock 1\r\n0x101 0x6 2\r\n", OTP_FILE_OK,
         [](const std::vector<int>& a) {
             // A burn flag of 2 is stored as 1, so callers see only 0 or 1 for these lines.
             EXPECT_EQ(EntryOf(a, 1).burn, 1);
             EXPECT_EQ(LockOf(a, 64), 1);
         }},
        {"a word named twice does not stand for another", Format::Address, 64,
         head + "0x100 0x5 1\n0x100 0x6 1\n", OTP_FILE_REGISTERS_MISSING,
         [](const std::vector<int>& a) { EXPECT_EQ(EntryOf(a, 0).value, 6); }},
        // A line longer than 254 characters (its line end not counted) ends the file, before anything looks
        // at what it holds: the lines after it are not read.
        {"a line too long to judge", Format::Address, 64,
         head + "0x100 0x5 1 " + std::string(300, 'z') + "\n" + AddressLines(2), OTP_FILE_REGISTERS_MISSING,
         [](const std::vector<int>& a) {
             // The long line begins with a valid register entry, yet even word 0 is unchanged:
             // length is judged before content. The two boundary cases below pad the 11 characters
             // of "0x100 0x5 1" with 243 blanks to reach 254, and with 244 to reach 255.
             EXPECT_EQ(EntryOf(a, 0).value, -7);
             EXPECT_EQ(EntryOf(a, 1).value, -7);
         }},
        {"a long comment line ends the file too", Format::Address, 64,
         head + "#" + std::string(300, 'z') + "\n" + AddressLines(2), OTP_FILE_REGISTERS_MISSING},
        {"a long line after every word of the block", Format::Address, 64,
         head + AddressLines(2) + std::string(300, 'z') + "\n0x102 0x7 1\n", OTP_FILE_OK},
        {"a long line before the block", Format::Address, 64,
         " " + std::string(300, 'z') + "\n" + head + AddressLines(2), OTP_FILE_TARGET_NOT_FOUND},
        {"254 characters still fit", Format::Address, 64,
         head + "0x100 0x5 1" + std::string(243, ' ') + "\r\n0x101 0x6 1\n", OTP_FILE_OK},
        {"255 characters do not", Format::Address, 64,
         head + "0x100 0x5 1" + std::string(244, ' ') + "\r\n0x101 0x6 1\n", OTP_FILE_REGISTERS_MISSING},

        {"index format", Format::Index, 2048, "target_name Dunaro-4\n5 1234 1\n70 0x1 1\n-1 0x1 1\n",
         OTP_FILE_REGISTERS_MISSING,
         [](const std::vector<int>& a) {
             // Indexes 70 and -1 in this block are passed over without an error of their own,
             // unlike a bad address in the address format. The result reports only that words are
             // missing.
             EXPECT_EQ(EntryOf(a, 5).burn, 1);
             // With no hardware address in the line, the address slot receives the word index.
             EXPECT_EQ(EntryOf(a, 5).address, 5);
             // Values are read as hexadecimal even without a prefix, so "1234" becomes 0x1234.
             EXPECT_EQ(EntryOf(a, 5).value, 0x1234);
             // The array was filled with -7, so the 0 shows that the lock word is reset even by
             // the reader that knows no lock lines.
             EXPECT_EQ(LockOf(a, 2048), 0);
         }},
        {"index format, all words", Format::Index, 64, head + "0 0xA 1\n1 0xB 0\n", OTP_FILE_OK,
         [](const std::vector<int>& a) { EXPECT_EQ(EntryOf(a, 1).value, 0xB); }},
        {"index format has no lock lines", Format::Index, 2048, head + "arm_jtag_lock 1\n",
         OTP_FILE_LINE_FORMAT},
        {"index format counts each word once", Format::Index, 64, head + "0 0xA 1\n0 0xA 1\n",
         OTP_FILE_REGISTERS_MISSING},
        {"index format, a long line ends the file", Format::Index, 64,
         head + "0 0xA 1\n" + std::string(255, '1') + "\n1 0xB 1\n", OTP_FILE_REGISTERS_MISSING},
    };

    testsupport::TempDir dir;
    for (const Case& c : cases) {
        const auto path = dir / "otp.txt";
        // The same path is rewritten for each case, so no contents carry over.
        testsupport::WriteFile(path, c.contents);
        // Entries no line names keep what the caller's array held.
        std::vector<int> array(OtpArraySize(c.otpLength), -7);
        EXPECT_EQ(Read(c.format, "Dunaro-4", path.string(), array, c.otpLength), c.result) << c.what;
        if (c.check) {
            // The checks do not know which case they belong to; the trace adds its name to their
            // failure messages.
            SCOPED_TRACE(c.what);
            c.check(array);
        }
    }
}

TEST(OtpFile, TwoTargetBlocks) {
    const std::string path = testsupport::Fixture("app_target/otp_two_targets.txt").string();
    std::vector<int> array(OtpArraySize(64), 0);

    // The first block ends at the next target's name and still counts.
    EXPECT_EQ(CTargetConfig::ReadOtpFileByAddress("Dunaro-2", path, array, 64), OTP_FILE_OK);
    EXPECT_EQ(EntryOf(array, 0).value, 0x11111111);
    EXPECT_EQ(EntryOf(array, 1).burn, 0);
    // Only the lock of the first block may show up here, not the one set for the second target.
    EXPECT_EQ(LockOf(array, 64), OTP_LOCK);

    // The second is read past the first.
    EXPECT_EQ(CTargetConfig::ReadOtpFileByAddress("Dunaro-4", path, array, 64), OTP_FILE_OK);
    // The array holds signed ints, so a value with its top bit set comes back negative and the
    // expected constant is cast to match.
    EXPECT_EQ(EntryOf(array, 0).value, static_cast<int>(0xAAAAAAAA));
    EXPECT_EQ(EntryOf(array, 1).value, static_cast<int>(0xBBBBBBBB));
    // The array is reused from the first read, so finding this bit alone shows that the lock word
    // restarts from zero on each call. Bits add up only within one read.
    EXPECT_EQ(LockOf(array, 64), OTP_RTC_LOCK);

    std::vector<int> other(OtpArraySize(64), 9);
    EXPECT_EQ(CTargetConfig::ReadOtpFileByAddress("Dunaro-2", path + ".missing", other, 64),
              OTP_FILE_OPEN_FAILED);
    // Even when the file cannot be opened the lock word is cleared, while the entries keep what
    // the caller had there.
    EXPECT_EQ(LockOf(other, 64), 0);
    EXPECT_EQ(other[0], 9);
}

TEST(OtpFile, PathsThatAreNoOtpFileAreRefusedAtOnce) {
    testsupport::TempDir dir;
    // A plain blocking open of a FIFO waits for a writer, and none comes here, so a reader that
    // tried it would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The file begins with the wanted name, so it is the size, just over 1 MiB, that must cause
    // the refusal.
    testsupport::WriteFile(dir / "huge.txt", "target_name Dunaro-2\n" + std::string((1u << 20) + 1, '#'));
    for (const std::string& path :
         {(dir / "fifo").string(), std::string("/dev/zero"), (dir / "huge.txt").string()}) {
        std::vector<int> array(OtpArraySize(64), 9);
        EXPECT_EQ(CTargetConfig::ReadOtpFileByAddress("Dunaro-2", path, array, 64), OTP_FILE_OPEN_FAILED)
            << path;
        EXPECT_EQ(CTargetConfig::ReadOtpFileByIndex("Dunaro-2", path, array, 64), OTP_FILE_OPEN_FAILED)
            << path;
        EXPECT_EQ(array[0], 9);
    }
}

TEST(OtpFile, WritesStayInsideTheCallersArray) {
    testsupport::TempDir dir;
    const auto path = dir / "otp.txt";
    testsupport::WriteFile(path, "target_name T\notp_lock 1\n" + AddressLines(64));
    // The reader is given only the first four of eight ints; the other four show whether it wrote
    // past its span.
    std::vector<int> guard(8, 0x5A);
    std::span<int> small(guard.data(), 4); // room for one entry and a lock word, not for 2048 bits
    // The result describes the file, not the storage: 64 words were found, so it is OK although
    // only one entry fits. The lock word then follows that entry, at index 3.
    EXPECT_EQ(CTargetConfig::ReadOtpFileByAddress("T", path.string(), small, 2048), OTP_FILE_OK);
    EXPECT_EQ(std::vector<int>(guard.begin(), guard.begin() + 4), (std::vector<int>{1, 0x100, 0x1000, 1}));
    for (std::size_t i = 4; i < guard.size(); ++i) {
        EXPECT_EQ(guard[i], 0x5A) << i;
    }
    // Lengths beyond the largest OTP area are read as the largest one.
    std::vector<int> array(OtpArraySize(2048), 0);
    // A length of 2^31 bits is cut to 2048, which is what the array has room for.
    EXPECT_EQ(CTargetConfig::ReadOtpFileByAddress("T", path.string(), array, 1u << 31), OTP_FILE_OK);
    EXPECT_EQ(LockOf(array, 2048), OTP_LOCK);
}

TEST(OtpFile, AddressTable) {
    struct Case {
        int index;
        int address;
    } cases[] = {{0, 0x100},
                 {23, 0x117},
                 {24, 0x200},
                 {63, 0x227},
                 {64, kOtpAddressInvalid},
                 {-1, kOtpAddressInvalid}};
    for (const Case& c : cases) {
        EXPECT_EQ(CTargetConfig::GetOtpAddress(c.index), c.address) << c.index;
    }
    EXPECT_EQ(CTargetConfig::IsOtpIndexValid(-1, 2048), 0);
    // 512 bits make 16 words, so index 15 is the last valid one.
    EXPECT_EQ(CTargetConfig::IsOtpIndexValid(15, 512), 1);
    EXPECT_EQ(CTargetConfig::IsOtpIndexValid(16, 512), 0);
    // Address 0x200 belongs to word 24. A length of 512 bits ends at word 15 and does not reach
    // it, while 1024 bits go up to word 31.
    EXPECT_EQ(CTargetConfig::IsOtpAddressValid(0x200, 512), 0);
    EXPECT_EQ(CTargetConfig::IsOtpAddressValid(0x200, 1024), 1);
    // An address in the gap is invalid however long the area is.
    EXPECT_EQ(CTargetConfig::IsOtpAddressValid(0x118, 4096), 0);
}
