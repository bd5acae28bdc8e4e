#pragma once

#include "panel/TargetSettingsDialogs.h"

class CKorvaneAppCore;
class QWidget;

namespace platform::ui {
class IDialogs;
}

// The panel's "Advanced ..." and "Security ..." dialogs in the window. The advanced dialog shows and
// edits the current sequencer's OTP buffer; both open only while no run is active and every slot is idle.
class CQtTargetSettingsDialogs : public ITargetSettingsDialogs {
public:
    // `dialogs` null: each dialog shows its own message boxes and file choosers, over itself.
    CQtTargetSettingsDialogs(QWidget* parent, CKorvaneAppCore& core, platform::ui::IDialogs* dialogs)
        : m_parent(parent), m_core(core), m_dialogs(dialogs) {}

    bool RunAdvanced(CTargetConfig& target, bool burnOtpChecked) override;
    bool RunSecurity(CTargetConfig& target) override;

private:
    QWidget* m_parent;
    CKorvaneAppCore& m_core;
    platform::ui::IDialogs* m_dialogs;
};
