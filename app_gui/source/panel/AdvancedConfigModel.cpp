/*
 * Holds the state of the advanced settings dialog apart from its widgets: values, enabled flags
 * and label texts. OnInitDialog copies the target's settings into members, the handlers change
 * those members, and OnOK writes them back through UpdateSettings(true). The same Update functions
 * serve both directions, with save false for loading and true for storing. The Browse handlers
 * also write to the target at once: the loader and upload choosers store their paths there, and
 * the OTP chooser stores its file and fills the OTP buffer shared with m_pages, without waiting
 * for OK.
 */
#include "panel/AdvancedConfigModel.h"

#include "app_target/source/MemoryDevice.h"
#include "app_target/source/Scenario.h"
#include "app_target/source/TargetConfig.h"
#include "platform/path/Path.h"
#include "platform/ui/Dialogs.h"

#include <array>
#include <filesystem>
#include <initializer_list>

namespace {

const std::vector<platform::ui::FileFilter> kBinaryFilters = {{"Binary Files (*.bin)", "*.bin"},
                                                              {"All Files (*.*)", "*.*"}};
const std::vector<platform::ui::FileFilter> kOtpFilters = {{"Binary Files (*.cfg)", "*.cfg"},
                                                           {"All Files (*.*)", "*.*"}};

constexpr const char* kEnableDebug = "Enable Debug Features";
constexpr const char* kDisableDebug = "Disable Debug Features";
constexpr const char* kCompletePath = "Complete path   ";
constexpr const char* kPartOfFilename = "Part of filename";

// Locations that never receive an external loader, and those that need a bus of the target.
bool OffersLocation(const std::string& name, const CTargetConfig& target) {
    for (const char* never : {"NAND Interface", "eMMC1 Interface", "eMMC2 Interface", "User Defined"}) {
        if (name == never) {
            return false;
        }
    }
    if (name == "S/D-DRAM Interface") {
        return target.GetSdiAvailable() != 0;
    }
    for (const char* bus : {"ExtBus_CS0", "ExtBus_CS1", "ExtBus_CS2", "ExtBus_CS3"}) {
        if (name == bus) {
            return target.GetEbiAvailable() != 0;
        }
    }
    return true;
}

// A stored path names a folder or a file: the chooser starts in the folder.
std::string StartFolder(const std::string& stored) {
    std::error_code ec;
    return stored.empty() || std::filesystem::is_directory(stored, ec) ? stored
                                                                       : platform::path::Folder(stored);
}

// One help text and the control ids that share it, such as a field and the button beside it.
struct Help {
    std::initializer_list<int> ids;
    const char* text;
};

const std::array<Help, 14> kHelp = {{
    {{1035, 1042},
     "-> External loader path : \n \n     \n     Necessary for External loader only \n     \n     Used to "
     "specify "
     "non default loader binary that shall be used on embedded side for communication with PC side.\n     \n "
     " "
     "   \t "},
    {{1036},
     "-> Internal Loader: \n \n     \n     Default setting. Uses the built-in loader binary for selected "
     "target.\n     \n     \t "},
    {{1037},
     "-> External Loader : \n \n     \n     Use this option to use a user defined loader binary for the "
     "selected target.\n     \n     \t "},
    {{1038, 1044},
     "-> Upload path : \n \n     \n     Gives the ability to specify location where to store uploaded binary "
     "files\n     \n     - Mandatory for \"Custom\" Upload option\n     - Optional for others options: "
     "default "
     "location is binary or partition path. Optional string can be added here to uploaded file name.\n     "
     "\n "
     "    \t "},
    {{1058},
     "-> External Loader location : \n \n     \n     Necessary for External loader only \n     \n     "
     "Specify "
     "where to store and execute the loader binary in the embedded side.\n     \n     \t "},
    {{1059},
     "-> Format BBM: \n \n     \n     Select to trigger formating of Reservoir Control Block tables . \n    "
     "This "
     "is done before Bad Block Management initialization, always performed on memories supporting Bad Block "
     "Management (and BBM not disabled). \n     \n     \t "},
    {{1060},
     "-> Burn OTP with Loader : \n \n     \n     ** Enabled for targets that support \"Burn OTP\" via "
     "embedded "
     "loader and bootrom commands: \n       - When checked it forces the use of the embedded loader  \n      "
     " - "
     "When unchecked Burn OTP via bootrom command.\n    ** For targets that support \"Burn OTP\" only via "
     "embedded loader OR only via bootrom commands: , if checked the embedded loader will be used, if "
     "unchecked "
     "the bootrom will be used \n    \t "},
    {{1062},
     "-> Disable BBM : \n \n     \n     Select to disable the Bad Block Management software layer in the "
     "embedded loader.\n     All commands (Erase, Read, Write) will then directly access the memory (no "
     "remapping).\n     This way, it is also possible to access the Reservoir Control Block area.\n     \n   "
     "  "
     "\t "},
    {{1063},
     "-> Force Reception buffers in Internal RAM : \n \n     \n     In the embedded loader, forces the use "
     "of "
     "internal RAM Flip/FLop buffers as reception buffers over USB, even if external RAM is available to "
     "support "
     "a circular buffer.\n     \n     \t "},
    {{1064},
     "-> Disable ECC : \n \n     \n     Disables ECC operations for Read command in the embedded loader.\n   "
     "  "
     "\n     \t "},
    {{1065},
     "-> Skip Read errors : \n \n     \n     Discards any Read errors in the embedded loader.\n     \n     "
     "\t "},
    {{1066},
     "-> Enable Stop Point for T32 attach : \n \n     \n     Add a dialog box that waits user confirmation "
     "before starting communication with embeded loader.\n     Allows to attach T32 to target device in "
     "order "
     "to debug embedded loader.\n     \n     \t "},
    {{1160, 1161},
     "-> OTP configuration path : \n \n     \n     For OTP Burn operation, OTP registers values can be read "
     "from a configuration file.\n     Specify location where to retrieve the \".cfg\" file.\n     \n     "
     "\t "},
    {{1175},
     "-> Enable / Disable Debug features : \n \n     \n     Use this button to enabled or disabled debug "
     "features. \n     \n     WARNING: After each run (after STOP button pressed), debug features settings "
     "are "
     "kept but disabled.\\n    \n     \t "},
}};

} // namespace

