#pragma once

#include "security/PkiIni.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CSecurity;
class CSecurityPKI;
class CTargetConfig;

namespace platform::ui {
class IDialogs;
}

// Control ids of the security settings dialog (dialog 245), named "c<id>".
namespace secctl {
enum : int {
    GenerateOtpFields = 1161, // "Generate OTP fields"
    GenerateKeys = 1174,      // "Generate keys (.pem files)"
    GeneratePkiIni = 1175,    // "Generate PKI ini file (use .pem)"
};
} // namespace secctl

struct SecurityConfigServices {
    platform::ui::IDialogs* dialogs = nullptr;
    // Shows (true) and takes away (false) the wait cursor around work that takes seconds.
    std::function<void(bool)> setBusy;
    // True while no run is active and every slot is idle; without it the dialog does not open.
    std::function<bool()> runIdle;
};

// The security settings dialog without a window: the four key rows, their combos by target type, and
// the three Generate buttons (key files, pki_data.ini, OTP_fields_for_PKI_security.txt). Everything goes
// into the working folder; the target record is only read.
class CSecurityConfigModel {
public:
    enum Row : int { Root = 0, Hcm = 1, Debug = 2, Dwl = 3 };
    static constexpr int kRowCount = 4;

    struct RowControls {
        int check;
        int size;
        int sign;
        int challenge;
        int keyId;
        const char* caption;
    };
    static const RowControls& ControlsOf(int row);

    struct KeyRow {
        int m_bSelected = 0;
        int size = 1;      // 0: 1024 bits, 1: 2048 bits
        int sign = 1;      // SHA1, SHA256, SHA512
        int challenge = 1; // ChallengeKind
        bool combosEnabled = false;
    };

    // `security`: the RSA side the dialog works with (key folder set by OnInitDialog).
    CSecurityConfigModel(const CTargetConfig& target, CSecurity& security, std::string folder,
                         SecurityConfigServices services);

    // The CSecurityPKI of a dialog: its overwrite question asked through `dialogs`.
    static std::unique_ptr<CSecurityPKI> MakeSecurity(platform::ui::IDialogs& dialogs);

    // False, with nothing done, while a run is active or a slot busy.
    bool OnInitDialog();

    static std::vector<std::string> SizeItems();
    static std::vector<std::string> SignItems();
    std::vector<std::string> ChallengeItems(int row) const;

    KeyRow& RowAt(int row) { return m_rows[static_cast<std::size_t>(row)]; }
    const KeyRow& RowAt(int row) const { return m_rows[static_cast<std::size_t>(row)]; }
    // After the view set the row's m_bSelected from its check box.
    void OnRowCheck(int row);
    bool IsEnabled(int id) const;

    security::PkiIniChoices Choices() const;
    void OnGenerateKeys();
    void WritePkiIni();
    void WriteOtpFields();

    std::optional<std::string> HelpText(int controlId) const;
    void ShowContextHelp(int controlId);

private:
    void Message(const std::string& text);
    void Busy(bool busy);

    const CTargetConfig& m_target;
    CSecurity& m_security;
    std::string m_folder;
    SecurityConfigServices m_services;
    bool m_firstType;
    std::array<KeyRow, kRowCount> m_rows;
    std::map<int, bool> m_enabled;
};
