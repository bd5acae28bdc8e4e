/*
 * Lets tests drive a CPanelModel with no window on screen. The model reads and writes a fake view,
 * while the fakes it is handed for link choice and dialogs log their calls or count their runs and
 * return answers the test has set. A test adds targets to the settings, calls Start to build the
 * tree, acts through Click and Pick, then inspects the view, the settings and the logs. The panel
 * holds plain pointers to the fakes, so PanelRig owns them all together.
 */
#pragma once

#include "FakeMainView.h"
#include "TestSupport.h"
#include "TestTargets.h"
#include "app_target/source/TargetConfig.h"
#include "core/SettingsStore.h"
#include "panel/LinkChoice.h"
#include "panel/PanelModel.h"
#include "panel/TableDialogs.h"
#include "panel/TargetSettingsDialogs.h"
#include "platform/ui/ScriptedDialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace panelrig {

using Key = TargetKey;

// Section suffixes of the ten locations and of the scenario.
inline std::string LocationSuffix(int index) {
    // The two named locations come first, so a numbered suffix sits two places later than its
    // number: index 5 gives "_memory_device_3". The index is not checked and must be 0 to 9.
    static const char* const kSuffixes[] = {"_memory_device_scram", "_memory_device_user", "_memory_device_0",
                                            "_memory_device_1",     "_memory_device_2",    "_memory_device_3",
                                            "_memory_device_4",     "_memory_device_5",    "_memory_device_6",
                                            "_memory_device_7"};
    return kSuffixes[index];
}
inline const std::string kScenario = "_scenario_config";
inline const std::string kUploadErase = "_scenario_config_upload_erase_config";

class FakeLinkChoice : public ILinkChoice {
public:
    void OnRadioUsb() override { calls.push_back("usb"); }
    void OnRadioRs232c() override { calls.push_back("rs232c"); }
    void FillSpeedCombo() override { calls.push_back("speed"); }
    bool IsUartLink() const override { return uart; }
    bool IsUsbLink() const override { return usb; }
    void CheckUartDeviceCount() override { calls.push_back("uart count"); }
    void CheckUsbDeviceCount() override { calls.push_back("usb count"); }

    std::vector<std::string> calls;
    // The radio handlers only log their call and leave these flags alone, so a test that switches
    // the link sets both itself.
    bool uart = false;
    bool usb = true;
};

// Runs a table's dialog without a window: opens it, lets the test act on it, then OK or Cancel.
class FakeTableDialogs : public ITableDialogs {
public:
    bool RunTableDialog(CPartitionTableModel& table) override {
        ++runs;
        table.OnInitDialog();
        // With no act set, the dialog ends as if OK was pressed. The verdict of act picks the
        // closing handler and is also what the caller gets back.
        const bool ok = act ? act(table) : true;
        if (ok) {
            table.OnOK();
        } else {
            table.OnCancel();
        }
        return ok;
    }
    std::function<bool(CPartitionTableModel&)> act;
    int runs = 0;
};

class FakeSettingsDialogs : public ITargetSettingsDialogs {
public:
    bool RunAdvanced(CTargetConfig& target, bool burnOtpChecked) override {
        calls.push_back("advanced " + target.GetTargetName() + (burnOtpChecked ? " burn" : ""));
        return answer;
    }
    bool RunSecurity(CTargetConfig& target) override {
        calls.push_back("security " + target.GetTargetName());
        return answer;
    }
    std::vector<std::string> calls;
    bool answer = true;
};

struct PanelRig {
    testsupport::TempDir dir;
    testsupport::FakeMainView view;
    platform::ui::CScriptedDialogs dialogs;
    testsupport::FakeWaitBox wait;
    CSettingsStore settings{dir / "korvane.ini"};
    FakeLinkChoice link;
    FakeTableDialogs tables;
    FakeSettingsDialogs settingsDialogs;
    // Members are built in declaration order and destroyed in reverse, so the panel stays last:
    // everything it refers to exists before it and outlives it.
    CPanelModel panel{view, dialogs, wait, settings};

    PanelRig() {
        panel.SetLinkChoice(&link);
        panel.SetTableDialogs(&tables);
        panel.SetTargetSettingsDialogs(&settingsDialogs);
    }

    CTargetConfig& Add(std::unique_ptr<CTargetConfig> target) {
        settings.m_targets.push_back(std::move(target));
        // The count is stored apart from the list and must be brought level after each insertion.
        settings.m_nTargets = static_cast<int>(settings.m_targets.size());
        return *settings.m_targets.back();
    }
    CTargetConfig& Add(int id, const std::vector<Key>& keys = {}) { return Add(MakeTarget(id, keys)); }

    // Start-up as the window runs it: the tree, then the panel of the current target.
    void Start(int current = 0) {
        settings.m_nCurrentTarget = current;
        panel.BuildTree();
        panel.EnableControls(true);
        panel.SetInitDone(true);
    }
    CTargetConfig& Current() { return *panel.GetCurrentTarget(); }

    // Searches depth first and returns the first match, so a text found in two branches needs
    // under to choose one. The starting item itself is not compared, and kTreeRoot means no match.
    TreeItem Find(const std::string& text, TreeItem under = kTreeRoot) const {
        for (TreeItem child : view.ChildItems(under)) {
            if (view.ItemText(child) == text) {
                return child;
            }
            if (TreeItem found = Find(text, child); found != kTreeRoot) {
                return found;
            }
        }
        return kTreeRoot;
    }
    // The operator clicks a tree item.
    void Click(const std::string& text) {
        view.SelectItem(Find(text));
        panel.OnTargetTreeSelChanged(true);
    }
    // The operator picks the entry of a list by its text.
    void Pick(int list, const std::string& text) {
        for (int i = 0; i < view.EntryCount(list); ++i) {
            if (view.EntryText(list, i) == text) {
                // Only the selection changes here; no panel handler is called, so the test calls
                // that itself. A missing entry records a failure but lets the test run on with the
                // old selection.
                view.SetCurSel(list, i);
                return;
            }
        }
        ADD_FAILURE() << "no entry " << text << " in list " << list;
    }
    std::vector<std::string> Entries(int list) const {
        std::vector<std::string> texts;
        for (int i = 0; i < view.EntryCount(list); ++i) {
            texts.push_back(view.EntryText(list, i));
        }
        return texts;
    }
};

} // namespace panelrig