// m_pages is built from m_services, not from the moved-from argument, so m_services must be
// declared before m_pages in the class. Both then work on the same OTP buffer, which is how a file
// read by LoadOtpFile reaches the pages.
CAdvancedConfigModel::CAdvancedConfigModel(CTargetConfig& target, AdvancedConfigServices services)
    : m_target(target), m_services(std::move(services)),
      m_pages(target, m_services.otpBuffer, m_services.clearOtpBufferFilled) {}

// The command type is a bit mask, so several commands can be chosen at the same time.
bool CAdvancedConfigModel::CommandChosen(int bit) const {
    return (m_target.GetScenario()->GetCmdType() & bit) != 0;
}

// Only a target able to burn through the boot ROM and through the loader leaves the operator a
// choice; this decides both whether the box can be enabled and whether its value is stored at OK.
bool CAdvancedConfigModel::BurnsBothWays() const {
    return m_target.GetBootRomBurnOtp() != 0 && m_target.GetLoaderBurnOtp() != 0;
}

// A control without an entry counts as enabled, so only controls that have been switched need one.
bool CAdvancedConfigModel::IsEnabled(int id) const {
    const auto it = m_enabled.find(id);
    return it == m_enabled.end() || it->second;
}

std::string CAdvancedConfigModel::Text(int id) const {
    const auto it = m_texts.find(id);
    return it != m_texts.end() ? it->second : std::string();
}

void CAdvancedConfigModel::Message(const std::string& text) {
    if (m_services.dialogs != nullptr) {
        m_services.dialogs->ShowMessage(text);
    }
}

