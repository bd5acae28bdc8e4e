/*
 * Composes an ini text of key flags, moduli and certificates, and installs it in a folder while
 * keeping the earlier file as a backup. BuildPkiIniText walks the table of key blocks, takes each
 * selected key's modulus from CSecurity and requests a certificate for the keys other than the
 * root. WritePkiIni stores a finished text through a temporary file and a swap. Building reports
 * no errors and leaves the affected values empty, while writing returns false with a reason in
 * words.
 */
#include "security/PkiIni.h"

#include "platform/path/Path.h"
#include "platform/text/LittleEndian.h"
#include "security/SecureFile.h"
#include "security/SecurityFiles.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace security {
namespace {

constexpr const char* kEol = "\r\n";

// The keys of one row, in the order the file lists them.
struct KeyBlock {
    // A pointer to member lets the constant table name a choice before any PkiIniChoices object
    // exists. BuildPkiIniText applies it to the object it is given.
    const PkiKeyChoice PkiIniChoices::*choice;
    int keyId;
    uint8_t kind;
    const char* flagKey;
    const char* modulusKey;
    const char* certificateKey; // nullptr for the root key
};

// The row order is the output order and does not follow the kind values: debug (0x10) comes before
// dwl (0x08).
const KeyBlock kBlocks[] = {
    {&PkiIniChoices::root, PKI_KEY_ROOT, 0x01, "root_key_flag", "root_key_modulus", nullptr},
    {&PkiIniChoices::hcm, PKI_KEY_HCM, 0x04, "hcm_key_flag", "hcm_key_modulus", "hcm_certificate"},
    {&PkiIniChoices::debug, PKI_KEY_DEBUG, 0x10, "debug_key_flag", "debug_key_modulus", "debug_certificate"},
    {&PkiIniChoices::dwl, PKI_KEY_DWL, 0x08, "dwlexec_key_flag", "dwlexec_key_modulus",
     "dwlexec_certificate"},
};

// Replaces the root row's 0x01 when the text is built for the first target type. The other rows
// keep their kind.
constexpr uint8_t kRootKindFirstTargetType = 0x03;

// Any index other than 0 selects the 2048 length, and FlagText makes the same split.
int KeyLength(const PkiKeyChoice& c) {
    return c.sizeIndex == 0 ? PKI_KEY_LENGTH_1024 : PKI_KEY_LENGTH_2048;
}

// Kind 0x04 with challenge index 1, sign index 2 and size index 1 gives "0x04120100". Each index
// must stay below 10 to fill exactly one digit.
std::string FlagText(uint8_t kind, const PkiKeyChoice& c) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%02X%d%d%s", kind, c.challengeIndex, c.signIndex,
                  c.sizeIndex == 0 ? "0080" : "0100");
    return text;
}

// "<path> is a folder, not a file" for a name held by something a file cannot replace; "" for a file
// or a name that is free.
std::string NotAFile(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file passes as a file. A failing stat,
    // whatever its cause, counts as a free name.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return {};
    }
    const char* kind = S_ISDIR(st.st_mode)                          ? "a folder"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "something else";
    return path + " is " + kind + ", not a file";
}

// An error of 0 adds nothing, so a failure without a system error code gets no misleading text.
std::string Cause(int error) {
    return error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string();
}

} // namespace

