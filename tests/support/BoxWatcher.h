#pragma once

#include <QObject>
#include <QTimer>

#include <string>
#include <vector>

namespace testsupport {

// Answers the message boxes a library shows on its own (the flash database's, which a host cannot
// script): while it lives, every QMessageBox that becomes the active modal window is recorded and
// accepted (its default button, else its first). Needs a QApplication; the boxes' loops run its timer.
class BoxWatcher : public QObject {
public:
    explicit BoxWatcher(int pollMs = 5);

    // The texts of the boxes answered so far, in order.
    const std::vector<std::string>& Texts() const { return m_texts; }
    void Clear() { m_texts.clear(); }

private:
    void Poll();

    QTimer m_timer;
    std::vector<std::string> m_texts;
};

} // namespace testsupport
