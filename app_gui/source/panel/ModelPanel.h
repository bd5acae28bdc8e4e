#pragma once

#include "panel/ModelFile.h"

#include <array>

class CPanelModel;
class CSettingsStore;
class IMainView;

// A model file's settings on the target panel: the same routines the operator's choices run.
class CModelPanel : public IModelPanel {
public:
    // The controls a target choice by name disables until the panel is enabled for a target again.
    static const std::array<int, 21> kTargetControls;

    CModelPanel(CPanelModel& panel, IMainView& view, CSettingsStore& settings);

    std::string SelectTargetByName(const std::string& name) override;
    void SelectLocation(int position) override;
    void SetDeviceCount(const std::string& text) override;
    void SetCommands(int mask) override;

private:
    // The marked leaves under the second root: the one of that name under "Velbo Family" only.
    void MarkVelboLeaf(const std::string& name);

    CPanelModel& m_panel;
    IMainView& m_view;
    CSettingsStore& m_settings;
};
