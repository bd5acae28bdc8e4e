// The boot-ROM dialogue: the wait for the boot ROM, its serial settings, the chip's protection and the
// security object it needs, the chip's identity, the challenges the unlocks sign, and the chip
// signature.

#include "app_sequencer/source/Sequencer.h"

#include "link/LinkCommands.h"
#include "link/UartResult.h"
#include "platform/clock/Clock.h"
#include "platform/text/Format.h"
#include "security/SecurityAES.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include <algorithm>
#include <filesystem>

namespace {

constexpr int kCommandTimeoutMs = 1000;
constexpr int kSynchroTimeoutMs = 10;
constexpr int kNoTimeLimit = -1;
// A link that bounds the connection wait itself answers its time-out: the next try follows, at most one
// a second.
constexpr uint32_t kConnectionTryMs = 1000;
constexpr uint32_t kUsbBootRomWaitMs = 1000;
constexpr uint32_t kAfterUnlockWaitMs = 100;
constexpr uint8_t kBootRomTimeout = 255;
constexpr uint8_t kProtectionRegister = 31;
constexpr std::size_t kProtectionAnswer = 4;
constexpr std::size_t kRandomLength = 16;
constexpr std::size_t kSignatureRoom = 32;
constexpr std::size_t kLongestSignatureAnswer = 77;
constexpr std::size_t kCcmAnswer = 77;
// The serial link's settings indexes that the boot ROM's character format can express.
constexpr int kEightDataBits = 3;
constexpr int kHighestParity = 2;

// Waits out the rest of `periodMs` from `start`: a try that came back at once does not spin the core.
void Pace(uint32_t start, uint32_t periodMs) {
    if (const uint32_t spent = platform::TickMs() - start; spent < periodMs) {
        platform::SleepMs(periodMs - spent);
    }
}

// The bytes from the last received to the first, two upper-case digits each.
std::string LastFirst(std::span<const uint8_t> bytes) {
    std::string text;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        text += platform::text::Format("%02X", *it);
    }
    return text;
}

} // namespace

int CSequencer::BR_InitializeDialog() {
    SeqTraceLevel("CSequencer::BR_InitializeDialog()\n", "CALL");
    m_bSecureChip = 0;
    const bool serial = !UsesUsb();
    if (serial && m_pTarget->GetBootRomUartSynchroMode() != 0) {
        if (const int r = WaitSynchro(); r != 1) {
            return r;
        }
    } else {
        if (!serial) {
            platform::SleepMs(kUsbBootRomWaitMs);
        }
        if (m_bBootRomOpened != 0) {
            m_Link.CopyRecord(*m_pTarget->GetLinkConfig(LINK_BR_DFLT)->GetLinkRecord());
            if (!serial) {
                ReopenLink("Error during Communication initialization (in BR_InitializeDialog)");
            }
        } else {
            m_bBootRomOpened = 1;
        }
        int r = serial ? WaitConnection() : m_Link.Send(CMD_BR_WAITCON, {}, {}, kNoTimeLimit);
        if (r != 1) {
            SeqTraceInfo(
                platform::text::Format("ThreadID:%d, ERROR WHILE CMD_BR_WAITCON: %d\n", m_nSequencerId, r));
            return r;
        }
        const uint8_t timeout = kBootRomTimeout;
        r = m_Link.Send(CMD_BR_SET_TIMEOUT, std::span(&timeout, 1), {}, kCommandTimeoutMs);
        if (r != 1) {
            Fail(r, "Error during set timeout");
        }
        if (serial && m_pTarget->GetTargetUartChangeConfig() != 0) {
            ChangeBootRomUartConfig();
        }
    }
    if (m_pTarget->GetPkiSupported() != 0) {
        DetectProtection(0);
    } else {
        m_bPkiProtected = 0;
    }
    // A dialogue before this one may have left an object of another kind.
    m_pSecurity.reset();
    if (m_bPkiProtected != 0) {
        m_pSecurity = std::make_unique<CSecurityPKI>();
        m_pSecurity->SetKeyDirectory(m_strWorkFolder);
    } else if (m_pTarget->GetAesSupported() != 0) {
        m_pSecurity = std::make_unique<CSecurityAES>(m_strWorkFolder);
    }
    if (m_bPkiProtected != 0) {
        m_pSecurity->SetEnabledKeys(0);
        ReadPkiSettings();
    }
    if (m_pTarget->GetBootRomReadVersion() != 0) {
        ReadProductId();
        ReadScromVersion();
    }
    const bool dunaro = IsDunaroTarget();
    if (!dunaro) {
        ShowStatus(0);
    }
    GetMagicNumber();
    GetRandomChallenge();
    RunUnlockSequence();
    if (!dunaro) {
        platform::SleepMs(kAfterUnlockWaitMs);
        if (m_pTarget->GetAesSupported() != 0 && m_pTarget->GetPkiSupported() == 0) {
            DetectProtection(1);
        }
    }
    SeqTraceLevel("CSequencer::BR_InitializeDialog(), Result=1\n", "END CALL");
    return 1;
}

