#pragma once

#include "platform/ui/Dialogs.h"

#include <deque>
#include <functional>
#include <utility>

namespace platform::ui {

// Answers the dialogs from a script and records what was shown, in order. A question without a
// scripted answer is answered Cancel (or No), a file chooser without one is cancelled.
class CScriptedDialogs : public IDialogs {
public:
    enum class Kind { Message, Question, YesNo, SaveFile, Box, OpenFile };
    struct Shown {
        Kind kind;
        std::string caption; // questions and boxes
        std::string text;    // messages and questions
        MessageIcon icon = MessageIcon::None;
        BoxButtons buttons = BoxButtons::Ok; // boxes only
        bool operator==(const Shown&) const = default;
    };

    void AnswerOkCancel(bool ok) { m_okCancel.push_back(ok); }
    // `meanwhile`, when given, runs while the question is shown, before it is answered.
    void AnswerYesNo(bool yes, std::function<void()> meanwhile = nullptr) {
        m_yesNo.push_back(yes);
        m_yesNoMeanwhile.push_back(std::move(meanwhile));
    }
    void AnswerSaveFile(std::optional<std::string> path) { m_saveFiles.push_back(std::move(path)); }
    void AnswerOpenFile(std::optional<std::string> path) { m_openFiles.push_back(std::move(path)); }
    // The next box with a choice gets `answer`; without one it is answered Cancel (No for Yes/No). A box
    // with OK alone takes no answer.
    void AnswerBox(BoxAnswer answer) { m_boxes.push_back(answer); }

    const std::vector<Shown>& History() const { return m_history; }
    // What each file chooser offered, in order.
    struct FileRequest {
        Kind kind;
        std::vector<FileFilter> filters;
        std::string folder; // the start folder, empty for none
        bool operator==(const FileRequest&) const = default;
    };
    const std::vector<FileRequest>& FileRequests() const { return m_fileRequests; }
    // The texts of the messages (not the questions), in order.
    std::vector<std::string> Messages() const;
    void Clear() {
        m_history.clear();
        m_fileRequests.clear();
    }

    void ShowMessage(const std::string& text, MessageIcon icon = MessageIcon::None) override;
    bool AskOkCancel(const std::string& caption, const std::string& text,
                     MessageIcon icon = MessageIcon::None) override;
    bool AskYesNo(const std::string& caption, const std::string& text,
                  MessageIcon icon = MessageIcon::None) override;
    std::optional<std::string> ChooseSaveFile(const std::vector<FileFilter>& filters) override;
    std::optional<std::string> ChooseSaveFileIn(const std::vector<FileFilter>& filters,
                                                const std::string& startFolder) override;
    std::optional<std::string> ChooseOpenFile(const std::vector<FileFilter>& filters,
                                              const std::string& startFolder) override;
    BoxAnswer MessageBox(const std::string& caption, const std::string& text, MessageIcon icon,
                         BoxButtons buttons) override;

private:
    std::vector<Shown> m_history;
    std::vector<FileRequest> m_fileRequests;
    std::deque<bool> m_okCancel;
    std::deque<bool> m_yesNo;
    std::deque<std::function<void()>> m_yesNoMeanwhile;
    std::deque<std::optional<std::string>> m_saveFiles;
    std::deque<std::optional<std::string>> m_openFiles;
    std::deque<BoxAnswer> m_boxes;
};

} // namespace platform::ui
