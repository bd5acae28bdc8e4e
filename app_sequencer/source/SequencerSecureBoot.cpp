// The secure boot of PKI chips: the root key, the signed unlocks of the chipset, host-control mode and
// debug access, and the signed loader download, which the chip checks with its public keys and starts
// itself. Keys, signatures and hexadecimal texts come from the security object and its files.

#include "app_sequencer/source/Sequencer.h"

#include "link/LinkCommands.h"
#include "link/LinkResult.h"
#include "platform/text/Format.h"
#include "platform/text/LittleEndian.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include <algorithm>

namespace {

constexpr int kCommandTimeoutMs = 1000;
constexpr std::size_t kRandomLength = 16;
constexpr std::size_t kExecBlock = 1024;
constexpr std::size_t kFirstTypeMagicHalf = 8;
constexpr const char* kNandLocation = "NAND Interface";
constexpr const char* kRootNotEnabled = "Root key not enabled in pki_data.ini";

// What the sequencer says of each key: the step's error text, and how its modulus and certificate are
// found in pki_data.ini or computed from the key file.
struct KeyTexts {
    int keyId;
    PkiKeyParams (CSecurity::*params)() const;
    const char* stepError;
    std::string PkiKeys::*modulus;
    const char* modulusFound;
    const char* modulusMissing;
    const char* modulusFromPem;
    const char* modulusKey;
    std::string PkiKeys::*certificate;
    const char* certificateFound;
    const char* certificateMissing;
    const char* certificateFromPem;
    const char* certificateKey;
};

const KeyTexts kKeyTexts[] = {
    {PKI_KEY_ROOT, &CSecurity::GetRootKeyParams, "Error while using root key", &PkiKeys::root_key_modulus,
     "  Use of root key modulus found in pki_data.ini", "  Root key modulus not found in pki_data.ini",
     "  Try to get root key modulus from .pem file", "root_key_modulus", nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {PKI_KEY_HCM, &CSecurity::GetHcmKeyParams, "Error while signing HCM feature Challenge with OpenSSL",
     &PkiKeys::hcm_key_modulus, "  Use of unlock HCM key modulus found in pki_data.ini",
     "  Unlock HCM key modulus not found in pki_data.ini",
     "  Try to get unlock HCM key modulus from .pem file", "hcm_key_modulus", &PkiKeys::hcm_certificate,
     "  Use of unlock HCM key certificate found in pki_data.ini",
     "  Unlock HCM key certificate not found in pki_data.ini",
     "  Try to calculate unlock HCM key certificate using .pem file", "hcm_certificate"},
    {PKI_KEY_DEBUG, &CSecurity::GetDebugKeyParams, "Error while signing DEBUG feature Challenge with OpenSSL",
     &PkiKeys::debug_key_modulus, "  Use of unlock DBG key modulus found in pki_data.ini",
     "  Unlock DBG key modulus not found in pki_data.ini",
     "  Try to get unlock DBG key modulus from .pem file", "debug_key_modulus", &PkiKeys::debug_certificate,
     "  Use of unlock DBG key certificate found in pki_data.ini",
     "  Unlock DBG key certificate not found in pki_data.ini",
     "  Try to calculate unlock DBG key certificate using .pem file", "debug_certificate"},
    {PKI_KEY_DWL, &CSecurity::GetDwlKeyParams, "Error while signing loader", &PkiKeys::dwlexec_key_modulus,
     "  Use of secure DWL key modulus found in pki_data.ini",
     "  Secure DWL key modulus not found in pki_data.ini",
     "  Try to get secure DWL key modulus from .pem file", "dwlexec_key_modulus",
     &PkiKeys::dwlexec_certificate, "  Use of secure DWL key certificate found in pki_data.ini",
     "  Secure DWL key certificate not found in pki_data.ini",
     "  Try to calculate secure DWL key certificate using .pem file", "dwlexec_certificate"},
    {PKI_KEY_CHIPSET, &CSecurity::GetChipsetKeyParams,
     "Error while signing CHIPSET feature Challenge with OpenSSL", nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const KeyTexts* TextsOf(int keyId) {
    for (const KeyTexts& t : kKeyTexts) {
        if (t.keyId == keyId) {
            return &t;
        }
    }
    return nullptr;
}

const char* AlgorithmText(int signAlgorithm) {
    switch (signAlgorithm) {
    case SIGN_SHA512:
        return "  SHA512 to be used (w=2)";
    case SIGN_SHA256:
        return "  SHA256 to be used (w=1)";
    default:
        return "  SHA1 to be used (w=0)";
    }
}

// The refusals after which the chip is given the root key and the request goes once more.
bool RetriedAfterRootKey(int result, int attempt, bool signatureToo) {
    if (result == SEQERR_REFUSED || result == COMERR_TARGET_USB) {
        return true;
    }
    return attempt == 1 &&
           (result == SEQERR_BAD_ROOT_KEY || (signatureToo && result == SEQERR_BAD_SIGNATURE));
}

} // namespace

// One of the two signed feature unlocks.
struct CSequencer::PkiUnlockFeature {
    int keyId;
    int command;
    PkiKeyParams (CSecurity::*params)() const;
    uint32_t PkiKeys::*flag;
    const char* name; // of the trace
    const char* start;
    const char* send;
    const char* retry;
    const char* badCertificate;
    const char* failure;
    const char* success;
};

CSecurity& CSequencer::Pki() {
    // Only a PKI dialogue gets here, and it made the object; without one there are no keys.
    if (m_pSecurity == nullptr) {
        Fail(SEQERR_PKI_INI_MISSING, "Ini file with keys for PKI security not found");
    }
    return *m_pSecurity;
}

void CSequencer::ForwardSecurityWarnings() {
    if (m_pSecurity == nullptr) {
        return;
    }
    for (const std::string& w : m_pSecurity->TakeWarnings()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, w, m_nSequencerId);
    }
}

void CSequencer::KeepSecureData(const char* key, const std::string& value) {
    if (!security::AppendSecureData(m_strWorkFolder, key, value)) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("Could not write %s: %s not kept", security::SECURE_DATA_NAME, key),
                  m_nSequencerId);
    }
}

