#include "window/QtTargetSettingsDialogs.h"

#include "window/AdvancedConfigDlg.h"
#include "core/KorvaneAppCore.h"
#include "window/SecurityConfigDlg.h"

bool CQtTargetSettingsDialogs::RunAdvanced(CTargetConfig& target, bool /*burnOtpChecked*/) {
    // The dialog reads the command mask from the target's scenario, which the box mirrors.
    AdvancedConfigServices services = m_core.AdvancedSettingsServices();
    services.dialogs = m_dialogs;
    // The panel refreshes itself on OK.
    return CAdvancedConfigDlg::Run(m_parent, target, std::move(services), {});
}

bool CQtTargetSettingsDialogs::RunSecurity(CTargetConfig& target) {
    SecurityConfigServices services = m_core.SecuritySettingsServices();
    services.dialogs = m_dialogs;
    return CSecurityConfigDlg::Run(m_parent, target, m_core.WorkDir().string(), std::move(services));
}
