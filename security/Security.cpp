/*
 * Keeps the warning queue and the key-file opening shared by the security classes, along with the
 * neutral versions of their operations. A warning goes straight to the sink when one is set and is
 * queued otherwise, so the queue holds only what was raised without a sink. The neutral operations
 * that return an int answer 1 and leave their output arguments as they were.
 */
#include "security/Security.h"

#include "platform/file/File.h"

#include <limits>

std::vector<std::string> CSecurity::TakeWarnings() {
    std::vector<std::string> out;
    // The swap empties the queue, so each warning is handed out once.
    out.swap(m_warnings);
    return out;
}

void CSecurity::Warn(const std::string& text) {
    if (m_warningSink) {
        m_warningSink(text);
    } else {
        m_warnings.push_back(text);
    }
}

void CSecurity::WarnOnce(const std::string& subject, const std::string& text) {
    // The insertion succeeds only for a new subject; later calls with the same subject are dropped
    // even when their text differs.
    if (m_warnedSubjects.insert(subject).second) {
        Warn(text);
    }
}

bool CSecurity::OpenSecretFile(const std::string& path, platform::file::Fd& fd, std::uint64_t* size) {
    struct stat st {};
    platform::file::ReadResult result;
    fd = platform::file::OpenRegularFile(path, std::numeric_limits<std::size_t>::max(), st, result);
    if (!fd.Valid()) {
        SetError(PKI_ERROR_KEY_FILE_NOT_OPENED);
        return false;
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(st.st_size);
    }
    // Either read bit is enough: 0640 & 0044 gives 0040 and warns, 0600 gives 0. The file is still
    // opened and used.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        WarnOnce(path, path + " can be read by other users: make it readable by its owner only (chmod 600)");
    }
    return true;
}

// Neutral results for the operations a class does not implement.

int CSecurity::ReadPkiIni(CIniFile) {
    // 1 is also the success value, so the result does not tell a caller that nothing was read.
    return 1;
}

void CSecurity::ClearKeyParams(PkiKeyParams&) const {}

void CSecurity::SetEnabledKeys(uint32_t) {}

int CSecurity::SignData(std::span<const uint8_t>, int, int, std::string&) {
    return 1;
}

int CSecurity::GetModulus(int, int, std::string&) {
    return 1;
}

int CSecurity::MakeCertificate(std::span<const uint8_t>, std::size_t, std::size_t, int, std::string&) {
    return 1;
}

void CSecurity::ComputeDigest(std::span<const uint8_t>, int, std::vector<uint8_t>&) {}

int CSecurity::GenerateKey(int, int) {
    return 1;
}

int CSecurity::ConfirmKeyOverwrite(int) {
    return 1;
}

void CSecurity::BuildCcmBlocks(std::span<const uint8_t, CCM_NONCE_LENGTH>, CcmBlocks&) {}

int CSecurity::CcmDecryptBlock(std::span<const uint8_t, 2 * AES_BLOCK_LENGTH>, const CcmBlocks&,
                               std::span<uint8_t, AES_BLOCK_LENGTH>) {
    return 1;
}

int CSecurity::CcmDecryptPayload(std::span<const uint8_t, CCM_PAYLOAD_LENGTH + AES_BLOCK_LENGTH>,
                                 const CcmBlocks&, int, std::span<uint8_t>) {
    return 1;
}

int CSecurity::EncryptBlock(std::span<const uint8_t, AES_BLOCK_LENGTH>,
                            std::span<uint8_t, AES_BLOCK_LENGTH>) {
    return 1;
}

void CSecurity::HexToKey(const std::string&, std::vector<uint8_t>&) {}
