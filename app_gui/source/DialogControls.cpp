/*
 * Ties dialog controls to numeric ids through their Qt object names, and turns help requests on
 * them into calls of two callbacks. A watched control sends its events through the filter, which
 * reads the id back from the name: one callback says whether help exists, the other shows it.
 */
#include "app_gui/source/DialogControls.h"

#include <QEvent>
#include <QKeyEvent>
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
    bool ok = false;
    const int id = name.mid(1).toInt(&ok);
    // A name like "cancel" also starts with c, but the rest is no number, so it gives 0 too.
    return ok ? id : 0;
}

CControlHelp::CControlHelp(QObject* parent, std::function<bool(int)> hasHelp, std::function<void(int)> show)
    : QObject(parent), m_hasHelp(std::move(hasHelp)), m_show(std::move(show)) {}

void CControlHelp::Watch(QWidget* control) {
    control->installEventFilter(this);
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
        event->setAccepted(m_hasHelp(id));
        return true;
    case QEvent::WhatsThis:
        QWhatsThis::leaveWhatsThisMode();
        m_show(id);
        return true;
    case QEvent::KeyPress:
        // F1 does not ask m_hasHelp first, so m_show also gets ids without help.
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
