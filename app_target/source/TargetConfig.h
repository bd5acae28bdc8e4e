#pragma once

#include "app_target/source/IniFile.h"
#include "app_target/source/LinkConfig.h"
#include "app_target/source/MemoryDevice.h"
#include "app_target/source/Scenario.h"
#include "app_target/source/TargetType.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

// Bits of an OTP lock word, under the names an address-format OTP file sets them with.
enum OtpLockBit : int {
    OTP_LOCK = 0x01,
    OTP_TRIM_LOCK = 0x02,
    OTP_CHARGER_LOCK = 0x04,
    OTP_RTC_LOCK = 0x08,
    OTP_ANTI_ROLLBACK_LOCK = 0x10,
    OTP_ARM_JTAG_LOCK = 0x20,
    OTP_SEC_BOOT_LOCK = 0x40,
    OTP_SEC_KEYS_LOCK = 0x80,
};

enum OtpFileResult : int {
    OTP_FILE_OK = 0,
    OTP_FILE_OPEN_FAILED = 1,
    OTP_FILE_LINE_FORMAT = 2, // also a line too long to judge
    OTP_FILE_TARGET_NOT_FOUND = 3,
    OTP_FILE_REGISTERS_MISSING = 4, // some word of the target was named by no line
    OTP_FILE_BAD_ADDRESS = 5,
};

// Answer of CTargetConfig::GetOtpAddress for a word index outside the table.
inline constexpr int kOtpAddressInvalid = -1;

// The configuration record of one target: identity, capabilities, loaders, OTP geometry, memory choices,
// file paths, and the embedded memory locations, link configurations and scenario.
//
// The GUI thread owns it. During a run every worker of the run reads the one record through the getters;
// the six run-time switches are atomic because a worker clears the format request while others read.
// Texts and the other fields are not changed while a run is active.
class CTargetConfig {
public:
    // Texts empty, target type -1, every other number 0.
    CTargetConfig();
    CTargetConfig(const CTargetConfig&) = delete;
    CTargetConfig& operator=(const CTargetConfig&) = delete;
    virtual ~CTargetConfig() = default;

    // Clears the stored fields but otp_file, cur_memory and check_burn_otp_with_loader; target_visible,
    // target_uartchangeconfig and bootrom_uart_change_stop_parity become 1.
    void Reset();
    // Reset, then the built-in values of a target id 1..16 and the defaults of every sub-record.
    void SetDefault(int targetId);
    // Reads the section and its fourteen sub-sections; nothing is defaulted first. Always 1.
    int ReadConfig(std::string section, const CIniFile& ini);
    // Writes each key whose value in the file differs, then the sub-sections.
    void WriteConfig(const std::string& section, const CIniFile& ini) const;

    // OTP text files. They use no field of the record; the array has the OTP word array layout for
    // otpLength bits and every write stays within the span. A path that is not a regular file, or a
    // file above 1 MiB, gives OTP_FILE_OPEN_FAILED.
    static OtpFileResult ReadOtpFileByAddress(const std::string& targetName, const std::string& path,
                                              std::span<int> otpArray, unsigned otpLength);
    static OtpFileResult ReadOtpFileByIndex(const std::string& targetName, const std::string& path,
                                            std::span<int> otpArray, unsigned otpLength);
    // Register address of word 0..63; kOtpAddressInvalid for any other index.
    static int GetOtpAddress(int wordIndex);
    static int IsOtpIndexValid(int wordIndex, unsigned otpLength);
    static int IsOtpAddressValid(int address, unsigned otpLength);

    std::string GetTargetName() const { return target_name; }
    int GetTargetId() const { return target_id; }
    int GetTargetType() const { return target_type; }
    int IsDunaroFamily() const { return target_type == TARGET_TYPE_DUNARO ? 1 : 0; }
    int GetTargetVisible() const { return target_visible; }

