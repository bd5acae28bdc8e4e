#pragma once

#include "panel/SecurityConfigModel.h"

#include "window/DialogControls.h"

#include <QDialog>

#include <map>
#include <memory>
#include <string>

class CSecurityPKI;

namespace platform::ui {
class IDialogs;
}

// "Ostrel Security Configuration" (dialog 245) over CSecurityConfigModel: the four key rows and the
// three Generate buttons. Every control is named "c<id>".
class CSecurityConfigDlg : public QDialog {
    Q_OBJECT
public:
    // `folder`: the working folder, which receives the key files, pki_data.ini and the OTP fields file.
    // services.dialogs null: real message boxes over this dialog; services.setBusy empty: the wait cursor.
    CSecurityConfigDlg(QWidget* parent, const CTargetConfig& target, std::string folder,
                       SecurityConfigServices services);
    ~CSecurityConfigDlg() override;

    // The dialog's start; false when the model refuses to open (a run is active).
    bool Init();
    // Opens the dialog modally; true when it ended with OK. False (nothing shown) while a run is active.
    static bool Run(QWidget* parent, const CTargetConfig& target, std::string folder,
                    SecurityConfigServices services);

    CSecurityConfigModel& Model() { return *m_model; }
    QWidget* Control(int id) const { return m_controls.Control(id); }

private:
    void Build();
    void Act(void (CSecurityConfigModel::*handler)());
    void Pull();

    std::unique_ptr<platform::ui::IDialogs> m_ownDialogs;
    std::unique_ptr<CSecurityPKI> m_security;
    std::unique_ptr<CSecurityConfigModel> m_model;
    CControlMap m_controls;
};