std::string BuildPkiIniText(CSecurity& security, const PkiIniChoices& choices, bool firstTargetType) {
    std::string out = std::string("[") + PKI_SECTION + "]" + kEol + kEol;
    for (const KeyBlock& b : kBlocks) {
        const PkiKeyChoice& c = choices.*b.choice;
        if (!c.selected) {
            continue;
        }
        const uint8_t kind = b.keyId == PKI_KEY_ROOT && firstTargetType ? kRootKindFirstTargetType : b.kind;
        const int length = KeyLength(c);
        out += PkiLine(b.flagKey, FlagText(kind, c)) + kEol;
        std::string modulus;
        // Clearing drops anything a failed call may have left behind. The key line is still
        // written with an empty value, and the certificate step below is skipped.
        if (security.GetModulus(b.keyId, length, modulus) != 1) {
            modulus.clear();
        }
        out += PkiLine(b.modulusKey, modulus) + kEol;
        if (b.certificateKey != nullptr) {
            // The root key signs the key's flag (little-endian) followed by its modulus.
            std::vector<uint8_t> source;
            platform::text::PutU16Le(source, static_cast<uint16_t>(length));
            // Packs both indices into one byte: challenge 1 and sign 2 give 1 * 16 + 2 = 0x12, the
            // same two digits that FlagText prints.
            source.push_back(static_cast<uint8_t>(c.challengeIndex * 16 + c.signIndex));
            source.push_back(kind);
            std::vector<uint8_t> key;
            std::string certificate;
            // Without a modulus that reads as hexadecimal there is nothing to sign, and the
            // certificate line comes out with an empty value.
            if (!modulus.empty() && HexToBytes(modulus, key)) {
                source.insert(source.end(), key.begin(), key.end());
                // The 4 is the number of bytes put in front of the key: two for the length, one
                // for the indices and one for the kind. The root's sign index is used even when
                // the root row itself is not selected.
                if (security.MakeCertificate(source, 4, key.size(), choices.root.signIndex, certificate) !=
                    1) {
                    certificate.clear();
                }
            }
            out += PkiLine(b.certificateKey, certificate) + kEol;
        }
        // Written inside the debug block, so the line is absent when the debug key is not
        // selected.
        if (b.keyId == PKI_KEY_DEBUG && firstTargetType) {
            out += PkiLine("arm_jtag_lock", "0") + kEol;
        }
        out += kEol;
    }
    return out;
}

bool WritePkiIni(const std::string& folder, const std::string& text, std::string* why) {
    const std::string path = platform::path::Join(folder, PKI_INI_NAME);
    const std::string backup = path + ".bck";
    // The file found here may differ in name from the target path, so the backup step and its
    // messages use this name.
    const std::string existing = FindPkiIni(folder);
    std::string reason;
    int error = 0;
    // Placing the temporary file in the target's folder keeps both on one file system, as a rename
    // requires. The old file stays untouched while the new content is written.
    const std::unique_ptr<platform::file::PendingFile> temp =
        detail::WriteTempBeside(path, text.data(), text.size(), 0644, &error);
    if (!temp) {
        // The target is examined after the failure, to put a plainer reason such as a folder of
        // that name ahead of the system error.
        reason = NotAFile(path);
        reason = reason.empty() ? path + " cannot be written" + Cause(error)
                                : reason + ": no file can take its place";
    } else {
        switch (detail::ReplaceWithBackup(*temp, existing, path, backup, &error)) {
        case detail::ReplaceResult::Ok:
            return true;
        case detail::ReplaceResult::BackupFailed:
            // Each condition assigns reason and then tests it, so an empty answer falls through to
            // the next explanation. The existing file is examined before the backup name.
            if (reason = NotAFile(existing); !reason.empty()) {
                reason += ": it is left as it is";
            } else if (reason = NotAFile(backup); !reason.empty()) {
                reason += ": the old " + platform::path::BaseName(existing) + " cannot be kept there";
            } else {
                reason =
                    existing + " could not be kept as " + platform::path::BaseName(backup) + Cause(error);
            }
            break;
        case detail::ReplaceResult::RenameFailed:
            reason = path + " could not be replaced" + Cause(error);
            break;
        // The new file is already in place here, yet the result is false, because the rename might
        // not survive a power loss. A caller must not take false to mean that the old file is
        // still there.
        case detail::ReplaceResult::NotFlushed:
            reason = path + " is written, but its folder could not be flushed to the disk";
            break;
        }
    }
    // A null why is allowed for callers that need no explanation.
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

} // namespace security
