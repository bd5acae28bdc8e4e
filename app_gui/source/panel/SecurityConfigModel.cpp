/*
 * Holds the state and actions of the security settings dialog: four key rows, the enabled state of
 * their controls, the generate actions and the help texts. OnInitDialog has to succeed first,
 * since it hands the key folder to the security object and resets the rows. The view then writes
 * its choices into the rows through RowAt and calls OnRowCheck after a tick. OnGenerateKeys works
 * from the rows directly, while the ini and OTP writers take them through Choices. The target
 * type, read once in the constructor, decides the challenge lists, the OTP contents and some help
 * texts.
 */
#include "panel/SecurityConfigModel.h"

#include "app_target/source/TargetConfig.h"
#include "panel/OtpFieldsText.h"
#include "platform/file/AtomicFile.h"
#include "platform/path/Path.h"
#include "platform/ui/Dialogs.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include <array>

namespace {

// Indexed by the Row enum, so the order here must stay Root, Hcm, Debug, Dwl. Each line gives the
// ids of the check box and the size, sign and challenge combos, then the key id and the caption
// used in error messages. The check box ids appear again in kHelp and have to change together.
const std::array<CSecurityConfigModel::RowControls, CSecurityConfigModel::kRowCount> kRows = {{
    {1062, 1162, 1166, 1170, PKI_KEY_ROOT, "Root/Integrity key"},
    {1063, 1163, 1167, 1171, PKI_KEY_HCM, "Unlock HCM key"},
    {1064, 1164, 1168, 1172, PKI_KEY_DEBUG, "Unlock DBG key"},
    {1065, 1165, 1169, 1173, PKI_KEY_DWL, "Secure DWL key"},
}};

// The message for a key file that cannot be written, by row.
constexpr std::array<const char*, CSecurityConfigModel::kRowCount> kKeyFileMessages = {
    "The root key file could not be opened (write-protected?)",
    "The HCM key file could not be opened (write-protected?)",
    "The DBG key file could not be opened (write-protected?)",
    "The Secure DWL key file could not be opened (write-protected?)",
};

// WritePkiIni adds the reason it got from the writer on a second line below this text.
constexpr const char* kPkiIniMessage = "The pki_data.ini file could not be opened (write-protected?)";
constexpr const char* kOtpFieldsMessage =
    "The OTP_fields_for_PKI_security.txt file could not be opened (write-protected?)";

// Index 0 gives the 1024 length and any other index, even one out of range, the 2048 length.
// OnGenerateKeys multiplies the result by 8 for GenerateKey; WriteOtpFields gives it to GetModulus
// unscaled.
int KeyLength(int sizeIndex) {
    return sizeIndex == 0 ? PKI_KEY_LENGTH_1024 : PKI_KEY_LENGTH_2048;
}

constexpr const char* kHelpSize =
    "-> Key Size : \n \n     Key size in bits.\n     \n     Two possible values: 1024 "
    "and 2048.\n     \n     \n     \n     \n     \t ";
constexpr const char* kHelpSign =
    "-> Sign Algorithm : \n \n     Kind of SHA algorithm to use with that key.\n     "
    "\n     Three possible values: SHA1, SHA256 and SHA512.\n     \n     \n     \n   "
    "  \n     \t ";
// Lists four choices, as ChallengeItems offers when m_firstType is set; the text below lists three
// for the other targets. A change to the combo items needs the same change in these texts.
constexpr const char* kHelpChallengeFirstType = "-> Key Challenge : \n \n     Kind of Challenge (or Message "
                                                "Appendix) to use with that key.\n     \n     Four "
                                                "possible choices: \n     - None (for root key) or Random "
                                                "(for feature keys) \n     - Chip Serial Number \n  "
                                                "   - Device Serial Number LSB \n     - Device Serial Number "
                                                "MSB \n     \n     \n     \n     \n     \n     \t ";
constexpr const char* kHelpChallengeOthers =
    "-> Key Challenge : \n \n     Kind of Challenge (or Message Appendix) to use with that key.\n     \n     "
    "Three "
    "possible choices: \n     - None (for root key) or Random (for feature keys) \n     - OTP serial number "
    "\n  "
    "   - OTP magic number \n     \n     \n     \n     \n     \n     \t ";
constexpr const char* kHelpOtpFieldsFirstType =
    "-> Generate OTP register fields in file : \n \n     The aim is to help users to correctly burn OTP "
    "registers "
    "dealing with PKI Security.\n     \n     On Dunaro-2/Dunaro-3, it will generate a file with:\n     - the "
    "SHA-256 hash of the root key modulus to be burnt in [0x108 .. 0x10F] fields.\n     - the contents of "
    "0x104 "
    "register depending on the selected feature keys.\n     - the OTP_ARM_JTAG lock bit if the unlock debug "
    "feature is selected and if the BOOT_SEC_DEBUG bit in 0x104 equals to 0.\n     \n     \n     \n     \n   "
    "  "
    "\t ";
constexpr const char* kHelpOtpFieldsOthers = "-> Generate OTP register fields in file : \n \n     The aim is "
                                             "to help users to correctly burn OTP registers "
                                             "dealing with PKI Security.\n     \n     On Velbo-1, it will "
                                             "generate a file with:\n     - the SHA-1 hash of "
                                             "the root key modulus to be burnt in rt_pub_key_hash fields "
                                             "(otp registers #10 to #14).\n     \n     \n     "
                                             "\n     \n     \t ";

struct Help {
    int id;
    const char* text;
};
// HelpText searches this table before the row controls. The array size is written out: raising it
// without adding an entry would leave a null text under id 0, and HelpText builds a std::string
// from whatever entry matches.
const std::array<Help, 6> kHelp = {{
    {1062,
     "-> Root/Integrity key: \n \n     \n     Selecting that key will enable Root/Integrity key fields "
     "(Size, Sign Algo and Challenge).\n     - those fields are used by the 3 Generate buttons.\n     \n     "
     "Note that the root key also plays the role of integrity key.\n     \n     \n     \t "},
    {1063,
     "-> Unlock Host Control Mode key : \n \n     \n     Selecting that feature key will enable Unlock HCM "
     "key fields (Size, Sign Algo and Challenge).\n     - those fields are used by the 3 Generate buttons.\n "
     " "
     "   \n     \n     \t "},
    {1064,
     "-> Unlock Debug key : \n \n     \n     Selecting that feature key will enable Unlock DBG key fields "
     "(Size, Sign Algo and Challenge).\n     - those fields are used by the 3 Generate buttons.\n     \n     "
     "\n     \t "},
    {1065,
     "-> Secure Download key : \n \n     \n     Selecting that feature key will enable Secure DWL key fields "
     "(Size, Sign Algo and Challenge).\n     - those fields are used by the 3 Generate buttons.\n     \n     "
     "\n     \t "},
    {1174,
     "-> Generate keys in .pem files: \n \n     Depending on selected keys, it will generate the "
     "corresponding .pem file(s).\n     - it only takes into account the size field for .pem file generation "
     "(Sign Algo and Challenge are not used).\n     \n     According to keys selection, the following files "
     "can be generated: \n \n     - root_private_key.pem (for the root key) \n     - hcm_private_key.pem "
     "(for "
     "the unlock hcm key) \n     - dbg_private_key.pem (for the unlock debug key) \n     - "
     "dwl_private_key.pem (for the secure download key) \n     \n     \n     \n     \t "},
    {1175,
     "-> Generate PKI configuration in .ini file : \n \n     Generates the corresponding pki_data.ini file "
     "according to selected keys.\n     \n     That file is the one read by the ostrel to properly configure "
     "the commands to send to the BootRom.\n     - all key fields are needed and must be correctly filled in "
     "(Size, Sign Algo and Challenge).\n     - the pki_data.ini file generation extracts information from "
     ".pem "
     "key files (files generated by the ostrel or created by the user).\n     - the .pem files must be "
     "present "
     "in ostrel folder in order to correctly be used for pki_data.ini file generation.\n     - the .pem "
     "files "
     "must have the following names: root_private_key.pem, hcm_private_key.pem, dbg_private_key.pem, "
     "dwl_private_key.pem.\n     \n     For each key selected, the key flag and the key modulus are "
     "generated "
     "in the pki_data.ini file.\n     For each feature key selected, the key certificate is also generated "
     "in "
     "the pki_data.ini file.\n     \n     \n     \n     \n     \t "},
}};

} // namespace