bool CAdvancedConfigModel::OnInitDialog() {
    // Refuses to open during a run, and also when no runIdle service was given. Nothing has been
    // read from the target by then.
    if (!m_services.runIdle || !m_services.runIdle()) {
        return false;
    }
    m_locations.clear();
    m_nLocation = -1;
    for (int i = 0; i < kMemoryDeviceCount; ++i) {
        const std::string name = m_target.GetMemoryDevice(i)->GetLocationName();
        if (OffersLocation(name, m_target)) {
            if (i == m_target.GetLoaderMemory()) {
                // m_nLocation is a position in the filtered list, not a memory device number. If
                // devices 0 and 2 are offered and 1 is not, a loader memory of 2 gives position 1,
                // whose entry keeps index 2. It stays -1 when the target's loader memory is not
                // offered.
                m_nLocation = static_cast<int>(m_locations.size());
            }
            m_locations.push_back({name, i});
        }
    }

    // These flags are loaded only here; the loading branch of UpdateUploadAndDebug leaves them
    // alone, although its saving branch stores them.
    m_bFormatBbm = m_target.GetFormatBbm();
    m_bDebugFeatures = m_target.GetDebugFeaturesEnabled();
    m_bDisableBbm = m_target.GetDisableBbm();
    m_bForceInternalRam = m_target.GetForceInternalRam();
    m_bDisableEcc = m_target.GetDisableEcc();
    m_bSkipReadErrors = m_target.GetSkipReadErrors();
    m_bStopPoint = m_target.GetStopPoint();
    // Shown so that the operator sees which file the buffer came from; only Browse changes it.
    m_strOtpFile = m_target.GetOtpFile();

    m_pages.LoadAllPages();

    const bool burnOtp = CommandChosen(CMD_TYPE_BURN_OTP);
    if (BurnsBothWays()) {
        // Shown also while the box is disabled: OK stores the box, which must not clear the choice.
        m_bBurnOtpWithLoader = m_target.GetCheckBurnOtpWithLoader();
        Enable(advctl::BurnOtpWithLoader, burnOtp);
    } else {
        Enable(advctl::BurnOtpWithLoader, false);
        // With the loader as the only way to burn, the box shows ticked and disabled. That value
        // serves the tests below and is not written back, since storing requires BurnsBothWays.
        if (m_target.GetBootRomBurnOtp() == 0 && m_target.GetLoaderBurnOtp() != 0) {
            m_bBurnOtpWithLoader = 1;
        }
    }
    // Must follow the block above, which settles m_bBurnOtpWithLoader. Outside the Dunaro family
    // the file is offered only for a burn through the loader; within it, any chosen OTP burn is
    // enough.
    const bool otpFile = burnOtp && (m_target.IsDunaroFamily() == 1 || m_bBurnOtpWithLoader == 1);
    Enable(advctl::OtpFile, otpFile);
    Enable(advctl::BrowseOtpFile, otpFile);

    m_pages.ShowCurrentPage();

    ShowDebugFeatures(m_bDebugFeatures == 1, true);
    UpdateSettings(false);
    return true;
}

// The button names the action it will perform, so it reads "Disable" while the features are on.
// Two of the options depend on the features alone, while the bad-block and ECC ones also need
// nandOrPellix. Only the enabled state changes here: a ticked option keeps its value while greyed
// out.
void CAdvancedConfigModel::ShowDebugFeatures(bool enabled, bool nandOrPellix) {
    m_texts[advctl::DebugToggle] = enabled ? kDisableDebug : kEnableDebug;
    for (int id : {advctl::ForceInternalRam, advctl::SkipReadErrors}) {
        Enable(id, enabled);
    }
    for (int id : {advctl::FormatBbm, advctl::DisableBbm, advctl::DisableEcc}) {
        Enable(id, enabled && nandOrPellix);
    }
}

void CAdvancedConfigModel::UpdateSettings(bool save) {
    UpdateUploadAndDebug(save);
    UpdateLoaderChoice(save);
    m_pages.UpdatePages(save);
}

