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

bool CScriptedDialogs::AskOkCancel(const std::string& caption, const std::string& text) {
    m_history.push_back({Kind::Question, caption, text, MessageIcon::None});
    if (m_okCancel.empty()) {
        return false;
    }
    const bool ok = m_okCancel.front();
    m_okCancel.pop_front();
    return ok;
}

std::optional<std::string> CScriptedDialogs::ChooseSaveFile(const std::vector<FileFilter>&) {
    m_history.push_back({Kind::SaveFile, {}, {}, MessageIcon::None});
    if (m_saveFiles.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> path = std::move(m_saveFiles.front());
    m_saveFiles.pop_front();
    return path;
}

BoxAnswer CScriptedDialogs::MessageBox(const std::string& caption, const std::string& text, MessageIcon icon,
                                       BoxButtons buttons) {
    m_history.push_back({Kind::Box, caption, text, icon, buttons});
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
