#pragma once

#include "dll_flashdb/source/FlashDbEditor.h"
#include "dll_flashdb/source/FlashDlgModel.h"
#include "platform/ui/Dialogs.h"

#include <QDialog>
#include <QPointer>

#include <map>

class QLabel;

// The "Flash Parameters" dialog on screen, built from the control table: every control is named "c"
// and its number. It copies values between its widgets and the model, shows what OK reports (a
// value check's message, or the report of a refused record, after which the faulty fields take the
// colour of their code), and gives context help through the "?" button and F1.
class CFlashDlg : public QDialog {
    Q_OBJECT
public:
    CFlashDlg(QWidget* parent, CFlashDlgModel& model, platform::ui::IDialogs& dialogs);

    QWidget* Control(int id) const;
    // Shows the help text of a control in an information box; nothing for a control without one.
    void ShowHelp(int controlId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Build();
    QWidget* MakeControl(const DlgControl& control);
    void ToWidgets();
    void FromWidgets();
    void UpdateEnabled();
    void UpdateUnits();
    void UpdateColours();
    void OnOk();
    void OnBusWidthChanged(int index);
    void OnCommandTypeChanged(int index);
    int ControlId(const QObject* widget) const;

    CFlashDlgModel& m_model;
    platform::ui::IDialogs& m_dialogs;
    std::map<int, QWidget*> m_controls;
    std::map<int, QLabel*> m_unitLabels;
};

// Runs CFlashDlg modally over the editor's frame.
class CFlashDlgRunner : public IFlashDlgRunner {
public:
    CFlashDlgRunner(QWidget* owner, platform::ui::IDialogs& dialogs) : m_owner(owner), m_dialogs(dialogs) {}
    FlashDlgOutcome Run(const FlashDlgRequest& request) override;

private:
    QPointer<QWidget> m_owner;
    platform::ui::IDialogs& m_dialogs;
};