void CAdvancedConfigModel::UpdateUploadAndDebug(bool save) {
    const bool upload = CommandChosen(CMD_TYPE_UPLOAD);
    if (!save) {
        m_strUploadFile = m_target.GetUploadFile();
        const bool custom = m_target.GetScenario()->GetEraseUploadOption() == ERASE_UPLOAD_CUSTOM;
        Enable(advctl::UploadFile, upload);
        // The chooser returns a full path, which fits only the custom option; with the others the
        // field holds a part of the file name, typed by hand.
        Enable(advctl::BrowseUpload, upload && custom);
        if (upload) {
            m_texts[advctl::UploadLabel] = custom ? kCompletePath : kPartOfFilename;
        }
        return;
    }
    // Without an upload command the field is disabled, and the target keeps the text it had.
    if (upload) {
        m_target.SetUploadFile(m_strUploadFile);
    }
    m_target.SetFormatBbm(m_bFormatBbm);
    m_target.SetDebugFeaturesEnabled(m_bDebugFeatures);
    m_target.SetDisableBbm(m_bDisableBbm);
    m_target.SetForceInternalRam(m_bForceInternalRam);
    m_target.SetDisableEcc(m_bDisableEcc);
    m_target.SetSkipReadErrors(m_bSkipReadErrors);
    m_target.SetStopPoint(m_bStopPoint);
    // On other targets the box shows a value that was forced or left over, not a choice of the
    // operator, so it is not stored.
    if (BurnsBothWays()) {
        m_target.SetCheckBurnOtpWithLoader(m_bBurnOtpWithLoader);
    }
}

// Loading enables the location list and the Browse button only for an external loader, in step
// with OnInternalLoader and OnExternalLoader. Saving writes the loader file whichever loader is
// chosen, so the path is still there when the operator returns to the external one.
void CAdvancedConfigModel::UpdateLoaderChoice(bool save) {
    if (!save) {
        m_nLoaderChoice = m_target.GetExtLoader();
        m_strLoaderFile = m_target.GetLoaderFile();
        Enable(advctl::Location, m_nLoaderChoice == 1);
        Enable(advctl::BrowseLoader, m_nLoaderChoice == 1);
        return;
    }
    m_target.SetExtLoader(m_nLoaderChoice != 0);
    // Translates the list position back to a memory device number. With nothing selected (-1) the
    // target keeps its loader memory.
    if (m_nLocation >= 0 && m_nLocation < static_cast<int>(m_locations.size())) {
        m_target.SetLoaderMemory(m_locations[static_cast<std::size_t>(m_nLocation)].index);
    }
    m_target.SetLoaderFile(m_strLoaderFile);
}

// The settings go to the target first; the two checks then decide only the return value. They
// concern the external loader alone, since the internal one needs neither file nor location.
bool CAdvancedConfigModel::OnOK() {
    UpdateSettings(true);
    if (m_nLoaderChoice == 1 && m_strLoaderFile.empty()) {
        Message("Select an external loader file or an internal one   ");
        return false;
    }
    if (m_nLoaderChoice == 1 && m_nLocation < 0) {
        Message("Select an external loader location   ");
        return false;
    }
    return true;
}

void CAdvancedConfigModel::OnInternalLoader() {
    m_nLoaderChoice = 0;
    Enable(advctl::Location, false);
    Enable(advctl::BrowseLoader, false);
}

void CAdvancedConfigModel::OnExternalLoader() {
    m_nLoaderChoice = 1;
    Enable(advctl::Location, true);
    Enable(advctl::BrowseLoader, true);
}

void CAdvancedConfigModel::OnBrowseLoader() {
    if (m_services.dialogs == nullptr) {
        return;
    }
    const auto path =
        m_services.dialogs->ChooseOpenFile(kBinaryFilters, StartFolder(m_target.GetExtLoaderPath()));
    if (!path) {
        return;
    }
    m_strLoaderFile = *path;
    // Remembered at once as the starting point of the next Browse, whereas m_strLoaderFile reaches
    // the target as its loader file only at OK.
    m_target.SetExtLoaderPath(*path);
    OnExternalLoader(); // a chosen file makes the loader external, with its location to choose
}

void CAdvancedConfigModel::OnBrowseUpload() {
    if (m_services.dialogs == nullptr) {
        return;
    }
    const auto path = m_services.dialogs->ChooseSaveFileIn(kBinaryFilters, m_target.GetUploadPath());
    if (!path) {
        return;
    }
    m_strUploadFile = *path;
    const std::string folder = platform::path::Folder(*path);
    // The folder with its separator, as the stored paths keep it.
    m_target.SetUploadPath(path->substr(0, folder.size() + (folder.size() < path->size() ? 1 : 0)));
}

void CAdvancedConfigModel::OnBrowseOtpFile() {
    if (m_services.dialogs == nullptr) {
        return;
    }
    const auto path = m_services.dialogs->ChooseOpenFile(kOtpFilters, StartFolder(m_target.GetOtpFile()));
    if (!path) {
        return;
    }
    m_strOtpFile = *path;
    m_target.SetOtpFile(*path);
    LoadOtpFile(*path);
}

