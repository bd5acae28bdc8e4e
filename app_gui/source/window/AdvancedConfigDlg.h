#pragma once

#include "panel/AdvancedConfigModel.h"

#include "window/DialogControls.h"

#include <QDialog>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class COtpDlg;
class QTabWidget;

namespace platform::ui {
class IDialogs;
}

// "Ostrel Advanced Configuration" (dialog 147) over CAdvancedConfigModel: upload, loader, OTP pages and
// file, debug options. Every control is named "c<id>".
class CAdvancedConfigDlg : public QDialog {
    Q_OBJECT
public:
    // services.dialogs null: real message boxes and file choosers over this dialog.
    CAdvancedConfigDlg(QWidget* parent, CTargetConfig& target, AdvancedConfigServices services);
    ~CAdvancedConfigDlg() override;

    // The dialog's start; false when the model refuses to open (a run is active).
    bool Init();
    // Opens the dialog modally for the target; on OK `refreshPanel` rebuilds the main window's panel.
    // False (nothing shown) while a run is active, and on Cancel.
    static bool Run(QWidget* parent, CTargetConfig& target, AdvancedConfigServices services,
                    const std::function<void()>& refreshPanel);

    CAdvancedConfigModel& Model() { return *m_model; }
    QWidget* Control(int id) const { return m_controls.Control(id); }
    QTabWidget* OtpTabs() const { return m_tabs; }
    COtpDlg* OtpPage(int tab) const;

private:
    void Build();
    void Act(const std::function<void()>& handler);
    void Pull();
    void PullPages();

    std::unique_ptr<platform::ui::IDialogs> m_ownDialogs;
    std::unique_ptr<CAdvancedConfigModel> m_model;
    CControlMap m_controls;
    QTabWidget* m_tabs = nullptr;
    std::vector<COtpDlg*> m_pages;
};