void CSequencer::TraceSignature(int keyId, int signAlgorithm, const std::string& what) {
    // The tool signs what a phone asks: each signature leaves its trace, never a key's bytes.
    const std::string product =
        security::BytesToHex(std::span(m_ProductId)
                                 .first(static_cast<std::size_t>(std::clamp(
                                     m_nProductIdLength, 0, static_cast<int>(m_ProductId.size())))));
    SeqTraceInfo(platform::text::Format(
        "PKI signature made with %s, %s, of %s, product id %s, slot %d\n",
        CSecurityPKI::KeyFileName(keyId).c_str(), security::LoaderSignatureNamesFor(signAlgorithm).digestName,
        what.c_str(), product.empty() ? "unknown" : product.c_str(), m_nSequencerId));
}

void CSequencer::SignOrFail(std::span<const uint8_t> data, int keyId, int signAlgorithm,
                            const std::string& what, std::string& signature) {
    const int ok = Pki().SignData(data, keyId, signAlgorithm, signature);
    ForwardSecurityWarnings();
    if (ok == 0) {
        FailSecurity(Pki().GetErrorText(), keyId);
    }
    TraceSignature(keyId, signAlgorithm, what);
}

int CSequencer::RootKeyLength(int keyId) {
    const PkiKeyParams root = Pki().GetRootKeyParams();
    // Every certificate and the root key transfer are sized by it: without it they would go truncated.
    if (root.enabled != 1 || root.key_length == 0) {
        FailSecurity(kRootNotEnabled, keyId);
    }
    return root.key_length;
}

void CSequencer::FailSecurity(const std::string& error, int keyId) {
    const KeyTexts* texts = TextsOf(keyId);
    const std::string file = CSecurityPKI::KeyFileName(keyId);
    if (error == PKI_ERROR_KEY_FILE_NOT_OPENED) {
        Fail(SEQERR_KEY_FILE_NOT_OPENED, platform::text::Format("Could not open the %s file", file.c_str()));
    }
    if (error == PKI_ERROR_READING_KEY) {
        Fail(SEQERR_READING_KEY, platform::text::Format("Error during reading the key in %s", file.c_str()));
    }
    if (error == PKI_ERROR_MEMORY_ALLOCATION) {
        Fail(SEQERR_MEMORY_ALLOCATION, "Error during the allocation of sigret, exiting...\n");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, error, m_nSequencerId);
    Fail(0, texts != nullptr ? texts->stepError : "Error while using root key");
}