int CSequencer::WaitConnection() {
    // An operator may power the phones one after another: only STOP (the abort flag, the abort function)
    // or the worker's end stops the wait.
    for (;;) {
        const uint32_t start = platform::TickMs();
        const int r = m_Link.Send(CMD_BR_WAITCON, {}, {}, kNoTimeLimit);
        if (r != COMERR_TIMEOUT) {
            return r;
        }
        if (WaitBrokenOff()) {
            return COMERR_ABORT;
        }
        Pace(start, kConnectionTryMs);
    }
}

int CSequencer::WaitSynchro() {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Please power up the target.", m_nSequencerId);
    for (;;) {
        const uint32_t start = platform::TickMs();
        const int r = m_Link.Send(CMD_BR_UART_SYNCHRO, {}, {}, kSynchroTimeoutMs);
        if (r == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Target responding...", m_nSequencerId);
            return r;
        }
        if (r == COMERR_ABORT || WaitBrokenOff()) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Abort received in WaitSynchro", m_nSequencerId);
            return COMERR_ABORT;
        }
        Pace(start, kSynchroTimeoutMs);
    }
}

void CSequencer::ChangeBootRomUartConfig() {
    const LinkRecord& wanted = *m_pTarget->GetLinkConfig(LINK_BR_USER)->GetLinkRecord();
    const uint8_t baud = static_cast<uint8_t>(wanted.baudrate);
    int r = m_Link.Send(CMD_BR_CHANGE_BAUDRATE, std::span(&baud, 1), {}, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during change baud rate with Bootrom");
    }
    m_Link.Record().baudrate = wanted.baudrate;
    r = m_Link.ChangeConfig();
    if (r != 1) {
        Fail(r, "Error during change UART config with Bootrom (baudrate)");
    }
    if (m_pTarget->GetBootRomUartChangeStopParity() == 0) {
        return;
    }
    if (wanted.databit != kEightDataBits) {
        Fail(r, "Error during change UART config with Bootrom. Change of word length forbidden");
    }
    if (wanted.parity < 0 || wanted.parity > kHighestParity) {
        Fail(r, "Error during change UART config with Bootrom (bad parity)");
    }
    if (wanted.stopbit != 0 && wanted.stopbit != 2) {
        Fail(r, "Error during change UART config with Bootrom. Bad number of stop bits");
    }
    uint8_t format = 0;
    format += wanted.parity == 1 ? 0x08 : wanted.parity == 2 ? 0x18 : 0;
    format += wanted.stopbit == 2 ? 0x04 : 0;
    r = m_Link.Send(CMD_BR_CHANGE_UART_CONFIG, std::span(&format, 1), {}, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during change parity, stop bit");
    }
    m_Link.Record().parity = wanted.parity;
    m_Link.Record().stopbit = wanted.stopbit;
    r = m_Link.ChangeConfig();
    if (r != 1) {
        Fail(r, "Error during change UART config with Bootrom (mode)");
    }
}

void CSequencer::ReadProtectionRegister() {
    m_RxBuffer.fill(0);
    const bool dunaro = IsDunaroTarget();
    static constexpr uint8_t kAddressed[] = {0x01, 0x04};
    static constexpr uint8_t kIndexed[] = {kProtectionRegister};
    const std::span<const uint8_t> tx =
        dunaro ? std::span<const uint8_t>(kAddressed) : std::span<const uint8_t>(kIndexed);
    const char* text = dunaro ? "Error during read OTP 0x104 register" : "Error during read OTP31 register";
    int received = 0;
    const int r = m_Link.Send(CMD_BR_READ_OTP, tx, std::span(m_RxBuffer).first(kProtectionAnswer),
                              kCommandTimeoutMs, &received);
    if (r != 1) {
        Fail(0, text);
    }
    if (received != static_cast<int>(kProtectionAnswer)) {
        Fail(COMERR_SHORTRECEPTION, text);
    }
}

