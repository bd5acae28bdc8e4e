/*
 * Ties dialog widgets to numeric ids through their object names and answers context help from
 * those names. CControlMap::Add writes the name and the CControlHelp event filter reads the id
 * back from it, so a control must be named before its help can work. The map holds plain pointers;
 * the widgets belong to their Qt parents.
 */
#include "window/DialogControls.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWhatsThis>
#include <QWidget>

QString ControlName(int id) {
    return QStringLiteral("c%1").arg(id);
}

int ControlIdOf(const QObject* object) {
    const QString name = object != nullptr ? object->objectName() : QString();
    if (!name.startsWith(QLatin1Char('c'))) {
        return 0;
    }
    // "c12" gives 12, while "c" or "client" fails the conversion and gives 0, so 0 cannot serve as
    // a real id.
    bool ok = false;
    const int id = name.mid(1).toInt(&ok);
    return ok ? id : 0;
}

QWidget* CControlMap::Add(QWidget* control, int id) {
    control->setObjectName(ControlName(id));
    m_controls[id] = control;
    return control;
}

QWidget* CControlMap::Control(int id) const {
    const auto it = m_controls.find(id);
    return it != m_controls.end() ? it->second : nullptr;
}

QPushButton* DialogButton(const char* text, QWidget* parent) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    // A push button inside a QDialog is auto-default unless told otherwise, and Enter would then
    // press whichever one has the focus.
    button->setAutoDefault(false);
    return button;
}

QHBoxLayout* HelpOkCancelRow(QDialog* dialog, CControlMap& controls, std::function<void()> onOk) {
    auto* row = new QHBoxLayout;
    auto* help = new QToolButton(dialog);
    help->setObjectName(QStringLiteral("help"));
    help->setText(QStringLiteral("?"));
    QObject::connect(help, &QToolButton::clicked, dialog, [] { CControlHelp::EnterHelpMode(); });
    row->addWidget(help);
    row->addWidget(new QLabel(QStringLiteral("(Click on ? for context help)"), dialog));
    row->addStretch(1);
    auto* ok = DialogButton("OK", dialog);
    // With auto-default off, this makes OK the one button of the row that Enter presses.
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, dialog, std::move(onOk));
    auto* cancel = DialogButton("Cancel", dialog);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(controls.Add(ok, 1));
    row->addWidget(controls.Add(cancel, 2));
    return row;
}

CControlHelp::CControlHelp(QObject* parent, std::function<bool(int)> hasHelp, std::function<void(int)> show)
    : QObject(parent), m_hasHelp(std::move(hasHelp)), m_show(std::move(show)) {}

void CControlHelp::Watch(QWidget* control) {
    control->installEventFilter(this);
}

void CControlHelp::WatchAll(const CControlMap& controls) {
    for (const auto& [id, control] : controls.All()) {
        Watch(control);
    }
}

void CControlHelp::EnterHelpMode() {
    QWhatsThis::enterWhatsThisMode();
}

bool CControlHelp::eventFilter(QObject* watched, QEvent* event) {
    const int id = ControlIdOf(watched);
    if (id == 0) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::QueryWhatsThis:
        // The answer decides whether Qt treats this control as having help while the mode is on.
        event->setAccepted(m_hasHelp(id));
        return true;
    case QEvent::WhatsThis:
        // The mode ends before the text is shown, so the next click is an ordinary one again.
        QWhatsThis::leaveWhatsThisMode();
        m_show(id);
        return true;
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
            m_show(id);
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