void CSequencer::RunPkiUnlock() {
    SeqTraceLevel("CSequencer::RunPkiUnlock()\n", "CALL");
    const uint32_t mask = Pki().GetEnabledKeys();
    bool chipset = false;
    bool hcm = false;
    bool debug = false;
    if (IsDunaroTarget()) {
        if (m_bHcmOtpBit != 0 && (mask & PKI_MASK_HCM) == 0) {
            Fail(0, "Unlock HCM key missing in pki_data.ini while OTP bit is set");
        }
        hcm = m_bHcmOtpBit != 0;
        debug = (mask & PKI_MASK_DEBUG) != 0 && m_bJtagLocked != 0;
    } else {
        chipset = (mask & PKI_MASK_CHIPSET) != 0;
        hcm = (mask & PKI_MASK_HCM) != 0 && m_bSecureChip != 0;
        debug = (mask & PKI_MASK_DEBUG) != 0 && m_bSecureChip != 0;
    }
    if (chipset) {
        UnlockChipset();
    }
    if (hcm) {
        UnlockHcm();
    }
    if (debug) {
        UnlockDebug();
    }
    SeqTraceLevel("CSequencer::RunPkiUnlock()\n", "END CALL");
}

void CSequencer::SendRootKey() {
    SeqTraceLevel("CSequencer::SendRootKey()\n", "CALL");
    // Read again: a file edited during the run counts from the next transfer on.
    CSecurity& pki = Pki();
    const int read = pki.ReadPkiIni(CIniFile(security::FindPkiIni(m_strWorkFolder)));
    ForwardSecurityWarnings();
    if (read == 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, pki.GetErrorText(), m_nSequencerId);
        Fail(SEQERR_PKI_INI_WRONG, "Wrong Pki ini file");
    }
    const PkiKeys keys = pki.GetKeys();
    const int r = RootKeyLength(PKI_KEY_ROOT);
    std::vector<uint8_t> payload(4 + static_cast<std::size_t>(r));
    WriteU32Le(keys.root_key_flag, payload.data());
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Sending root key to BootRom", m_nSequencerId);
    if (GetKeyModulusBytes(PKI_KEY_ROOT, r, payload.data() + 4) == 0) {
        FailSecurity(pki.GetErrorText(), PKI_KEY_ROOT);
    }
    if (m_Link.Send(CMD_BR_SEND_ROOT_KEY, payload, {}, kCommandTimeoutMs) != 1) {
        Fail(SEQERR_BAD_ROOT_KEY, "Invalid root key sent to BootRom");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Valid root key sent to BootRom", m_nSequencerId);
    SeqTraceLevel("CSequencer::SendRootKey()\n", "END CALL");
}

void CSequencer::SendRootKeyIfNeeded() {
    const CMemoryDevice* location = m_pTarget->GetCurrentMemoryDevice();
    if (location != nullptr && location->GetLocationName() == kNandLocation) {
        SendRootKey();
        return;
    }
    if (!UsesUsb()) {
        return;
    }
    static constexpr uint8_t kRootKeyRegister[] = {0x01, 0x07};
    std::array<uint8_t, 4> word{};
    int received = 0;
    const int r = m_Link.Send(CMD_BR_READ_OTP, kRootKeyRegister, word, kCommandTimeoutMs, &received);
    if (r != 1 || received != static_cast<int>(word.size())) {
        Fail(0, "Error during read OTP 0x107 register");
    }
    if (std::all_of(word.begin(), word.end(), [](uint8_t b) { return b == 0; })) {
        SendRootKey();
    }
}