void CSequencer::DetectProtection(int mode) {
    if (mode == 1) {
        BR_ChipSetIsSecure(m_pTarget->GetOtpSecureAddress());
        return;
    }
    if (IsDunaroTarget()) {
        m_nChallengeKind = CHALLENGE_MAGIC_HIGH;
        ReadProtectionRegister();
        const uint8_t b0 = m_RxBuffer[0];
        m_bSecureDwlOtpBit = (b0 & 0x80) != 0 ? 1 : 0;
        m_bHcmOtpBit = (b0 & 0x20) != 0 ? 1 : 0;
        m_bJtagLocked = 0;
        // Only a missing file reads as no lock: one that is there (or cannot even be looked at) but
        // cannot be read would hide an arm_jtag_lock the operator set.
        m_IniFile.Open(security::FindPkiIni(m_strWorkFolder));
        if (const std::string problem = m_IniFile.ReadProblem(); !problem.empty()) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, problem, m_nSequencerId);
            Fail(SEQERR_PKI_INI_WRONG, "Wrong Pki ini file");
        }
        int value = 0; // also without the file
        m_IniFile.ReadInt(security::PKI_SECTION, "arm_jtag_lock", value, 16);
        m_bJtagLocked = value == 1 && (b0 & 0x10) == 0 ? 1 : 0;
        m_bSecureChip = m_bSecureDwlOtpBit != 0 || m_bHcmOtpBit != 0 || m_bJtagLocked != 0 ? 1 : 0;
        if (m_bSecureChip != 0) {
            m_bPkiProtected = 1;
            if (m_bSecureDwlOtpBit == 0 && m_bHcmOtpBit == 0) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          "In pki_data.ini file, arm_jtag_lock found set to 1", m_nSequencerId);
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          "Device considered as protected only using the Unlock Debug PKI feature",
                          m_nSequencerId);
            }
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Protected device using PKI features detected",
                      m_nSequencerId);
        } else {
            m_bPkiProtected = 0;
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Unprotected device detected", m_nSequencerId);
        }
        return;
    }
    ReadProtectionRegister();
    const uint8_t b0 = m_RxBuffer[0];
    const uint8_t b3 = m_RxBuffer[3];
    if ((b3 & 0x80) != 0 || (b0 & 0x08) != 0) {
        m_bSecureChip = 1;
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Protected device detected", m_nSequencerId);
    } else {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Unprotected device detected", m_nSequencerId);
    }
    m_bPkiProtected = (b3 & 0x40) != 0 ? 1 : 0;
    if (m_bPkiProtected != 0) {
        m_nChallengeKind = b0 & 0x03;
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "PKI security mode detected", m_nSequencerId);
    } else {
        m_nChallengeKind = 0;
    }
}

void CSequencer::BR_ChipSetIsSecure(uint32_t address) {
    m_bSecureChip = 0;
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    int r = m_Link.Send(SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during BR_ChipSetIsSecure ...Authentication phase failed");
    }
    std::array<uint8_t, 4> word{};
    int received = 0;
    r = m_Link.Send(CMD_BR_GET_DATA, {}, word, kCommandTimeoutMs, &received);
    if (r != 1) {
        Fail(r, "Error during Get OTP data");
    }
    if (received != 4) {
        return;
    }
    const bool lockBit = m_pTarget->GetOtpLength() == 1024 ? (word[0] & 0x08) != 0 : (word[1] & 0x20) != 0;
    if ((word[3] & 0x80) != 0 || (m_pTarget->GetSemiProtec() != 0 && lockBit)) {
        m_bSecureChip = 1;
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Protected device detected", m_nSequencerId);
    }
}

