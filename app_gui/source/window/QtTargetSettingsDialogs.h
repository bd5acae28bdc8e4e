#pragma once

#include "panel/AdvancedConfigModel.h"
#include "panel/SecurityConfigModel.h"
#include "panel/TargetSettingsDialogs.h"

#include <functional>
#include <string>

class QWidget;

namespace platform::ui {
class IDialogs;
}

// What the two settings dialogs are given of the program: each dialog's services as they stand when
// it opens (the advanced one shows the current slot's OTP buffer), and the working folder.
struct TargetSettingsServices {
    std::function<AdvancedConfigServices()> advanced;
    std::function<SecurityConfigServices()> security;
    std::string workDir;
};

// The panel's "Advanced ..." and "Security ..." dialogs in the window. The advanced dialog shows and
// edits the current sequencer's OTP buffer; both open only while no run is active and every slot is idle.
class CQtTargetSettingsDialogs : public ITargetSettingsDialogs {
public:
    // `dialogs` null: each dialog shows its own message boxes and file choosers, over itself.
    CQtTargetSettingsDialogs(QWidget* parent, TargetSettingsServices services,
                             platform::ui::IDialogs* dialogs)
        : m_parent(parent), m_s(std::move(services)), m_dialogs(dialogs) {}

    bool RunAdvanced(CTargetConfig& target, bool burnOtpChecked) override;
    bool RunSecurity(CTargetConfig& target) override;

private:
    QWidget* m_parent;
    TargetSettingsServices m_s;
    platform::ui::IDialogs* m_dialogs;
};