void CSequencer::UnlockChipset() {
    SeqTraceLevel("CSequencer::UnlockChipset()\n", "CALL");
    const int length = Pki().GetChipsetKeyParams().key_length;
    std::string signature;
    SignOrFail(std::span(m_RandomChallenge).first(kRandomLength), PKI_KEY_CHIPSET, SIGN_SHA1,
               "challenge kind 0", signature);
    std::vector<uint8_t> payload(static_cast<std::size_t>(length));
    HexStringToBytes(signature, 2 * length, payload.data());
    const int result = m_Link.Send(CMD_BR_UNLOCK_CHIPSET, payload, {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during Unlock Chipset");
    }
    SeqTraceLevel("CSequencer::UnlockChipset()\n", "END CALL");
}

void CSequencer::UnlockHcm() {
    static const PkiUnlockFeature kHcm{PKI_KEY_HCM,
                                       UNLOCK_HCM,
                                       &CSecurity::GetHcmKeyParams,
                                       &PkiKeys::hcm_key_flag,
                                       "CSequencer::UnlockHcm()\n",
                                       "Signing HCM feature Challenge with OpenSSL",
                                       "Sending Unlock HCM command to BR...",
                                       "Error during Unlock HCM Feature. Valid root key to be sent",
                                       "The HCM key certificate is not valid",
                                       "Error during UNLOCK_HCM command execution",
                                       "Unlock HCM command successfully sent"};
    UnlockFeature(kHcm);
}

void CSequencer::UnlockDebug() {
    static const PkiUnlockFeature kDebug{PKI_KEY_DEBUG,
                                         UNLOCK_DEBUG,
                                         &CSecurity::GetDebugKeyParams,
                                         &PkiKeys::debug_key_flag,
                                         "CSequencer::UnlockDebug()\n",
                                         "Signing DBG feature Challenge with OpenSSL",
                                         "Sending Unlock DEBUG command to BR...",
                                         "Error during Unlock DEBUG Feature. Valid root key to be sent",
                                         "The Debug key certificate is not valid",
                                         "Error during UNLOCK_DEBUG command execution",
                                         "Unlock DEBUG command successfully sent"};
    UnlockFeature(kDebug);
}

void CSequencer::UnlockFeature(const PkiUnlockFeature& f) {
    SeqTraceLevel(f.name, "CALL");
    CSecurity& pki = Pki();
    const PkiKeys keys = pki.GetKeys();
    const PkiKeyParams params = (pki.*f.params)();
    const PkiKeyParams root = pki.GetRootKeyParams();
    const int r = RootKeyLength(f.keyId);
    const auto l = static_cast<std::size_t>(params.key_length);
    const auto rootLength = static_cast<std::size_t>(r);
    const CMemoryDevice* location = m_pTarget->GetCurrentMemoryDevice();
    if (IsDunaroTarget() && location != nullptr && location->GetLocationName() == kNandLocation) {
        SendRootKey();
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, f.start, m_nSequencerId);
    std::vector<uint8_t> payload(2 * l + rootLength + 8);
    WriteU32Le(keys.*f.flag, payload.data());
    if (GetKeyModulusBytes(f.keyId, params.key_length, payload.data() + 4) == 0) {
        FailSecurity(pki.GetErrorText(), f.keyId);
    }
    int result = 0;
    for (int attempt = 1; attempt <= 2 && result != 1; ++attempt) {
        WriteU32Le(static_cast<uint32_t>(r), payload.data() + l + 4);
        if (GetKeyCertificateBytes(f.keyId, payload, root.sign_algorithm, 4, l + 8) == 0) {
            FailSecurity(pki.GetErrorText(), f.keyId);
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, AlgorithmText(params.sign_algorithm), m_nSequencerId);
        const std::span<const uint8_t> challenge = GetChallenge(params.challenge_kind);
        std::string signature;
        SignOrFail(challenge, f.keyId, params.sign_algorithm,
                   platform::text::Format("challenge kind %d", params.challenge_kind), signature);
        HexStringToBytes(signature, 2 * params.key_length, payload.data() + l + rootLength + 8);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, f.send, m_nSequencerId);
        result = m_Link.Send(f.command, payload, {}, kCommandTimeoutMs);
        if (result == 1) {
            break;
        }
        if (RetriedAfterRootKey(result, attempt, true)) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, f.retry, m_nSequencerId);
            SendRootKey();
            continue;
        }
        if (result == SEQERR_BAD_SIGNATURE) {
            Fail(result, "The signed challenge is not valid");
        }
        if (result == SEQERR_BAD_ROOT_KEY) {
            Fail(result, f.badCertificate);
        }
        Fail(result, f.failure);
    }
    if (result != 1) {
        Fail(result, f.failure);
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, f.success, m_nSequencerId);
    SeqTraceLevel(f.name, "END CALL");
}