void CSequencer::ReadPkiSettings() {
    if (m_pSecurity == nullptr) {
        m_pSecurity = std::make_unique<CSecurityPKI>();
        m_pSecurity->SetKeyDirectory(m_strWorkFolder);
    }
    const std::string pkiIni = security::FindPkiIni(m_strWorkFolder);
    std::error_code ec;
    // A name whose status cannot be taken (a link loop) is no missing file: the read says why it fails.
    if (m_IniFile.Open(pkiIni) || (!std::filesystem::exists(pkiIni, ec) && ec)) {
        if (m_pSecurity->ReadPkiIni(m_IniFile) == 0) {
            // Which file, and why: a FIFO or a folder of that name reads as no file at all otherwise.
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, m_pSecurity->GetErrorText(), m_nSequencerId);
            Fail(SEQERR_PKI_INI_WRONG, "Wrong Pki ini file");
        }
        return;
    }
    if (m_bSecureChip != 0) {
        Fail(SEQERR_PKI_INI_MISSING, "Ini file with keys for PKI security not found");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Ini file with keys for PKI security not found",
              m_nSequencerId);
}

void CSequencer::ReadProductId() {
    const int length = IsDunaroTarget() || m_pTarget->GetOtpLength() == 1024 ? 8 : 5;
    m_ProductId.fill(0);
    m_nProductIdLength = 0;
    int received = 0;
    const int r = m_Link.Send(CMD_BR_READ_PRODUCT_ID, {},
                              std::span(m_ProductId).first(static_cast<std::size_t>(length)),
                              kCommandTimeoutMs, &received);
    if (r != 1) {
        Fail(r, "Error during read product ID");
    }
    if (received != length) {
        Fail(COMERR_SHORTRECEPTION, "Error during read product ID");
    }
    m_nProductIdLength = length;
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("Thread Id : %02X, Product ID - 0x", m_nSequencerId) +
                  LastFirst(std::span(m_ProductId).first(static_cast<std::size_t>(length))),
              m_nSequencerId);
}

void CSequencer::ReadScromVersion() {
    const bool dunaro = IsDunaroTarget();
    const int command = dunaro && !UsesUsb() ? CMD_BR_READ_VERSION_UART : CMD_BR_READ_VERSION;
    const std::size_t length = dunaro ? 2 : 8;
    std::array<uint8_t, 8> v{};
    int received = 0;
    const int r = m_Link.Send(command, {}, std::span(v).first(length), kCommandTimeoutMs, &received);
    if (r != 1) {
        Fail(r, "Error during read SCROM Version");
    }
    if (received != static_cast<int>(length)) {
        Fail(COMERR_SHORTRECEPTION, "Error during read SCROM Version");
    }
    if (dunaro) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, platform::text::Format("SCROM Version - 0x%02X", v[1]),
                  m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, platform::text::Format("Chipset Version - 0x%02X", v[0]),
                  m_nSequencerId);
    } else {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format("SCROM Version - Tavix%02X%02X v.%02X.%02X", v[7], v[6], v[5], v[4]),
                  m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format("Chipset Version - %02X%02X", v[1], v[0]), m_nSequencerId);
    }
}

void CSequencer::GetMagicNumber() {
    if (m_bPkiProtected == 0 || m_nChallengeKind < 1 || m_nChallengeKind > 3) {
        m_nMagicLength = 0;
        return;
    }
    const int length = 4 << (m_nChallengeKind - 1);
    std::array<uint8_t, 16> magic{};
    int received = 0;
    const int r =
        m_Link.Send(CMD_BR_GET_MAGIC_NUMBER, {}, std::span(magic).first(static_cast<std::size_t>(length)),
                    kCommandTimeoutMs, &received);
    if (r != 1) {
        Fail(r, "Error during get Magic Number");
    }
    if (received != length) {
        Fail(COMERR_SHORTRECEPTION, "Error during get Magic Number");
    }
    m_MagicNumber.fill(0);
    std::copy_n(magic.begin(), length, m_MagicNumber.begin());
    m_nMagicLength = length;
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("Thread Id : %02X, Magic Nb - ", m_nSequencerId) +
                  LastFirst(std::span(magic).first(static_cast<std::size_t>(length))),
              m_nSequencerId);
}

void CSequencer::GetRandomChallenge() {
    m_RandomChallenge.fill(0);
    if (m_bPkiProtected == 0) {
        return;
    }
    std::array<uint8_t, kRandomLength> random{};
    int received = 0;
    const int r = m_Link.Send(CMD_BR_GET_RANDOM, {}, random, kCommandTimeoutMs, &received);
    if (r != 1) {
        Fail(r, "Error during get Random Challenge");
    }
    if (received != static_cast<int>(kRandomLength)) {
        Fail(COMERR_SHORTRECEPTION, "Error during get Random Challenge");
    }
    std::copy(random.begin(), random.end(), m_RandomChallenge.begin());
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("Thread Id : %02X, Random Nb - ", m_nSequencerId) + LastFirst(random),
              m_nSequencerId);
}

