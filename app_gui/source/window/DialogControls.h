#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>

class QDialog;
class QHBoxLayout;
class QPushButton;
class QWidget;

// What the settings dialogs share: controls named "c<id>" and their context help.

QString ControlName(int id);
// The id of a control named "c<id>"; 0 for another object.
int ControlIdOf(const QObject* object);

// A dialog's controls by id.
class CControlMap {
public:
    // Names the control "c<id>" and keeps it.
    QWidget* Add(QWidget* control, int id);
    QWidget* Control(int id) const;
    template <class W>
    W* As(int id) const {
        return qobject_cast<W*>(Control(id));
    }
    const std::map<int, QWidget*>& All() const { return m_controls; }

private:
    std::map<int, QWidget*> m_controls;
};

// A push button that Enter does not press.
QPushButton* DialogButton(const char* text, QWidget* parent);

// The bottom row of a settings dialog: "?" (context help mode) with its hint, OK (1), which runs `onOk`,
// and Cancel (2), which rejects the dialog. Both buttons go into `controls`.
QHBoxLayout* HelpOkCancelRow(QDialog* dialog, CControlMap& controls, std::function<void()> onOk);

// Context help on the controls of a dialog: F1 on a control, or a click on it after the "?" button,
// shows its text (in a box of its own, not in a bubble). Controls without help show nothing.
class CControlHelp : public QObject {
public:
    CControlHelp(QObject* parent, std::function<bool(int)> hasHelp, std::function<void(int)> show);
    // Watches a control named "c<id>".
    void Watch(QWidget* control);
    void WatchAll(const CControlMap& controls);
    // The "?" button: the next click on a control asks for its help.
    static void EnterHelpMode();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool(int)> m_hasHelp;
    std::function<void(int)> m_show;
};