std::span<const uint8_t> CSequencer::ChallengeBytes(int kind) const {
    const auto magic = static_cast<std::size_t>(std::clamp(m_nMagicLength, 0, 16));
    const bool firstType = IsDunaroTarget();
    switch (kind) {
    case CHALLENGE_PRODUCT_ID:
        return std::span(m_ProductId)
            .first(static_cast<std::size_t>(
                std::clamp(m_nProductIdLength, 0, static_cast<int>(m_ProductId.size()))));
    case CHALLENGE_MAGIC:
        return std::span(m_MagicNumber).first(firstType ? std::min(magic, kFirstTypeMagicHalf) : magic);
    case CHALLENGE_MAGIC_HIGH:
        if (!firstType || magic <= kFirstTypeMagicHalf) {
            return {};
        }
        return std::span(m_MagicNumber).subspan(kFirstTypeMagicHalf, magic - kFirstTypeMagicHalf);
    default:
        return {};
    }
}

std::span<const uint8_t> CSequencer::GetChallenge(int kind) {
    static constexpr const char* kTexts[] = {
        "  Challenge is random number (v=0)", "  Challenge is Product ID (v=1)",
        "  Challenge is Magic number (v=2)", "  Challenge is Magic number (v=3)"};
    if (kind < CHALLENGE_RANDOM || kind > CHALLENGE_MAGIC_HIGH ||
        (kind == CHALLENGE_MAGIC_HIGH && !IsDunaroTarget())) {
        return {};
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, kTexts[kind], m_nSequencerId);
    if (kind == CHALLENGE_RANDOM) {
        // Each random number the boot ROM gives voids the one before.
        GetRandomChallenge();
        return std::span(m_RandomChallenge).first(kRandomLength);
    }
    return ChallengeBytes(kind);
}

std::span<const uint8_t> CSequencer::GetMessageAppendix(int kind) {
    const bool firstType = IsDunaroTarget();
    switch (kind) {
    case CHALLENGE_RANDOM:
        if (!firstType) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "  Message appendix is null (v=0)", m_nSequencerId);
            return {};
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "  Message appendix is random number (v=0)", m_nSequencerId);
        GetRandomChallenge();
        return std::span(m_RandomChallenge).first(kRandomLength);
    case CHALLENGE_PRODUCT_ID:
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "  Message appendix is Product ID (v=1)", m_nSequencerId);
        return ChallengeBytes(kind);
    case CHALLENGE_MAGIC:
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "  Message appendix is Magic number (v=2)", m_nSequencerId);
        return ChallengeBytes(kind);
    case CHALLENGE_MAGIC_HIGH:
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Message appendix is Magic number (v=3)", m_nSequencerId);
        return ChallengeBytes(kind);
    default:
        return {};
    }
}

int CSequencer::GetKeyModulusBytes(int keyId, int length, uint8_t* destination) {
    const KeyTexts* t = TextsOf(keyId);
    if (t == nullptr || t->modulus == nullptr) {
        return 1;
    }
    const PkiKeys keys = Pki().GetKeys();
    if (const std::string& stored = keys.*t->modulus; !stored.empty()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, t->modulusFound, m_nSequencerId);
        HexStringToBytes(stored, 2 * length, destination);
        return 1;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, t->modulusMissing, m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, t->modulusFromPem, m_nSequencerId);
    std::string modulus;
    const int ok = Pki().GetModulus(keyId, length, modulus);
    ForwardSecurityWarnings();
    if (ok == 0) {
        return 0;
    }
    HexStringToBytes(modulus, 2 * length, destination);
    KeepSecureData(t->modulusKey, modulus);
    return 1;
}

