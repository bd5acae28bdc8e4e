#pragma once

#include "platform/ui/Dialogs.h"

#include <deque>

namespace platform::ui {

// Answers the dialogs from a script and records what was shown, in order. A question without a
// scripted answer is answered Cancel (or No), a file chooser without one is cancelled.
class CScriptedDialogs : public IDialogs {
public:
    enum class Kind { Message, Question, YesNo, SaveFile };
    struct Shown {
        Kind kind;
        std::string caption; // questions only
        std::string text;    // messages and questions
        MessageIcon icon = MessageIcon::None;
        bool operator==(const Shown&) const = default;
    };

    void AnswerOkCancel(bool ok) { m_okCancel.push_back(ok); }
    void AnswerYesNo(bool yes) { m_yesNo.push_back(yes); }
    void AnswerSaveFile(std::optional<std::string> path) { m_saveFiles.push_back(std::move(path)); }

    const std::vector<Shown>& History() const { return m_history; }
    // The texts of the messages (not the questions), in order.
    std::vector<std::string> Messages() const;
    void Clear() { m_history.clear(); }

    void ShowMessage(const std::string& text, MessageIcon icon = MessageIcon::None) override;
    bool AskOkCancel(const std::string& caption, const std::string& text,
                     MessageIcon icon = MessageIcon::None) override;
    bool AskYesNo(const std::string& caption, const std::string& text,
                  MessageIcon icon = MessageIcon::None) override;
    std::optional<std::string> ChooseSaveFile(const std::vector<FileFilter>& filters) override;

private:
    std::vector<Shown> m_history;
    std::deque<bool> m_okCancel;
    std::deque<bool> m_yesNo;
    std::deque<std::optional<std::string>> m_saveFiles;
};

} // namespace platform::ui
