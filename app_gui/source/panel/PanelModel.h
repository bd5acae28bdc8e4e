#pragma once

#include "core/MainView.h"
#include "panel/PanelControls.h"
#include "panel/PartitionTableModel.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

class CSettingsStore;
class CTargetConfig;
class ILinkChoice;
class ITableDialogs;
class ITargetSettingsDialogs;
class IWaitBox;

namespace platform::ui {
class IDialogs;
struct FileFilter;
} // namespace platform::ui

// The target panel of the main window without Qt: the target tree and the current target, the
// location, erase/upload and page-size controls, the command boxes, the application and Tolvo files, the
// settings buttons, and the main and Tolvo partition tables with their buttons. Every handler writes the
// operator's change into the current target's record at once; RefreshPanel rebuilds the controls from it.
// With no current target every routine returns at once and the panel stays disabled.
class CPanelModel {
public:
    // The controls a click on a family node disables (the panel without a target).
    static constexpr const std::array<int, 29>& kPanelControls = ::kPanelControls;
    static constexpr int kFamilies = 6;

    CPanelModel(IMainView& view, platform::ui::IDialogs& dialogs, IWaitBox& waitBox,
                CSettingsStore& settings);

    // The neighbours the panel calls; each may stay unset (then nothing of it runs).
    void SetLinkChoice(ILinkChoice* link) { m_link = link; }
    void SetTableDialogs(ITableDialogs* tableDialogs) { m_tableDialogs = tableDialogs; }
    void SetTargetSettingsDialogs(ITargetSettingsDialogs* dialogs) { m_settingsDialogs = dialogs; }
    // The main log's lines of the tables (images that cannot be read).
    void SetLog(std::function<void(const std::string&)> log);
    // Once the window's initialisation has run, the app type follows the application file.
    void SetInitDone(bool done) { m_bInitDone = done; }

    CPartitionTableModel& MainTable() { return m_mainTable; }
    CPartitionTableModel& TolvoTable() { return m_tolvoTable; }
    // The main table must be chosen again before START.
    void ForgetMainTable() { m_bMainTableValid = false; }

    // ---- tree and current target
    void BuildTree();
    // The tree's selection changed, by the operator or by the program.
    void OnTargetTreeSelChanged(bool byOperator);
    // The target at m_nCurrentTarget, or null when that position is outside the list.
    CTargetConfig* GetCurrentTarget();
    const CTargetConfig* GetCurrentTarget() const;
    void EnableControls(bool enable);
    void RefreshPanel();
    TreeItem CurrentTargetItem() const { return m_hCurrentTargetItem; }
    TreeItem FamilyItem(int type) const;

    // ---- location, erase/upload and page size
    void UpdateLocationControls(CTargetConfig* target, bool fromUser, int controlId);
    void UpdateEraseUploadPanel(CTargetConfig* target, bool fromUser);
    bool IsPageSizeApplicable(const CTargetConfig* target) const;
    // The window always runs partition tables; once initialised, the app type follows the file's
    // extension (case-sensitive "ptt").
    bool IsPartitionTableMode();
    void OnLocationChange();
    void OnSpecificLocationTypeChange();
    void OnEraseOptionChange();
    void OnUploadModeChange();
    void OnPageSizeChange();
    void OnAddressChange();
    void OnOffsetChange();
    void OnLengthChange();

    // ---- commands, files and settings buttons
    void UpdateCommandMask();
    void OnEraseClicked();
    void OnUploadClicked();
    void OnReadOtpClicked();
    // Check box "Skip loader dwl" (mainctl::SkipLoaderDwl): the OTP boxes follow what the boot ROM can do
    // without the loader.
    void OnSkipLoaderDwlClicked();
    void OnBrowseApplication();
    void OnRemoveApplication();
    void OnAdvanced();
    void OnSecurity();
    void OnDeviceCountChange();

    // ---- partition tables
    void OnMainPartitionTable();
    void OnTolvoPartitionTable();
    void OnBrowseTolvo();

    // The filters of the two Browse buttons for the current target and what the lists show.
    std::vector<platform::ui::FileFilter> ApplicationFilters() const;
    std::vector<platform::ui::FileFilter> TolvoFilters() const;

    // The values exchanged with the controls (edits and check boxes).
    void ReadValues();
    void WriteValues();

    // The window's values, under its names; the run control reads them.
    std::string m_strAppFile, m_strAppFolder;
    std::string m_strTolvoAppFile, m_strTolvoFolder;
    std::string m_strAddress, m_strOffset, m_strLength;
    bool m_bErase = false, m_bWrite = false, m_bExec = false, m_bUpload = false, m_bCalcSign = false,
         m_bVerify = false, m_bBurnOtp = false, m_bReadOtp = false, m_bCheckCrc = false,
         m_bSkipLoaderDwl = false, m_bFileExplorer = false;
    int m_nCmdType = 0;
    bool m_bMainTableValid = false;
    bool m_bControlsLocked = false;
    bool m_bPartitionMode = false;
    bool m_bTolvoTableChosen = false;

private:
    struct OtpCleared {
        bool burn = false;
        bool read = false;
    };
    // Clears (and, skipping the loader, disables) the OTP boxes the target cannot serve.
    OtpCleared ApplySkipLoaderOtpRules(const CTargetConfig& target, bool skipLoader);
    void DisablePanel();
    void SetLinkRadios(const CTargetConfig& target);
    // The controls of the current location (the list is being rebuilt around it).
    void ShowLocation(CTargetConfig& target, bool fromUser);
    bool ChoosesTables(const CTargetConfig& target, bool pellixToo) const;

    IMainView& m_view;
    platform::ui::IDialogs& m_dialogs;
    IWaitBox& m_waitBox;
    CSettingsStore& m_settings;
    ILinkChoice* m_link = nullptr;
    ITableDialogs* m_tableDialogs = nullptr;
    ITargetSettingsDialogs* m_settingsDialogs = nullptr;
    bool m_bInitDone = false;

    CPartitionTableModel m_mainTable;
    CPartitionTableModel m_tolvoTable;

    TreeItem m_hRootTd2g = kTreeRoot;
    TreeItem m_hRoot3g = kTreeRoot;
    std::array<TreeItem, kFamilies> m_hFamily{};
    TreeItem m_hTargetItem = kTreeRoot;
    TreeItem m_hCurrentTargetItem = kTreeRoot;
};
