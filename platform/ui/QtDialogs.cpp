/*
 * Shows the message boxes and file choosers with Qt's own dialogs and turns what the operator did
 * into plain return values. Each call first gives the refusing answer if its owner has been
 * destroyed, then creates the dialog on the heap as the owner's child and hands it to RunOwned,
 * which runs it and deletes it. The result is read in a callback that RunOwned skips when the
 * dialog died with its owner, so each result variable starts out with the answer for that case.
 */
#include "platform/ui/QtDialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

namespace platform::ui {

namespace {

// An icon without a case of its own falls out of the switch and gets NoIcon, so a new MessageIcon
// needs a case here to be seen.
QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

// A QPointer turns null when its widget is destroyed, which looks the same as never having had an
// owner. The flag keeps the two apart: OwnerGone() is true only for an owner that was given and
// has died.
CQtDialogs::CQtDialogs(QWidget* owner) : m_owner(owner), m_hasOwner(owner != nullptr) {}

void CQtDialogs::ShowMessage(const std::string& text, MessageIcon icon) {
    if (OwnerGone()) {
        return;
    }
    // No caption is passed in, so the application's display name serves as the title.
    auto* box = new QMessageBox(BoxIcon(icon), QGuiApplication::applicationDisplayName(),
                                QString::fromStdString(text), QMessageBox::Ok, m_owner.data());
    RunOwned(box, [](int, QMessageBox&) {});
}

// Serves both two-button questions; `yesNo` picks the pair of buttons. False stands for the
// refusing button, a closed box and an owner gone before or during the question.
bool CQtDialogs::Ask(const std::string& caption, const std::string& text, MessageIcon icon, bool yesNo) {
    if (OwnerGone()) {
        return false;
    }
    const QMessageBox::StandardButton accept = yesNo ? QMessageBox::Yes : QMessageBox::Ok;
    const QMessageBox::StandardButton refuse = yesNo ? QMessageBox::No : QMessageBox::Cancel;
    auto* box = new QMessageBox(BoxIcon(icon), QString::fromStdString(caption), QString::fromStdString(text),
                                accept | refuse, m_owner.data());
    box->setEscapeButton(refuse); // the close box and Escape refuse
    bool yes = false;
    // Capturing `yes` by reference is sound because RunOwned calls back before it returns.
    RunOwned(box, [&yes, accept](int, QMessageBox& b) { yes = b.clickedButton() == b.button(accept); });
    return yes;
}

bool CQtDialogs::AskOkCancel(const std::string& caption, const std::string& text, MessageIcon icon) {
    return Ask(caption, text, icon, false);
}

bool CQtDialogs::AskYesNo(const std::string& caption, const std::string& text, MessageIcon icon) {
    return Ask(caption, text, icon, true);
}

std::optional<std::string> CQtDialogs::ChooseSaveFile(const std::vector<FileFilter>& filters) {
    // The empty folder makes Choose leave the chooser's starting directory alone.
    return Choose(filters, {}, true);
}

std::optional<std::string> CQtDialogs::ChooseOpenFile(const std::vector<FileFilter>& filters,
                                                      const std::string& startFolder) {
    return Choose(filters, startFolder, false);
}

// Builds Qt name filters from the list, then runs one chooser for saving or opening. No value
// means cancelled, or that the owner went away.
std::optional<std::string> CQtDialogs::Choose(const std::vector<FileFilter>& filters,
                                              const std::string& startFolder, bool save) {
    if (OwnerGone()) {
        return std::nullopt;
    }
    QStringList names;
    for (const FileFilter& f : filters) {
        // "*.*" is the Windows spelling of "every file"; on Linux a name need not have a dot.
        QString patterns = QString::fromStdString(f.patterns);
        patterns.replace(QStringLiteral("*.*"), QStringLiteral("*"));
        QString description = QString::fromStdString(f.description);
        description.replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"));
        // The chooser takes the patterns in brackets as blank-separated; Windows texts separate by ';'.
        if (const qsizetype open = description.lastIndexOf(QLatin1Char('(')); open >= 0) {
            // Only the last bracket group is rewritten, so semicolons earlier in the description
            // stay: "CSV Files (*.csv;*.txt)" becomes "CSV Files (*.csv *.txt)".
            QString inner = description.mid(open);
            inner.replace(QLatin1Char(';'), QLatin1Char(' '));
            description = description.left(open) + inner;
        }
        // The separate patterns count only when the description has no bracket: "Logs" with "*.log
        // *.txt" gives "Logs (*.log *.txt)".
        names << (description.contains(QLatin1Char('(')) ? description : description + " (" + patterns + ")");
    }
    auto* chooser = new QFileDialog(m_owner.data());
    chooser->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving must accept a name that does not exist yet; opening must not.
    chooser->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    chooser->setNameFilters(names);
    if (!startFolder.empty()) {
        chooser->setDirectory(QString::fromStdString(startFolder));
    }
    std::optional<std::string> path;
    RunOwned(chooser, [&path](int end, QFileDialog& d) {
        if (end == QDialog::Accepted && !d.selectedFiles().isEmpty()) {
            path = d.selectedFiles().first().toStdString();
        }
    });
    return path;
}

BoxAnswer CQtDialogs::MessageBox(const std::string& caption, const std::string& text, MessageIcon icon,
                                 BoxButtons buttons) {
    // Worked out before the owner check because it is both the answer for a dead owner and the
    // starting value of `answer`: No for YesNo, Ok for Ok, Cancel for the other two.
    const BoxAnswer closed = buttons == BoxButtons::YesNo ? BoxAnswer::No
                             : buttons == BoxButtons::Ok  ? BoxAnswer::Ok
                                                          : BoxAnswer::Cancel;
    if (OwnerGone()) {
        return closed;
    }
    QMessageBox::StandardButtons standard = QMessageBox::Ok;
    switch (buttons) {
    case BoxButtons::Ok:
        break;
    case BoxButtons::OkCancel:
        standard = QMessageBox::Ok | QMessageBox::Cancel;
        break;
    case BoxButtons::RetryCancel:
        standard = QMessageBox::Retry | QMessageBox::Cancel;
        break;
    case BoxButtons::YesNo:
        standard = QMessageBox::Yes | QMessageBox::No;
        break;
    }
    auto* box = new QMessageBox(BoxIcon(icon), QString::fromStdString(caption), QString::fromStdString(text),
                                standard, m_owner.data());
    // Cancel needs no branch below: the sets that offer it start from Cancel already.
    BoxAnswer answer = closed;
    RunOwned(box, [&answer](int, QMessageBox& b) {
        const QAbstractButton* clicked = b.clickedButton();
        if (clicked == b.button(QMessageBox::Ok)) {
            answer = BoxAnswer::Ok;
        } else if (clicked == b.button(QMessageBox::Retry)) {
            answer = BoxAnswer::Retry;
        } else if (clicked == b.button(QMessageBox::Yes)) {
            answer = BoxAnswer::Yes;
        } else if (clicked == b.button(QMessageBox::No)) {
            answer = BoxAnswer::No;
        }
    });
    return answer;
}

} // namespace platform::ui
