#pragma once

// Writing pki_data.ini as the security settings dialog makes it (CSecurityPKI::ReadPkiIni reads it).

#include "security/Security.h"

#include <string>

namespace security {

// One key row of the dialog: whether it is selected and the three combo indexes.
struct PkiKeyChoice {
    bool selected = false;
    int sizeIndex = 1;      // 0: 1024-bit key ("0080"), 1: 2048-bit key ("0100")
    int signIndex = 1;      // SignAlgorithm, 0 to 2
    int challengeIndex = 1; // ChallengeKind, 0 to 3
};

struct PkiIniChoices {
    PkiKeyChoice root;
    PkiKeyChoice hcm;
    PkiKeyChoice debug;
    PkiKeyChoice dwl;
};

// The file's text for the selected keys, CRLF line ends: section header, then root, HCM, debug and
// secure download blocks (flag, modulus from the key file, and for the feature keys the certificate
// signed by the root key with the root row's sign algorithm, whether or not the root row is selected).
// A modulus that cannot be obtained leaves its value and the key's certificate empty.
// `firstTargetType`: kind byte 0x03 for the root key and the arm_jtag_lock line after the debug key.
std::string BuildPkiIniText(CSecurity& security, const PkiIniChoices& choices, bool firstTargetType);

// Writes `text` as pki_data.ini of `folder`; the previous file (also one named in another letter
// case) becomes pki_data.ini.bck. false when the file cannot be written: the old file then stays, and
// `why` (when given) names the file that stopped the save and the reason.
bool WritePkiIni(const std::string& folder, const std::string& text, std::string* why = nullptr);

} // namespace security