// The index is not checked: callers must pass 0 to 3. A negative row would turn into a huge
// std::size_t and read outside the table.
const CSecurityConfigModel::RowControls& CSecurityConfigModel::ControlsOf(int row) {
    return kRows[static_cast<std::size_t>(row)];
}

// Both `target` and `security` are kept by reference and must outlive the model. The family is
// asked for here only, so a later change of the target record does not alter m_firstType.
CSecurityConfigModel::CSecurityConfigModel(const CTargetConfig& target, CSecurity& security,
                                           std::string folder, SecurityConfigServices services)
    : m_target(target), m_security(security), m_folder(std::move(folder)), m_services(std::move(services)),
      m_firstType(target.IsDunaroFamily() == 1) {}

// The callback captures `dialogs` by reference, so the dialogs object must live as long as the
// returned security object can still ask its question.
std::unique_ptr<CSecurityPKI> CSecurityConfigModel::MakeSecurity(platform::ui::IDialogs& dialogs) {
    auto security = std::make_unique<CSecurityPKI>();
    security->SetOverwriteQuestion([&dialogs](const std::string& message) {
        return dialogs.AskOkCancel("Ostrel", message, platform::ui::MessageIcon::Error);
    });
    return security;
}

// The idle test comes before any change, so a refusal leaves the key folder and the rows as they
// were. A runIdle that was not supplied counts as busy.
bool CSecurityConfigModel::OnInitDialog() {
    if (!m_services.runIdle || !m_services.runIdle()) {
        return false;
    }
    m_security.SetKeyDirectory(m_folder);
    // Back to the KeyRow defaults: nothing selected, combos disabled and each combo at index 1,
    // which is 2048 bits, SHA256 and the first serial number or product id choice.
    m_rows = {};
    const bool pki = m_target.GetPkiSupported() != 0;
    // Only the check boxes and the buttons go into m_enabled; the combos follow their row's
    // combosEnabled, which the reset above has just turned off.
    for (const RowControls& r : kRows) {
        m_enabled[r.check] = pki;
    }
    for (int id : {secctl::GenerateKeys, secctl::GeneratePkiIni, secctl::GenerateOtpFields}) {
        m_enabled[id] = pki;
    }
    return true;
}

