/*
 * Opens the advanced and the security settings dialogs for a target, handing each the services it
 * may use: the message boxes, a test for idle runs and, for the advanced one, the OTP buffer of
 * the current slot.
 */
#include "app_gui/source/QtTargetSettingsDialogs.h"

#include "app_gui/source/AdvancedConfigDlg.h"
#include "app_gui/source/KorvaneAppCore.h"
#include "app_gui/source/SecurityConfigDlg.h"

bool CQtTargetSettingsDialogs::RunIdle() const {
    CRunEngine& runs = m_core.Runs();
    return !runs.IsRunning() && runs.Quiet();
}

bool CQtTargetSettingsDialogs::RunAdvanced(CTargetConfig& target, bool /*burnOtpChecked*/) {
    // The dialog reads the command mask from the target's scenario, which the box mirrors.
    CRunEngine& runs = m_core.Runs();
    // The sequencer is picked once, so the buffer shown and the callback that clears its filled
    // mark belong to the same slot.
    ISequencerPort& sequencer = runs.Sequencer(runs.CurrentSequencer());
    AdvancedConfigServices services;
    services.dialogs = m_dialogs;
    services.otpBuffer = sequencer.OtpBuffer();
    services.clearOtpBufferFilled = [&sequencer] { sequencer.ClearOtpBufferFilled(); };
    services.runIdle = [this] { return RunIdle(); };
    // The panel refreshes itself on OK.
    return CAdvancedConfigDlg::Run(m_parent, target, std::move(services), {});
}

bool CQtTargetSettingsDialogs::RunSecurity(CTargetConfig& target) {
    SecurityConfigServices services;
    services.dialogs = m_dialogs;
    // The dialog gets a callback, not a value, so it can ask about the run's state at the moment
    // it needs it.
    services.runIdle = [this] { return RunIdle(); };
    return CSecurityConfigDlg::Run(m_parent, target, m_core.WorkDir().string(), std::move(services));
}