    // Sub-records. An index outside 0..9 (locations) or 0..3 (links), as a hand-edited file may hold,
    // gives an absent record instead of reaching outside the array; what is written into that record is
    // dropped. The stored index itself is kept and written back unchanged.
    CMemoryDevice* GetMemoryDevice(int index);
    const CMemoryDevice* GetMemoryDevice(int index) const;
    int GetCurMemory() const { return cur_memory; }
    void SetCurMemory(int index) { cur_memory = index; }
    CMemoryDevice* GetCurrentMemoryDevice() { return GetMemoryDevice(cur_memory); }
    const CMemoryDevice* GetCurrentMemoryDevice() const { return GetMemoryDevice(cur_memory); }
    int GetLoaderMemory() const { return loader_memory; }
    void SetLoaderMemory(int index) { loader_memory = index; }
    CMemoryDevice* GetLoaderMemoryDevice() { return GetMemoryDevice(loader_memory); }
    const CMemoryDevice* GetLoaderMemoryDevice() const { return GetMemoryDevice(loader_memory); }
    int GetSecondLoaderMemory() const { return secondloader_memory; }
    CLinkConfig* GetLinkConfig(int index);
    const CLinkConfig* GetLinkConfig(int index) const;
    CScenario* GetScenario() { return &m_scenario; }
    const CScenario* GetScenario() const { return &m_scenario; }

    int GetExtLoader() const { return ext_loader; }
    void SetExtLoader(bool value) { ext_loader = value ? 1 : 0; }
    std::string GetLoaderFile() const { return loader_file; }
    void SetLoaderFile(const std::string& value) { loader_file = value; }
    std::string GetExtLoaderPath() const { return extloader_path; }
    void SetExtLoaderPath(const std::string& value) { extloader_path = value; }
    std::string GetUploadFile() const { return upload_file; }
    void SetUploadFile(const std::string& value) { upload_file = value; }
    std::string GetUploadPath() const { return upload_path; }
    void SetUploadPath(const std::string& value) { upload_path = value; }
    void SetPttFile(const std::string& value) { ptt_file = value; }
    std::string GetOtpFile() const { return otp_file; }
    void SetOtpFile(const std::string& value) { otp_file = value; }
    int GetAppType() const { return app_type; }
    void SetAppType(int value) { app_type = value; }
    int GetPartitionMode() const { return partition_mode; }
    int GetTargetUsbIsInUse() const { return target_usb_is_in_use; }
    void SetTargetUsbIsInUse(int value) { target_usb_is_in_use = value; }

    int GetMainLoaderId() const { return mainloader_id; }
    int GetLoaderOfMainLoaderId() const { return loaderofmainloader_id; }
    int GetUartLoaderOfMainLoaderId() const { return plentryuartloaderofmainloader_id; }
    int GetFbLoaderId() const { return fbloader_id; }
    int GetSignatureLength() const { return signature_length; }
    int GetSignatureReturn() const { return signature_return; }
    int GetTargetAesMode() const { return target_aes_mode; }
    uint32_t GetBootRomLoadMaxRam() const { return bootrom_loadmaxram; }
    int GetDefaultBbmVersion() const { return default_bbm_version; }
    // The OTP length in bits as everything sizes arrays and loops with it: clamped to 0..2048 (the
    // stored value is written back as it was read).
    int GetOtpLength() const { return ClampOtpLength(otp_length); }
    uint32_t GetOtpSecureAddress() const { return otp_secure_address; }

    int GetStopPoint() const { return stop_point; }
    void SetStopPoint(int value) { stop_point = value; }
    int GetCheckBurnOtpWithLoader() const { return check_burn_otp_with_loader; }
    void SetCheckBurnOtpWithLoader(int value) { check_burn_otp_with_loader = value; }

    // Run-time switches: never stored, 0 in every new record.
    int GetFormatBbm() const { return format_bbm.load(); }
    void SetFormatBbm(int value) { format_bbm.store(value); }
    // Takes the one-shot switch for one phone of the run: true for the caller that turned it from 1 to 0.
    bool ClaimFormatBbm() {
        int on = 1;
        return format_bbm.compare_exchange_strong(on, 0);
    }
    int GetDebugFeaturesEnabled() const { return debug_features_enabled.load(); }
    void SetDebugFeaturesEnabled(int value) { debug_features_enabled.store(value); }
    int GetDisableBbm() const { return disable_bbm.load(); }
    void SetDisableBbm(int value) { disable_bbm.store(value); }
    int GetForceInternalRam() const { return force_internal_ram.load(); }
    void SetForceInternalRam(int value) { force_internal_ram.store(value); }
    int GetDisableEcc() const { return disable_ecc.load(); }
    void SetDisableEcc(int value) { disable_ecc.store(value); }
    int GetSkipReadErrors() const { return skip_read_errors.load(); }
    void SetSkipReadErrors(int value) { skip_read_errors.store(value); }

