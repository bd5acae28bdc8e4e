/*
 * Fills, loads and stores the settings of one download scenario, with the OTP words held as one
 * flat array of ints. SetDefault and ReadConfig size that array from the OTP length, and the
 * bounded accessors and WriteConfig then work within the size it has. The erase and upload
 * settings live in a sibling section whose name both ReadConfig and WriteConfig take from
 * UploadEraseSection, so the two stay in step.
 */
#include "app_target/source/Scenario.h"

#include <algorithm>

namespace {

// "otpreg_value" and the index in at least two digits.
std::string OtpKey(std::size_t i) {
    return (i < 10 ? "otpreg_value0" : "otpreg_value") + std::to_string(i);
}

// bound counts bits, one int per 32. For 256 bits the array has 25 ints, so a bound of 256 reaches
// only indexes 0 to 7, and the lock word at 24 needs a bound of at least 800. The sign is tested
// first because a negative index would turn huge in the cast.
bool InBound(int index, int bound, std::size_t size) {
    return index >= 0 && index < bound / 32 && static_cast<std::size_t>(index) < size;
}

} // namespace

void CScenario::SetDefault(int otpLength, int /*targetId*/) {
    otp_values.assign(OtpArraySize(otpLength), 0);
    cmd_type = CMD_TYPE_ERASE | CMD_TYPE_WRITE;
    wait_after_dwl = 0;
    jump_delay = 0;
    burn_otp = 0;
    read_otp = 0;
    eraseupload_option = ERASE_UPLOAD_BINARY;
    upload_mode = UPLOAD_MODE_STANDARD;
    offset = 0;
    length = 0;
}

int CScenario::ReadConfig(const std::string& section, const CIniFile& ini, int otpLength, int /*targetId*/) {
    // Sizing comes before the key loop, which runs over otp_values.size(), and drops words left
    // from an earlier length.
    otp_values.assign(OtpArraySize(otpLength), 0);
    ini.ReadInt(section, "cmd_type", cmd_type, 16);
    ini.ReadBool(section, "wait_after_dwl", wait_after_dwl);
    ini.ReadInt(section, "jump_delay", jump_delay, 10);
    ini.ReadBool(section, "burn_otp", burn_otp);
    ini.ReadBool(section, "read_otp", read_otp);
    // Every int of the array is stored, addresses and values and the lock word included, so that a
    // word comes back with what it is to be burnt with. Files holding only the first N keys still read:
    // the missing keys read 0.
    for (std::size_t i = 0; i < otp_values.size(); ++i) {
        ini.ReadInt(section, OtpKey(i), otp_values[i], 16);
    }
    const std::string eraseUpload = UploadEraseSection(section);
    ini.ReadInt(eraseUpload, "eraseupload_option", eraseupload_option, 10);
    ini.ReadInt(eraseUpload, "upload_mode", upload_mode, 10);
    int value = 0;
    ini.ReadInt(eraseUpload, "offset", value, 16);
    offset = static_cast<uint32_t>(value);
    ini.ReadInt(eraseUpload, "length", value, 16);
    length = static_cast<uint32_t>(value);
    return 1;
}

void CScenario::WriteConfig(const std::string& section, const CIniFile& ini, int otpLength) const {
    ini.WriteIntIfChanged(section, "cmd_type", cmd_type, 16);
    ini.WriteBoolIfChanged(section, "wait_after_dwl", wait_after_dwl);
    ini.WriteIntIfChanged(section, "jump_delay", jump_delay, 10);
    ini.WriteBoolIfChanged(section, "burn_otp", burn_otp);
    ini.WriteBoolIfChanged(section, "read_otp", read_otp);
    // The array may have been sized for another length than the one passed: with 25 ints held and
    // 2048 bits asked (193 ints), 25 keys are written.
    const std::size_t count = std::min(otp_values.size(), OtpArraySize(otpLength));
    for (std::size_t i = 0; i < count; ++i) {
        ini.WriteIntIfChanged(section, OtpKey(i), otp_values[i], 16);
    }
    const std::string eraseUpload = UploadEraseSection(section);
    ini.WriteIntIfChanged(eraseUpload, "eraseupload_option", eraseupload_option, 10);
    ini.WriteIntIfChanged(eraseUpload, "upload_mode", upload_mode, 10);
    ini.WriteIntIfChanged(eraseUpload, "offset", static_cast<int>(offset), 16);
    ini.WriteIntIfChanged(eraseUpload, "length", static_cast<int>(length), 16);
}

// An index out of bounds reads 0, which the caller cannot tell from a stored 0.
int CScenario::GetOtpValue(int index, int bound) const {
    return InBound(index, bound, otp_values.size()) ? otp_values[static_cast<std::size_t>(index)] : 0;
}

void CScenario::SetOtpValue(int index, int value, int bound) {
    SetOtpBufferValue(index, value, bound, otp_values);
}

void CScenario::SetOtpBufferValue(int index, int value, int bound, std::span<int> buffer) {
    // A store out of bounds is dropped without notice.
    if (InBound(index, bound, buffer.size())) {
        buffer[static_cast<std::size_t>(index)] = value;
    }
}
