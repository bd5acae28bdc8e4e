/*
 * Applies a model file's settings to the main panel through its model and view. The target choice
 * sets the current target's index in the settings store; the location and command setters fetch
 * the current target from the panel model and do nothing when there is none. The device count goes
 * through the edit's text and its change handler.
 */
#include "panel/ModelPanel.h"

#include "app_target/source/Scenario.h"
#include "app_target/source/TargetConfig.h"
#include "core/MainView.h"
#include "core/SettingsStore.h"
#include "panel/PanelModel.h"

const std::array<int, 21> CModelPanel::kTargetControls = {
    mainctl::Location, mainctl::MainTable,   mainctl::TolvoTable, mainctl::BrowseTolvo, mainctl::UsbViewer,
    mainctl::ComPort1, mainctl::Speed,       mainctl::Usb,        mainctl::Rs232c,      mainctl::BrowseApp,
    mainctl::Advanced, mainctl::EraseOption, mainctl::Length,     mainctl::Offset,      mainctl::Erase,
    mainctl::Write,    mainctl::Exec,        mainctl::Upload,     mainctl::CalcSign,    mainctl::Verify,
    mainctl::BurnOtp,
};

CModelPanel::CModelPanel(CPanelModel& panel, IMainView& view, CSettingsStore& settings)
    : m_panel(panel), m_view(view), m_settings(settings) {}

// Visits every leaf under the second root, so a mark left by an earlier choice is cleared by the
// same pass that sets the new one. A leaf of the same name in another family stays unmarked.
void CModelPanel::MarkVelboLeaf(const std::string& name) {
    const std::vector<TreeItem> roots = m_view.ChildItems(kTreeRoot);
    if (roots.size() < 2) {
        return;
    }
    for (TreeItem family : m_view.ChildItems(roots[1])) {
        const bool velbo = m_view.ItemText(family) == "Velbo Family";
        for (TreeItem leaf : m_view.ChildItems(family)) {
            m_view.SetItemHighlighted(leaf, velbo && m_view.ItemText(leaf) == name);
        }
    }
}

std::string CModelPanel::SelectTargetByName(const std::string& name) {
    std::string examined;
    bool matched = false;
    for (std::size_t i = 0; i < m_settings.m_targets.size(); ++i) {
        const CTargetConfig& target = *m_settings.m_targets[i];
        examined = target.GetTargetName();
        if (examined != name) {
            // Each target passed over disables the controls again. When no name matches, the loop
            // ends with them disabled and the current target unchanged; with an empty list nothing
            // is touched and the empty name is returned.
            for (int id : kTargetControls) {
                m_view.SetEnabled(id, false);
            }
            continue;
        }
        // Compared before the index is overwritten; naming the current target again keeps its
        // table.
        if (m_settings.m_nCurrentTarget != static_cast<int>(i)) {
            // As a choice in the tree: the main table held is the earlier target's, its CRCs too.
            m_panel.ForgetMainTable();
            m_panel.MainTable().SetLoaded(0);
        }
        m_settings.m_nCurrentTarget = static_cast<int>(i);
        MarkVelboLeaf(name);
        if (target.GetTargetUsb() == 1) {
            m_view.SetEnabled(mainctl::Usb, true);
        } else {
            // A target without USB moves the link choice to RS232C, so the disabled button does
            // not stay checked.
            m_view.SetEnabled(mainctl::Usb, false);
            m_view.SetChecked(mainctl::Usb, false);
            m_view.SetChecked(mainctl::Rs232c, true);
        }
        matched = true;
        break;
    }
    if (matched) {
        m_panel.EnableControls(true);
        m_panel.RefreshPanel();
        // Enabling the panel does not bring the USB list's button back, which the targets passed over took.
        m_view.SetEnabled(mainctl::UsbViewer, true);
    }
    return examined;
}

void CModelPanel::SelectLocation(int position) {
    CTargetConfig* target = m_panel.GetCurrentTarget();
    if (target == nullptr || position < 0 || position >= m_view.EntryCount(mainctl::Location)) {
        return;
    }
    // The list position and the memory location are separate numbers: the location is the data
    // stored with the entry.
    const int location = m_view.EntryData(mainctl::Location, position);
    if (location != target->GetCurMemory()) {
        m_panel.ForgetMainTable(); // as a choice in the list: the table held is the earlier location's
    }
    m_view.SetCurSel(mainctl::Location, position);
    target->SetCurMemory(location);
}

void CModelPanel::SetDeviceCount(const std::string& text) {
    m_view.SetText(mainctl::DeviceCount, text);
    m_panel.OnDeviceCountChange();
}

void CModelPanel::SetCommands(int mask) {
    CTargetConfig* target = m_panel.GetCurrentTarget();
    if (target == nullptr) {
        return;
    }
    m_panel.ReadValues();
    const struct {
        int bit;
        bool CPanelModel::*value;
    } boxes[] = {
        {CMD_TYPE_CRC, &CPanelModel::m_bCheckCrc},  {CMD_TYPE_BURN_OTP, &CPanelModel::m_bBurnOtp},
        {CMD_TYPE_VERIFY, &CPanelModel::m_bVerify}, {CMD_TYPE_CALCSIG, &CPanelModel::m_bCalcSign},
        {CMD_TYPE_UPLOAD, &CPanelModel::m_bUpload}, {CMD_TYPE_EXEC, &CPanelModel::m_bExec},
        {CMD_TYPE_WRITE, &CPanelModel::m_bWrite},   {CMD_TYPE_ERASE, &CPanelModel::m_bErase},
    };
    // Rebuilt from zero, so commands chosen earlier do not stay in m_nCmdType and bits of the mask
    // outside the table are dropped. The loop only switches flags on; a flag whose bit is missing
    // keeps its value here.
    m_panel.m_nCmdType = 0;
    for (const auto& box : boxes) {
        if ((mask & box.bit) != 0) {
            m_panel.*box.value = true;
            m_panel.m_nCmdType |= box.bit;
        }
    }
    m_panel.WriteValues();
    // Stored in the scenario first, because the updates below work from the target they are given.
    target->GetScenario()->SetCmdType(m_panel.m_nCmdType);
    // Every box follows the new mask from here; the location controls are rebuilt.
    m_panel.UpdateEraseUploadPanel(target, true);
    m_panel.UpdateLocationControls(target, true, mainctl::Location);
}