    int GetTargetUsb() const { return target_usb; }
    int GetTargetUart() const { return target_uart; }
    int GetBootRomUartSynchroMode() const { return bootrom_uart_synchro_mode; }
    int GetBootRomUartChangeStopParity() const { return bootrom_uart_change_stop_parity; }
    int GetTargetUartChangeConfig() const { return target_uartchangeconfig; }
    int GetBootRomReadVersion() const { return bootrom_read_version; }
    int GetBootRomParamNeeded() const { return bootrom_param_needed; }
    int GetLoaderReadOtp() const { return loader_read_otp; }
    int GetLoaderBurnOtp() const { return loader_burn_otp; }
    int GetBootRomReadOtp() const { return bootrom_read_otp; }
    int GetBootRomBurnOtp() const { return bootrom_burn_otp; }
    int IsReadOtpSupported() const { return loader_read_otp != 0 || bootrom_read_otp != 0 ? 1 : 0; }
    int IsBurnOtpSupported() const { return loader_burn_otp != 0 || bootrom_burn_otp != 0 ? 1 : 0; }
    int GetPlEntryOtpLock() const { return plentry_otp_lock; }
    int GetEbiAvailable() const { return ebi_available; }
    int GetSdiAvailable() const { return sdi_available; }
    int GetNfiAvailable() const { return nfi_available; }
    // NOR and Pellix are kinds of external-bus location: offered only with the external bus.
    int GetNorAvailable() const { return ebi_available == 1 ? nor_available : 0; }
    int GetPellixAvailable() const { return ebi_available == 1 ? pellix_available : 0; }
    int GetCalcSigAvailable() const { return calcsig_available; }
    int GetAesSupported() const { return aes_supported; }
    int GetPkiSupported() const { return pki_supported; }
    int GetSemiProtec() const { return semi_protec; }
    int GetTwoStepLoader() const { return two_step_loader; }
    int GetTargetLinux() const { return target_linux; }
    int GetTargetMorvik() const { return target_morvik; }

    struct KeyDef; // one configuration key of the section (TargetConfig.cpp)

private:
    static std::span<const KeyDef> Keys();

    // Run-time switches.
    std::atomic<int> format_bbm{0};
    int check_burn_otp_with_loader = 0;
    std::atomic<int> disable_bbm{0};
    std::atomic<int> force_internal_ram{0};
    std::atomic<int> disable_ecc{0};
    std::atomic<int> skip_read_errors{0};
    std::atomic<int> debug_features_enabled{0};

    std::string target_name;
    int app_type = 0;
    int partition_mode = 0;
    std::string upload_file;
    std::string loader_file;
    std::string fbloader_file;
    std::string upload_path;
    std::string ptt_file;
    std::string extloader_path;
    int ext_loader = 0;
    int bootrom_uart_synchro_mode = 0;
    int stop_point = 0;
    int target_usb = 0;
    int target_uart = 0;
    int bootrom_uart_change_stop_parity = 0; // key "bootrom_uart_change_stop&parity"
    int plentry_otp_lock = 0;
    int loader_read_otp = 0;
    int loader_burn_otp = 0;
    int bootrom_read_otp = 0;
    int bootrom_burn_otp = 0;
    int bootrom_param_needed = 0;
    int bootrom_read_version = 0;
    int ebi_available = 0;
    int sdi_available = 0;
    int nfi_available = 0;
    int nor_available = 0;
    int pellix_available = 0;
    int calcsig_available = 0;
    int aes_supported = 0;
    int pki_supported = 0;
    int semi_protec = 0;
    int two_step_loader = 0;
    int target_linux = 0;
    int target_morvik = 0;
    int target_uartchangeconfig = 0;
    int target_visible = 0;
    int target_usb_is_in_use = 0;
    uint32_t otp_address = 0;
    uint32_t otp_secure_address = 0;
    int otp_length = 0; // as stored; see GetOtpLength
    int default_bbm_version = 0;
    uint32_t bootrom_loadmaxram = 0;
    int target_id = 0;
    int loader_id = 0;
    int fbloader_id = 0;
    int mainloader_id = 0;
    int loaderofmainloader_id = 0;
    int plentryuartloaderofmainloader_id = 0;
    int cur_memory = 0;
    int loader_memory = 0;
    int secondloader_memory = 0;
    int signature_length = 0;
    int signature_return = 0;
    int target_aes_mode = 0;
    int target_type = TARGET_TYPE_NONE;
    std::string otp_file;

    std::array<CMemoryDevice, kMemoryDeviceCount> m_memoryDevices;
    std::array<CLinkConfig, kLinkConfigCount> m_linkConfigs;
    CScenario m_scenario;
};