void CSequencer::RunUnlockSequence() {
    if (m_bPkiProtected != 0) {
        RunPkiUnlock();
    }
}

int CSequencer::ReadChipSignature(std::span<uint8_t, 32> out) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Calculating signature...", m_nSequencerId);
    if (m_nSignatureLength < 0 || static_cast<std::size_t>(m_nSignatureLength) > kSignatureRoom) {
        Fail(0, platform::text::Format("Signature length %d not supported", m_nSignatureLength));
    }
    if (m_nSignatureReturnLength < 0 ||
        static_cast<std::size_t>(m_nSignatureReturnLength) > kLongestSignatureAnswer) {
        Fail(0, platform::text::Format("Signature length %d not supported", m_nSignatureReturnLength));
    }
    const auto length = static_cast<std::size_t>(m_nSignatureLength);
    std::array<uint8_t, kLongestSignatureAnswer> answer{};
    int received = 0;
    const int r = m_Link.Send(CMD_BR_GET_SIGNATURE, {},
                              std::span(answer).first(static_cast<std::size_t>(m_nSignatureReturnLength)),
                              kCommandTimeoutMs, &received);
    if (r != 1) {
        Fail(r, "Error during calculate signature");
    }
    const bool secure = m_bSecureChip != 0;
    const bool ccm = secure && m_pTarget->GetTargetAesMode() == 1;
    if (ccm) {
        if (received != static_cast<int>(kCcmAnswer)) {
            Fail(0, "Error signature received too short");
        }
    } else if (received != m_nSignatureReturnLength) {
        Fail(COMERR_SHORTRECEPTION, "Error during calculate signature");
    }
    const bool show = (m_pTarget->GetScenario()->GetCmdType() & CMD_TYPE_CALCSIG) != 0;
    auto report = [&](const char* label, std::span<const uint8_t> bytes) {
        for (std::size_t at = 0; at + 4 <= length && at + 4 <= bytes.size(); at += 4) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("%s[%d-%d]: 0x%02x%02x%02x%02x", label, static_cast<int>(at + 3),
                                             static_cast<int>(at), bytes[at + 3], bytes[at + 2],
                                             bytes[at + 1], bytes[at]),
                      m_nSequencerId);
        }
    };
    if (show) {
        report(secure ? "Encrypted signature" : "Decrypted signature", answer);
    }
    if (!secure) {
        std::copy_n(answer.begin(), length, out.begin());
        return 1;
    }
    // A protected chip's signature leaves it encrypted, and only the AES key reads it: a PKI object's
    // neutral decryption would pass the untouched buffer off as the signature.
    if (dynamic_cast<CSecurityAES*>(m_pSecurity.get()) == nullptr) {
        Fail(0, "Error during data decryption");
    }
    if (ccm) {
        CcmBlocks blocks{};
        m_pSecurity->BuildCcmBlocks(std::span(answer).first<CCM_NONCE_LENGTH>(), blocks);
        const int result = m_pSecurity->CcmDecryptPayload(
            std::span(answer).subspan<CCM_NONCE_LENGTH, CCM_PAYLOAD_LENGTH + AES_BLOCK_LENGTH>(), blocks,
            m_nSignatureLength, out);
        if (result != CCM_TAG_MATCH) {
            Fail(result, "Error during AES_CCM decryption");
        }
    } else {
        int result = m_pSecurity->EncryptBlock(std::span(answer).first<AES_BLOCK_LENGTH>(),
                                               out.first<AES_BLOCK_LENGTH>());
        if (result != 1) {
            Fail(result, "Error during data decryption");
        }
        if (length > AES_BLOCK_LENGTH) {
            result =
                m_pSecurity->EncryptBlock(std::span(answer).subspan<AES_BLOCK_LENGTH, AES_BLOCK_LENGTH>(),
                                          out.subspan<AES_BLOCK_LENGTH, AES_BLOCK_LENGTH>());
            if (result != 1) {
                Fail(result, "Error during data decryption of last 16 bytes");
            }
        }
    }
    if (show) {
        report("Decrypted signature", out);
    }
    return 1;
}