// The position in this list is what KeyRow::size stores and KeyLength reads, so 1024 must stay at
// 0 and 2048 at 1.
std::vector<std::string> CSecurityConfigModel::SizeItems() {
    return {"1024", "2048"};
}

std::vector<std::string> CSecurityConfigModel::SignItems() {
    return {"SHA1", "SHA256", "SHA512"};
}

// Only the name of item 0 depends on the row; its position does not. For Dwl the list is "Random
// Nb", "Chip SN", "Device SN LSB", "Device SN MSB" on a first-type target, but "None", "Product
// ID", "Magic Number" on the others. The root row starts with "None" on both.
std::vector<std::string> CSecurityConfigModel::ChallengeItems(int row) const {
    const bool noAppendix = row == Root || (!m_firstType && row == Dwl);
    std::vector<std::string> items = {noAppendix ? "None" : "Random Nb"};
    if (m_firstType) {
        items.insert(items.end(), {"Chip SN", "Device SN LSB", "Device SN MSB"});
    } else {
        items.insert(items.end(), {"Product ID", "Magic Number"});
    }
    return items;
}

// Unticking a row disables its combos but keeps their indexes, so ticking it again brings back the
// earlier choices.
void CSecurityConfigModel::OnRowCheck(int row) {
    KeyRow& r = RowAt(row);
    r.combosEnabled = r.m_bSelected == 1;
}

// Combo ids are answered from their row first, then the map is asked. An id found in neither
// counts as enabled, which also holds for check boxes and buttons before OnInitDialog has filled
// the map.
bool CSecurityConfigModel::IsEnabled(int id) const {
    for (int row = 0; row < kRowCount; ++row) {
        const RowControls& c = ControlsOf(row);
        if (id == c.size || id == c.sign || id == c.challenge) {
            return RowAt(row).combosEnabled;
        }
    }
    const auto it = m_enabled.find(id);
    return it == m_enabled.end() || it->second;
}

// The braces fill the result by position, so the order must match the members of PkiIniChoices. A
// row counts as selected only when m_bSelected is exactly 1.
security::PkiIniChoices CSecurityConfigModel::Choices() const {
    auto choice = [this](int row) {
        const KeyRow& r = RowAt(row);
        return security::PkiKeyChoice{r.m_bSelected == 1, r.size, r.sign, r.challenge};
    };
    return {choice(Root), choice(Hcm), choice(Debug), choice(Dwl)};
}

// Without a dialogs service the text is dropped and the caller goes on.
void CSecurityConfigModel::Message(const std::string& text) {
    if (m_services.dialogs != nullptr) {
        m_services.dialogs->ShowMessage(text);
    }
}

// The test is needed because calling an empty std::function throws.
void CSecurityConfigModel::Busy(bool busy) {
    if (m_services.setBusy) {
        m_services.setBusy(busy);
    }
}

