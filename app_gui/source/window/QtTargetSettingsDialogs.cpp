#include "window/QtTargetSettingsDialogs.h"

#include "window/AdvancedConfigDlg.h"
#include "window/SecurityConfigDlg.h"

bool CQtTargetSettingsDialogs::RunAdvanced(CTargetConfig& target, bool /*burnOtpChecked*/) {
    // The dialog reads the command mask from the target's scenario, which the box mirrors.
    AdvancedConfigServices services = m_s.advanced();
    services.dialogs = m_dialogs;
    // The panel refreshes itself on OK.
    return CAdvancedConfigDlg::Run(m_parent, target, std::move(services), {});
}

bool CQtTargetSettingsDialogs::RunSecurity(CTargetConfig& target) {
    SecurityConfigServices services = m_s.security();
    services.dialogs = m_dialogs;
    return CSecurityConfigDlg::Run(m_parent, target, m_s.workDir, std::move(services));
}
