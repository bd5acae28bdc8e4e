/*
 * Stands in for the real dialogs without showing anything. Each call records itself in the history
 * first and then takes the front entry of the answer queue for its kind, so answers are used up in
 * the order they were scripted. An empty queue yields the refusing answer instead of waiting.
 */
#include "platform/ui/ScriptedDialogs.h"

namespace platform::ui {

std::vector<std::string> CScriptedDialogs::Messages() const {
    std::vector<std::string> texts;
    for (const Shown& s : m_history) {
        if (s.kind == Kind::Message) {
            texts.push_back(s.text);
        }
    }
    return texts;
}

void CScriptedDialogs::ShowMessage(const std::string& text, MessageIcon icon) {
    m_history.push_back({Kind::Message, {}, text, icon});
}

namespace {

// Each call uses up one answer; an empty queue counts as a refusal.
bool TakeAnswer(std::deque<bool>& answers) {
    if (answers.empty()) {
        return false;
    }
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
}

} // namespace

bool CScriptedDialogs::AskOkCancel(const std::string& caption, const std::string& text, MessageIcon icon) {
    m_history.push_back({Kind::Question, caption, text, icon});
    return TakeAnswer(m_okCancel);
}

bool CScriptedDialogs::AskYesNo(const std::string& caption, const std::string& text, MessageIcon icon) {
    m_history.push_back({Kind::YesNo, caption, text, icon});
    // AnswerYesNo adds one entry to this queue for each answer, null when no callback is given, so
    // the fronts of both queues belong to the same question.
    if (!m_yesNoMeanwhile.empty()) {
        // Moved out and popped before it runs, so the callback may itself script further answers.
        const std::function<void()> meanwhile = std::move(m_yesNoMeanwhile.front());
        m_yesNoMeanwhile.pop_front();
        if (meanwhile) {
            meanwhile();
        }
    }
    return TakeAnswer(m_yesNo);
}

namespace {

// No value comes from an empty queue or from a scripted cancel; the latter is used up like a path.
std::optional<std::string> TakePath(std::deque<std::optional<std::string>>& answers) {
    if (answers.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> path = std::move(answers.front());
    answers.pop_front();
    return path;
}

} // namespace

std::optional<std::string> CScriptedDialogs::ChooseSaveFile(const std::vector<FileFilter>& filters) {
    return ChooseSaveFileIn(filters, {});
}

std::optional<std::string> CScriptedDialogs::ChooseSaveFileIn(const std::vector<FileFilter>& filters,
                                                              const std::string& startFolder) {
    m_history.push_back({Kind::SaveFile, {}, {}, MessageIcon::None});
    // The history keeps the chooser's place among the other dialogs; this second record holds its
    // filters and folder.
    m_fileRequests.push_back({Kind::SaveFile, filters, startFolder});
    return TakePath(m_saveFiles);
}

std::optional<std::string> CScriptedDialogs::ChooseOpenFile(const std::vector<FileFilter>& filters,
                                                            const std::string& startFolder) {
    m_history.push_back({Kind::OpenFile, {}, {}, MessageIcon::None});
    m_fileRequests.push_back({Kind::OpenFile, filters, startFolder});
    return TakePath(m_openFiles);
}

BoxAnswer CScriptedDialogs::MessageBox(const std::string& caption, const std::string& text, MessageIcon icon,
                                       BoxButtons buttons) {
    m_history.push_back({Kind::Box, caption, text, icon, buttons});
    // Returns before the queue is touched: with Retry scripted, an OK box leaves it for the next
    // box with a choice.
    if (buttons == BoxButtons::Ok) {
        return BoxAnswer::Ok;
    }
    if (m_boxes.empty()) {
        return buttons == BoxButtons::YesNo ? BoxAnswer::No : BoxAnswer::Cancel;
    }
    const BoxAnswer answer = m_boxes.front();
    m_boxes.pop_front();
    return answer;
}

} // namespace platform::ui