int CSequencer::GetKeyCertificateBytes(int keyId, std::span<uint8_t> payload, int rootSignAlgorithm,
                                       std::size_t keyOffset, std::size_t destinationOffset) {
    const KeyTexts* t = TextsOf(keyId);
    if (t == nullptr || t->certificate == nullptr) {
        return 1;
    }
    CSecurity& pki = Pki();
    const int r = pki.GetRootKeyParams().key_length;
    if (destinationOffset > payload.size() ||
        payload.size() - destinationOffset < static_cast<std::size_t>(r)) {
        Fail(0, t->stepError);
    }
    uint8_t* destination = payload.data() + destinationOffset;
    const PkiKeys keys = pki.GetKeys();
    if (const std::string& stored = keys.*t->certificate; !stored.empty()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, t->certificateFound, m_nSequencerId);
        HexStringToBytes(stored, 2 * r, destination);
        return 1;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, t->certificateMissing, m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, t->certificateFromPem, m_nSequencerId);
    const int length = (pki.*t->params)().key_length;
    std::string certificate;
    const int ok = pki.MakeCertificate(payload, keyOffset, static_cast<std::size_t>(length),
                                       rootSignAlgorithm, certificate);
    ForwardSecurityWarnings();
    if (ok == 0) {
        return 0;
    }
    TraceSignature(PKI_KEY_ROOT, rootSignAlgorithm, "the certificate of " + CSecurityPKI::KeyFileName(keyId));
    HexStringToBytes(certificate, 2 * r, destination);
    KeepSecureData(t->certificateKey, certificate);
    return 1;
}

void CSequencer::GetLoaderSignature(int kind, int signAlgorithm, std::span<const uint8_t> image,
                                    std::string& signature) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Processing loader signature...", m_nSequencerId);
    const security::LoaderSignatureNames& names = security::LoaderSignatureNamesFor(signAlgorithm);
    std::string text;
    std::string error;
    switch (security::ReadLoaderSignature(m_strWorkFolder, signAlgorithm, text, error)) {
    case security::SignatureFile::Found:
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("  Signature file %s found: use pre-computed signature",
                                         names.precomputed),
                  m_nSequencerId);
        signature = text;
        return;
    case security::SignatureFile::Invalid:
        // As a signature text of the wrong length: nothing of it may reach the chip.
        Fail(0, error);
    case security::SignatureFile::NotFound:
        break;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
              platform::text::Format("  Signature file %s not found", names.precomputed), m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("  Compute now signature using %s file ",
                                     CSecurityPKI::KeyFileName(PKI_KEY_DWL).c_str()),
              m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, AlgorithmText(signAlgorithm), m_nSequencerId);
    // Exactly the bytes that go to the chip, link tag included, then the appendix.
    const std::span<const uint8_t> appendix = GetMessageAppendix(kind);
    std::vector<uint8_t> message(image.begin(), image.end());
    message.insert(message.end(), appendix.begin(), appendix.end());
    SignOrFail(message, PKI_KEY_DWL, signAlgorithm,
               platform::text::Format("the loader, appendix kind %d", kind), signature);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Loader successfully signed", m_nSequencerId);
    if (!security::WriteLoaderSignature(m_strWorkFolder, signAlgorithm, signature)) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("Could not write %s: the computed signature is not kept",
                                         security::ComputedSignatureName(signAlgorithm).c_str()),
                  m_nSequencerId);
    }
}

int CSequencer::VerifiedDownload(uint32_t address, std::span<const uint8_t> data) {
    return SecureLoaderDownload(address, data);
}

