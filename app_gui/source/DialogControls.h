#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

// What the settings dialogs share: controls named "c<id>" and their context help.

QString ControlName(int id);
// The id of a control named "c<id>"; 0 for another object.
int ControlIdOf(const QObject* object);

// Context help on the controls of a dialog: F1 on a control, or a click on it after the "?" button,
// shows its text (in a box of its own, not in a bubble). Controls without help show nothing.
class CControlHelp : public QObject {
public:
    CControlHelp(QObject* parent, std::function<bool(int)> hasHelp, std::function<void(int)> show);
    // Watches a control named "c<id>".
    void Watch(QWidget* control);
    // The "?" button: the next click on a control asks for its help.
    static void EnterHelpMode();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool(int)> m_hasHelp;
    std::function<void(int)> m_show;
};
