#pragma once

#include "panel/OtpPagesModel.h"

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CTargetConfig;

namespace platform::ui {
class IDialogs;
}

// Control ids of the advanced settings dialog (dialog 147); every control carries "c<id>" as its name.
namespace advctl {
enum : int {
    LoaderFile = 1035,        // read-only edit, external loader file
    Internal = 1036,          // radio "Internal"
    External = 1037,          // radio "External"
    UploadFile = 1038,        // edit, upload file
    BrowseLoader = 1042,      // "Browse"
    BrowseUpload = 1044,      // "Browse"
    Location = 1058,          // combo beside "Location"
    FormatBbm = 1059,         // check "Format BBM"
    BurnOtpWithLoader = 1060, // check "Burn OTP with Loader"
    OtpTabs = 1061,           // tab control of the OTP pages
    DisableBbm = 1062,        // check "Disable BBM"
    ForceInternalRam = 1063,  // check "Force internal RAM (flip/flop)"
    DisableEcc = 1064,        // check "Disable ECC"
    SkipReadErrors = 1065,    // check "Skip Read errors"
    StopPoint = 1066,         // check "Enable Stop Point for T32 attach"
    UploadLabel = 1117,       // label of the upload edit
    OtpFile = 1160,           // edit beside "OTP file"
    BrowseOtpFile = 1161,     // "Browse"
    DebugToggle = 1175,       // "Enable Debug Features" / "Disable Debug Features"
};
} // namespace advctl

struct AdvancedConfigServices {
    platform::ui::IDialogs* dialogs = nullptr;
    // The current sequencer's OTP buffer and the clearing of its "buffer filled" flag.
    std::span<int> otpBuffer;
    std::function<void()> clearOtpBufferFilled;
    // True while no run is active and every slot is idle: a worker uses the OTP buffer during a run.
    // Without it the dialog does not open.
    std::function<bool()> runIdle;
};

// The advanced settings dialog without a window: the values it edits (members named as the dialog's),
// the enabling and texts of its controls, its handlers, OK's checks and the loading of an OTP file. A
// view copies the operator's changes into the members before it calls a handler, and shows the members
// and control states afterwards.
class CAdvancedConfigModel {
public:
    struct Location {
        std::string name;
        int index; // memory location 0..9
    };

    CAdvancedConfigModel(CTargetConfig& target, AdvancedConfigServices services);

    // The dialog's start. False, with nothing read or changed, while a run is active or a slot busy.
    bool OnInitDialog();
    // OK: everything is stored first; true when the dialog may end (an external loader has a file and a
    // location).
    bool OnOK();

    void OnInternalLoader();
    void OnExternalLoader();
    void OnBrowseLoader();
    void OnBrowseUpload();
    void OnBrowseOtpFile();
    // After the view set m_bBurnOtpWithLoader from box 1060.
    void OnBurnOtpWithLoader();
    void OnToggleDebugFeatures();
    // Reads an OTP file into the OTP buffer and shows it on the pages; a bad file changes nothing.
    void LoadOtpFile(const std::string& path);

    static std::optional<std::string> HelpText(int controlId);
    void ShowContextHelp(int controlId);

    bool IsEnabled(int id) const;
    // Caption of the upload label 1117 and of button 1175.
    std::string Text(int id) const;
    const std::vector<Location>& Locations() const { return m_locations; }
    COtpPagesModel& Pages() { return m_pages; }
    CTargetConfig& Target() { return m_target; }

    // The dialog's values.
    int m_nLoaderChoice = -1; // 0 internal, 1 external
    int m_nLocation = -1;     // entry of Locations(), -1 for none
    std::string m_strLoaderFile;
    std::string m_strUploadFile;
    std::string m_strOtpFile;
    int m_bFormatBbm = 0;
    int m_bDisableBbm = 0;
    int m_bForceInternalRam = 0;
    int m_bDisableEcc = 0;
    int m_bSkipReadErrors = 0;
    int m_bDebugFeatures = 0;
    int m_bStopPoint = 0;
    int m_bBurnOtpWithLoader = 0;

private:
    void UpdateSettings(bool save);
    void UpdateUploadAndDebug(bool save);
    void UpdateLoaderChoice(bool save);
    bool BurnsBothWays() const;
    bool CommandChosen(int bit) const;
    void Enable(int id, bool enabled) { m_enabled[id] = enabled; }
    void ShowDebugFeatures(bool enabled, bool nandOrPellix);
    void Message(const std::string& text);

    CTargetConfig& m_target;
    AdvancedConfigServices m_services;
    COtpPagesModel m_pages;
    std::vector<Location> m_locations;
    std::map<int, bool> m_enabled;
    std::map<int, std::string> m_texts;
};
