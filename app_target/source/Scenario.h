#pragma once

#include "app_target/source/IniFile.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Command mask of a run (a scenario's cmd_type).
enum CmdType : int {
    CMD_TYPE_ERASE = 0x01,
    CMD_TYPE_WRITE = 0x02,
    CMD_TYPE_EXEC = 0x04,
    CMD_TYPE_UPLOAD = 0x08,
    CMD_TYPE_CALCSIG = 0x10,
    CMD_TYPE_VERIFY = 0x20,
    CMD_TYPE_BURN_OTP = 0x40,
    CMD_TYPE_CRC = 0x80,
    CMD_TYPE_READ_OTP = 0x100,
    CMD_TYPE_SKIP_LOADER = 0x200, // stored and restored by the window; nothing in a download acts on it
};

enum EraseUploadOption : int {
    ERASE_UPLOAD_COMPLETE = 0,
    ERASE_UPLOAD_PARTITION = 1,
    ERASE_UPLOAD_BINARY = 2,
    ERASE_UPLOAD_CUSTOM = 3, // the only option that uses offset and length
};

enum UploadMode : int {
    UPLOAD_MODE_STANDARD = 0,
    UPLOAD_MODE_RAW = 1,
    UPLOAD_MODE_AUTO = 2,
};

// One word of an OTP word array: three ints, in this order.
struct OtpRegEntry {
    int burn;    // 1 when the word is to be burnt
    int address; // register address on the first target type, the word index on the others
    int value;
};
static_assert(sizeof(OtpRegEntry) == 3 * sizeof(int));

// The OTP word array of a target with L bits of OTP: N = L / 32 entries of three ints, then the lock word
// at int 3N; (3 * L) / 32 + 1 ints in all. L is taken clamped to 0..kMaxOtpLength wherever it sizes an
// array or a loop, so a hand-edited length cannot make one huge.
inline constexpr int kMaxOtpLength = 2048;
constexpr int ClampOtpLength(int64_t bits) {
    return bits < 0 ? 0 : bits > kMaxOtpLength ? kMaxOtpLength : static_cast<int>(bits);
}
constexpr int OtpWordCount(int64_t bits) {
    return ClampOtpLength(bits) / 32;
}
constexpr std::size_t OtpArraySize(int64_t bits) {
    return static_cast<std::size_t>(3 * ClampOtpLength(bits) / 32 + 1);
}
constexpr std::size_t OtpLockWordIndex(int64_t bits) {
    return static_cast<std::size_t>(3 * OtpWordCount(bits));
}

// The download scenario of a target: what a run does, the execute delay, the OTP settings and the range
// of erase and upload.
class CScenario {
public:
    // Every field 0 and the OTP word array empty until SetDefault or ReadConfig.
    CScenario() = default;
    CScenario(const CScenario&) = default;
    CScenario& operator=(const CScenario&) = default;
    virtual ~CScenario() = default;

    // Command mask erase and write, option "Binary", the rest 0, and a zeroed OTP word array for
    // otpLength bits. The target id is not used.
    void SetDefault(int otpLength, int targetId = 0);
    // Reads section (cmd_type ... otpreg_valueNN) and section + "_upload_erase_config"; nothing is
    // defaulted first. Always 1.
    int ReadConfig(const std::string& section, const CIniFile& ini, int otpLength, int targetId = 0);
    // Writes each key whose stored value differs, the whole OTP word array included.
    void WriteConfig(const std::string& section, const CIniFile& ini, int otpLength) const;

    static std::string UploadEraseSection(const std::string& section) {
        return section + "_upload_erase_config";
    }

    int GetCmdType() const { return cmd_type; }
    void SetCmdType(int value) { cmd_type = value; }
    int GetJumpDelay() const { return jump_delay; }
    void SetJumpDelay(int value) { jump_delay = value; }
    int GetEraseUploadOption() const { return eraseupload_option; }
    void SetEraseUploadOption(int value) { eraseupload_option = value; }
    int GetUploadMode() const { return upload_mode; }
    void SetUploadMode(int value) { upload_mode = value; }
    uint32_t GetOffset() const { return offset; }
    void SetOffset(uint32_t value) { offset = value; }
    uint32_t GetLength() const { return length; }
    void SetLength(uint32_t value) { length = value; }

    // OTP word array access bounded by the caller in bits: int index is reached when
    // 0 <= index < bound / 32, and never beyond the array itself.
    int GetOtpValue(int index, int bound) const;
    void SetOtpValue(int index, int value, int bound);
    // The same bounded store into a caller's array of the same layout (the scenario is not touched);
    // never writes beyond the buffer's own size.
    static void SetOtpBufferValue(int index, int value, int bound, std::span<int> buffer);

    // The whole OTP word array (entries and lock word), for copying into and out of working buffers.
    const std::vector<int>& GetOtpArray() const { return otp_values; }

private:
    int cmd_type = 0;
    int wait_after_dwl = 0;
    int burn_otp = 0;
    int read_otp = 0;
    int jump_delay = 0;
    std::vector<int> otp_values;
    int eraseupload_option = 0;
    int upload_mode = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};
