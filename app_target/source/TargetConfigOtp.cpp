// OTP text files and the OTP address table of CTargetConfig.

#include "app_target/source/NumberText.h"
#include "app_target/source/TargetConfig.h"
#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

// A line holds at most this many characters (without its line end).
constexpr std::size_t kMaxLineLength = 254;
// An OTP file names at most 64 words: a file far larger is no OTP file.
constexpr std::size_t kMaxOtpFile = std::size_t{1} << 20;

struct LockName {
    std::string_view name;
    int bit;
};
constexpr std::array<LockName, 8> kLockNames{{
    {"otp_lock", OTP_LOCK},
    {"trim_lock", OTP_TRIM_LOCK},
    {"charger_lock", OTP_CHARGER_LOCK},
    {"rtc_lock", OTP_RTC_LOCK},
    {"anti_rollback_lock", OTP_ANTI_ROLLBACK_LOCK},
    {"arm_jtag_lock", OTP_ARM_JTAG_LOCK},
    {"sec_boot_lock", OTP_SEC_BOOT_LOCK},
    {"sec_keys_lock", OTP_SEC_KEYS_LOCK},
}};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads words and numbers off a line the way the file's scanf-style formats do: each field skips the
// white space before it.
class LineScanner {
public:
    explicit LineScanner(std::string_view line) : m_rest(line) {}

    bool Word(std::string_view& word) {
        SkipBlanks();
        std::size_t n = 0;
        while (n < m_rest.size() && !IsBlank(m_rest[n])) {
            ++n;
        }
        word = m_rest.substr(0, n);
        m_rest.remove_prefix(n);
        return n > 0;
    }
    bool Hex(uint32_t& value) { return Number(16, value); }
    bool Decimal(int& value) {
        uint32_t v = 0;
        const bool ok = Number(10, v);
        value = static_cast<int>(v);
        return ok;
    }

private:
    void SkipBlanks() {
        while (!m_rest.empty() && IsBlank(m_rest.front())) {
            m_rest.remove_prefix(1);
        }
    }
    bool Number(int radix, uint32_t& value) {
        const std::size_t n = app_target::ScanUnsigned(m_rest, radix, value);
        m_rest.remove_prefix(n);
        return n > 0;
    }

    std::string_view m_rest;
};

// Reads lines of a text file, keeping at most a few characters beyond the line limit so that a huge
// line costs no memory; a line beyond the limit (its line end not counted) is reported as too long.
class LineReader {
public:
    explicit LineReader(std::istream& in) : m_in(in) {}

    bool Next(std::string& line, bool& tooLong) {
        line.clear();
        bool overflow = false;
        bool any = false;
        char c = 0;
        while (m_in.get(c)) {
            any = true;
            if (c == '\n') {
                break;
            }
            if (line.size() <= kMaxLineLength + 1) {
                line.push_back(c);
            } else {
                overflow = true;
            }
        }
        if (!any) {
            return false;
        }
        if (!overflow && !line.empty() && line.back() == '\r') {
            line.pop_back(); // CRLF files
        }
        tooLong = overflow || line.size() > kMaxLineLength;
        return true;
    }

private:
    std::istream& m_in;
};

enum class Format { Address, Index };

void Store(std::span<int> array, std::size_t index, int value) {
    if (index < array.size()) {
        array[index] = value;
    }
}

void StoreEntry(std::span<int> array, int word, int burn, int address, uint32_t value) {
    const auto base = static_cast<std::size_t>(3 * word);
    Store(array, base, burn != 0 ? 1 : 0);
    Store(array, base + 1, address);
    Store(array, base + 2, static_cast<int>(value));
}