// Each selected row is handled on its own: a declined overwrite or a failed generation skips to
// the next row and does not undo keys already made.
void CSecurityConfigModel::OnGenerateKeys() {
    for (int row = 0; row < kRowCount; ++row) {
        if (RowAt(row).m_bSelected != 1) {
            continue;
        }
        const int keyId = ControlsOf(row).keyId;
        // Asked before the wait cursor goes up, so the operator does not answer the question under
        // it. Any answer but 1 skips the row without a message.
        if (m_security.ConfirmKeyOverwrite(keyId) != 1) {
            continue;
        }
        Busy(true);
        // GenerateKey gets eight times the length that the modulus reading uses.
        const int generated = m_security.GenerateKey(8 * KeyLength(RowAt(row).size), keyId);
        Busy(false);
        if (generated == 1) {
            continue;
        }
        // Fetched before the next row calls the security object again. The file error has a
        // prepared sentence per row; any other is put after the caption, as in "Unlock HCM key: "
        // and the error text.
        const std::string error = m_security.GetErrorText();
        // The old key stays; the operator is told why, whatever failed.
        Message(error == PKI_ERROR_KEY_FILE_NOT_OPENED
                    ? std::string(kKeyFileMessages[static_cast<std::size_t>(row)])
                    : std::string(ControlsOf(row).caption) + ": " + error);
    }
}

// The text is built completely before the file is touched, and the wait cursor covers both steps.
// It is taken away before a message can appear.
void CSecurityConfigModel::WritePkiIni() {
    Busy(true);
    const std::string text = security::BuildPkiIniText(m_security, Choices(), m_firstType);
    std::string why;
    const bool written = security::WritePkiIni(m_folder, text, &why);
    Busy(false);
    if (!written) {
        Message(std::string(kPkiIniMessage) + "\n" + why);
    }
}

// The digest stays empty when the root row is not selected, or when its modulus cannot be read or
// converted from hex. The file is written in these cases too, so the check at the end tells the
// operator when a wanted hash is absent.
void CSecurityConfigModel::WriteOtpFields() {
    const security::PkiIniChoices choices = Choices();
    std::vector<uint8_t> digest;
    if (choices.root.selected) {
        std::string modulusText;
        std::vector<uint8_t> modulus;
        // The conversion runs only after GetModulus has answered 1, so text from a failed read is
        // never parsed.
        if (m_security.GetModulus(PKI_KEY_ROOT, KeyLength(choices.root.sizeIndex), modulusText) == 1 &&
            security::HexToBytes(modulusText, modulus)) {
            // Message and algorithm both depend on m_firstType and must be chosen with the same
            // value, or the hash would fit neither target type.
            m_security.ComputeDigest(RootKeyHashMessage(m_firstType, choices.root, modulus),
                                     RootKeyHashAlgorithm(m_firstType), digest);
        }
    }
    const std::string text = OtpFieldsText(m_firstType, choices, digest);
    // A new file beside the old one, renamed into place: a failed write leaves the old file whole.
    if (!platform::file::ReplaceFile(platform::path::Join(m_folder, kOtpFieldsFileName), text, 0644,
                                     platform::file::Sync::Yes)) {
        Message(kOtpFieldsMessage);
        // The warning below speaks of a file just written, so it must not follow a failed write.
        return;
    }
    // Burnt as it is, the file would set the PKI features without the root key hash: the operator must
    // know it lacks one.
    if (choices.root.selected && digest.empty()) {
        Message(std::string(kOtpFieldsFileName) +
                " holds no root key hash: the root key modulus could not be read (" +
                m_security.GetErrorText() +
                "). Do not burn it; make root_private_key.pem fit the root key row "
                "and generate the OTP fields again.");
    }
}

// Looks in the fixed table, then among the combos of each row, then at the OTP button, whose text
// depends on the target type. An unknown id gives nullopt, and ShowContextHelp then shows nothing.
std::optional<std::string> CSecurityConfigModel::HelpText(int controlId) const {
    for (const Help& h : kHelp) {
        if (h.id == controlId) {
            return std::string(h.text);
        }
    }
    for (int row = 0; row < kRowCount; ++row) {
        const RowControls& c = ControlsOf(row);
        if (controlId == c.size) {
            return std::string(kHelpSize);
        }
        if (controlId == c.sign) {
            return std::string(kHelpSign);
        }
        if (controlId == c.challenge) {
            return std::string(m_firstType ? kHelpChallengeFirstType : kHelpChallengeOthers);
        }
    }
    if (controlId == secctl::GenerateOtpFields) {
        return std::string(m_firstType ? kHelpOtpFieldsFirstType : kHelpOtpFieldsOthers);
    }
    return std::nullopt;
}

// Calls the dialogs service directly because Message has no parameter for the information icon.
void CSecurityConfigModel::ShowContextHelp(int controlId) {
    const std::optional<std::string> text = HelpText(controlId);
    if (text && m_services.dialogs != nullptr) {
        m_services.dialogs->ShowMessage(*text, platform::ui::MessageIcon::Information);
    }
}