int CSequencer::SecureLoaderDownload(uint32_t address, std::span<const uint8_t> image) {
    SeqTraceLevel("CSequencer::SecureLoaderDownload()\n", "CALL");
    const bool firstType = IsDunaroTarget();
    if (firstType) {
        SendRootKeyIfNeeded();
    }
    CSecurity& pki = Pki();
    const PkiKeys keys = pki.GetKeys();
    const PkiKeyParams dwl = pki.GetDwlKeyParams();
    const PkiKeyParams root = pki.GetRootKeyParams();
    const int r = RootKeyLength(PKI_KEY_DWL);
    const auto l = static_cast<std::size_t>(dwl.key_length);
    const auto rootLength = static_cast<std::size_t>(r);
    GetLoaderSignature(dwl.challenge_kind, dwl.sign_algorithm, image, m_strLoaderSignature);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Sending VERIF_DWL_KEY command to BR...", m_nSequencerId);
    std::vector<uint8_t> payload(2 * l + rootLength + 12);
    WriteU32Le(keys.dwlexec_key_flag, payload.data());
    if (GetKeyModulusBytes(PKI_KEY_DWL, dwl.key_length, payload.data() + 4) == 0) {
        FailSecurity(pki.GetErrorText(), PKI_KEY_DWL);
    }
    HexStringToBytes(m_strLoaderSignature, 2 * dwl.key_length, payload.data() + l + rootLength + 8);
    // The first target type announces the loader's length, the others its length minus one.
    const auto length = static_cast<uint32_t>(image.size());
    WriteU32Le(firstType ? length : length - 1, payload.data() + 2 * l + rootLength + 8);
    int result = 0;
    for (int attempt = 1; attempt <= 2 && result != 1; ++attempt) {
        WriteU32Le(static_cast<uint32_t>(r), payload.data() + l + 4);
        if (GetKeyCertificateBytes(PKI_KEY_DWL, payload, root.sign_algorithm, 4, l + 8) == 0) {
            FailSecurity(pki.GetErrorText(), PKI_KEY_DWL);
        }
        result = m_Link.Send(VERIF_DWL_KEY, payload, {}, kCommandTimeoutMs);
        if (result == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "VERIF_DWL_KEY command successfully sent", m_nSequencerId);
            break;
        }
        if (RetriedAfterRootKey(result, attempt, false)) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      "Error during VERIF_DWL_KEY command. Valid root key to be sent", m_nSequencerId);
            SendRootKey();
            continue;
        }
        if (result == SEQERR_BAD_ROOT_KEY) {
            Fail(result, "The Secure DWL key certificate is not valid");
        }
        Fail(result, "VERIF_DWL_KEY command failed: invalid modulus or certificate?");
    }
    if (result != 1) {
        return 0;
    }
    if (firstType) {
        // The ordinary load: the chip checks the loader as it arrives and starts it.
        const int loaded = LoadData(0, address, image);
        if (loaded != 1) {
            Fail(loaded, "Error during download signed loader via Boot ROM");
        }
        return 1;
    }
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    result = m_Link.Send(SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during Set Address before VERIF_DWL_EXEC ");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "SET_ADD command successfully passed", m_nSequencerId);
    return SendVerifDwlExec(image);
}

int CSequencer::SendVerifDwlExec(std::span<const uint8_t> image) {
    SeqTraceLevel("CSequencer::SendVerifDwlExec()\n", "CALL");
    // Only the other target types take these blocks: the first one loads its signed loader as usual.
    std::vector<uint8_t> block;
    block.reserve(kExecBlock + 2);
    for (std::size_t at = 0; at < image.size(); at += kExecBlock) {
        const std::size_t n = std::min(kExecBlock, image.size() - at);
        const bool last = at + n == image.size();
        const auto header = static_cast<uint16_t>(n - 1);
        block.clear();
        platform::text::PutU16Le(block, header);
        block.insert(block.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                     image.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (last) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Last packet sent", m_nSequencerId);
        }
        const int result = m_Link.Send(VERIF_DWL_EXEC, block, {}, kCommandTimeoutMs);
        if (!last) {
            if (result != 1) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Error during VERIF_DWL_EXEC Feature",
                          m_nSequencerId);
                return 0;
            }
            // As an ordinary boot-ROM load, the bar moves block by block.
            SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(uint64_t{at} * 100 / image.size() + 1),
                      m_nSequencerId);
            continue;
        }
        if (result == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(uint64_t{at} * 100 / image.size() + 1),
                      m_nSequencerId);
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      "VERIF_DWL_EXEC command: binary signature verification OK", m_nSequencerId);
            return 1;
        }
        if (result == SEQERR_REFUSED || result == COMERR_TARGET_USB) {
            if (m_bSecureChip != 0) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          "Error during VERIF_DWL_EXEC Feature. Wrong binary signature", m_nSequencerId);
                return 0;
            }
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      "VERIF_DWL_EXEC command: binary signature verification failed", m_nSequencerId);
            return 1;
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Error during VERIF_DWL_EXEC Feature", m_nSequencerId);
        return 0;
    }
    return 1;
}