// Reads an OTP file into the shared buffer and redraws the pages from it. An empty path does
// nothing.
void CAdvancedConfigModel::LoadOtpFile(const std::string& path) {
    if (path.empty()) {
        return;
    }
    const int length = m_target.GetOtpLength();
    // The file is parsed into this zeroed scratch array, so a file that fails to read leaves the
    // OTP buffer as it was.
    std::vector<int> work(OtpArraySize(length), 0);
    const std::string name = m_target.GetTargetName();
    // The family decides the file's layout: registers are identified by address for Dunaro targets
    // and by index for the rest. Both readers get the target name, and a file without that device
    // is reported below.
    const OtpFileResult result =
        m_target.IsDunaroFamily() == 1
            ? CTargetConfig::ReadOtpFileByAddress(name, path, work, static_cast<unsigned>(length))
            : CTargetConfig::ReadOtpFileByIndex(name, path, work, static_cast<unsigned>(length));
    // Only OTP_FILE_OK goes on to the copy; every other result, including codes not listed, shows
    // a message and returns.
    switch (result) {
    case OTP_FILE_OK:
        break;
    case OTP_FILE_LINE_FORMAT:
        Message("Error: Line format error   ");
        return;
    case OTP_FILE_TARGET_NOT_FOUND:
        Message("Error: Device not found  ");
        return;
    case OTP_FILE_REGISTERS_MISSING:
        Message("Error: Some registers are missing   ");
        return;
    case OTP_FILE_BAD_ADDRESS:
        Message("Error: Bad register address   ");
        return;
    default:
        Message("Error when opening or reading OTP file   ");
        return;
    }
    // Every word with its flag, address and value, and the lock word: a shorter copy would leave stale
    // values and flags of an earlier file in the buffer, to be burnt.
    for (std::size_t i = 0; i < work.size(); ++i) {
        CScenario::SetOtpBufferValue(static_cast<int>(i), work[i], 3 * length + 32, m_services.otpBuffer);
    }
    // The pages take up the new buffer contents before the current one is shown again; in the
    // other order it would be drawn from the earlier values.
    m_pages.UpdatePages(false);
    m_pages.ShowCurrentPage();
}

// Runs when the box is clicked. The file controls and the page set follow at once, but the target
// learns of the new value only at OK.
void CAdvancedConfigModel::OnBurnOtpWithLoader() {
    Enable(advctl::OtpFile, m_bBurnOtpWithLoader == 1);
    Enable(advctl::BrowseOtpFile, m_bBurnOtpWithLoader == 1);
    m_pages.SwitchPageSet(m_bBurnOtpWithLoader);
}

void CAdvancedConfigModel::OnToggleDebugFeatures() {
    // Any value other than 1 counts as off and turns to 1. The target's own flag is left until OK.
    m_bDebugFeatures = m_bDebugFeatures == 1 ? 0 : 1;
    const CMemoryDevice* current = m_target.GetCurrentMemoryDevice();
    // NAND is recognised by the memory number and Pellix Flash by its type name. The null test
    // must come before the name is read, as there may be no current memory device.
    const bool nandOrPellix =
        m_target.GetCurMemory() == MEMORY_DEVICE_NAND ||
        (current != nullptr && current->GetSpecificLocationTypeName() == "Pellix Flash");
    ShowDebugFeatures(m_bDebugFeatures == 1, nandOrPellix);
}

// A linear search that returns the first entry listing the id, so an id should appear in one entry
// only. A control without help gives nullopt, which ShowContextHelp passes over silently.
std::optional<std::string> CAdvancedConfigModel::HelpText(int controlId) {
    for (const Help& h : kHelp) {
        for (int id : h.ids) {
            if (id == controlId) {
                return std::string(h.text);
            }
        }
    }
    return std::nullopt;
}

void CAdvancedConfigModel::ShowContextHelp(int controlId) {
    const std::optional<std::string> text = HelpText(controlId);
    if (text && m_services.dialogs != nullptr) {
        m_services.dialogs->ShowMessage(*text, platform::ui::MessageIcon::Information);
    }
}