OtpFileResult ReadOtpFile(Format format, const std::string& targetName, const std::string& path,
                          std::span<int> array, unsigned otpLength) {
    const int words = OtpWordCount(otpLength);
    const std::size_t lockIndex = OtpLockWordIndex(otpLength);
    Store(array, lockIndex, 0);

    // Opened as any outside file: a FIFO or a device is never waited on, a huge file never read.
    std::string text;
    if (!platform::file::ReadRegularFile(path, kMaxOtpFile, text).Ok()) {
        return OTP_FILE_OPEN_FAILED;
    }
    std::istringstream in(text);

    bool inBlock = false;
    bool blockSeen = false;
    bool formatError = false;
    bool badAddress = false;
    // A word counts once however many lines name it: the file is complete only when every word was named.
    std::vector<bool> named(static_cast<std::size_t>(words), false);
    int lockWord = 0;

    LineReader reader(in);
    std::string line;
    bool tooLong = false;
    while (reader.Next(line, tooLong)) {
        if (tooLong) {
            break; // a longer line ends the file for every reader of these files, whatever it holds
        }
        if (line.empty() || line.front() == '#' || line.front() == ' ') {
            continue;
        }
        LineScanner scan(line);
        std::string_view first;
        scan.Word(first);
        if (first == "target_name") {
            std::string_view name;
            if (scan.Word(name) && name == targetName) {
                inBlock = true;
                blockSeen = true;
                continue;
            }
            if (inBlock) {
                break; // the next target's block: the rest of the file is not ours
            }
        }
        if (!inBlock) {
            continue;
        }

        if (format == Format::Address) {
            uint32_t number = 0;
            if (first.empty() || !scan.Hex(number)) {
                formatError = true;
                break;
            }
            const auto lock = std::find_if(kLockNames.begin(), kLockNames.end(),
                                           [&](const LockName& l) { return l.name == first; });
            if (lock != kLockNames.end()) {
                if (number != 0) {
                    lockWord |= lock->bit;
                    Store(array, lockIndex, lockWord);
                }
                continue;
            }
            LineScanner fields(line);
            uint32_t address = 0;
            uint32_t value = 0;
            int burn = 0;
            if (!fields.Hex(address) || !fields.Hex(value) || !fields.Decimal(burn)) {
                formatError = true;
                break;
            }
            int word = 0;
            while (word < words && static_cast<uint32_t>(CTargetConfig::GetOtpAddress(word)) != address) {
                ++word;
            }
            if (word == words) {
                badAddress = true;
                break;
            }
            StoreEntry(array, word, burn, static_cast<int>(address), value);
            named[static_cast<std::size_t>(word)] = true;
        } else {
            LineScanner fields(line);
            int index = 0;
            uint32_t value = 0;
            int burn = 0;
            if (!fields.Decimal(index) || !fields.Hex(value) || !fields.Decimal(burn)) {
                formatError = true;
                break;
            }
            if (!CTargetConfig::IsOtpIndexValid(index, otpLength)) {
                continue;
            }
            StoreEntry(array, index, burn, index, value);
            named[static_cast<std::size_t>(index)] = true;
        }
    }

    if (formatError) {
        return OTP_FILE_LINE_FORMAT;
    }
    if (!blockSeen) {
        return OTP_FILE_TARGET_NOT_FOUND;
    }
    if (badAddress) {
        return OTP_FILE_BAD_ADDRESS;
    }
    if (std::find(named.begin(), named.end(), false) != named.end()) {
        return OTP_FILE_REGISTERS_MISSING;
    }
    return OTP_FILE_OK;
}

} // namespace

OtpFileResult CTargetConfig::ReadOtpFileByAddress(const std::string& targetName, const std::string& path,
                                                  std::span<int> otpArray, unsigned otpLength) {
    return ReadOtpFile(Format::Address, targetName, path, otpArray, otpLength);
}

OtpFileResult CTargetConfig::ReadOtpFileByIndex(const std::string& targetName, const std::string& path,
                                                std::span<int> otpArray, unsigned otpLength) {
    return ReadOtpFile(Format::Index, targetName, path, otpArray, otpLength);
}

int CTargetConfig::GetOtpAddress(int wordIndex) {
    if (wordIndex >= 0 && wordIndex < 24) {
        return 0x100 + wordIndex;
    }
    if (wordIndex >= 24 && wordIndex < 64) {
        return 0x200 + (wordIndex - 24);
    }
    return kOtpAddressInvalid;
}

int CTargetConfig::IsOtpIndexValid(int wordIndex, unsigned otpLength) {
    return static_cast<unsigned>(wordIndex) < static_cast<unsigned>(OtpWordCount(otpLength)) ? 1 : 0;
}

int CTargetConfig::IsOtpAddressValid(int address, unsigned otpLength) {
    const int words = OtpWordCount(otpLength);
    for (int i = 0; i < words; ++i) {
        if (GetOtpAddress(i) == address) {
            return 1;
        }
    }
    return 0;
}
