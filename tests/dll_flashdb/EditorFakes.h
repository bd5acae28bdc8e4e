#pragma once

// Stand-ins for what the editor's command flows reach: the flash parameters dialog, the frame, and a
// recorder of the database's own messages.

#include "dll_flashdb/source/FlashDbEditor.h"
#include "dll_flashdb/source/FlashDbMessageSink.h"

#include <deque>
#include <functional>
#include <vector>

namespace flashtest {

// Answers the flash parameters dialog from a script and records every request.
class CFakeFlashDialog : public IFlashDlgRunner {
public:
    using Answer = std::function<FlashDlgOutcome(const FlashDlgRequest&)>;
    struct Seen {
        FlashDlgMode mode;
        std::unique_ptr<CFlash> record; // a copy of the record shown, if any
        std::optional<std::string> manufIdText;
        std::optional<std::string> manufName;
    };

    void Then(Answer answer) { m_answers.push_back(std::move(answer)); }
    const std::vector<Seen>& Requests() const { return m_seen; }
    std::size_t Runs() const { return m_seen.size(); }
    const Seen& Last() const { return m_seen.back(); }

    FlashDlgOutcome Run(const FlashDlgRequest& request) override {
        m_seen.push_back({request.mode, request.record != nullptr ? request.record->Clone() : nullptr,
                          request.manufIdText, request.manufName});
        if (m_answers.empty()) {
            return {};
        }
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer(request);
    }

private:
    std::deque<Answer> m_answers;
    std::vector<Seen> m_seen;
};

inline CFakeFlashDialog::Answer Cancelled() {
    return [](const FlashDlgRequest&) { return FlashDlgOutcome{}; };
}

inline CFakeFlashDialog::Answer NotCreated() {
    return [](const FlashDlgRequest&) {
        FlashDlgOutcome o;
        o.end = FlashDlgEnd::NotCreated;
        return o;
    };
}

// OK with a manufacturer entered.
inline CFakeFlashDialog::Answer Manufacturer(std::string idText, std::string name) {
    return [idText, name](const FlashDlgRequest&) {
        FlashDlgOutcome o;
        o.end = FlashDlgEnd::Ok;
        o.manufIdText = idText;
        o.manufName = name;
        return o;
    };
}

// OK with the shown record, its identity changed by `change`.
inline CFakeFlashDialog::Answer Edited(std::function<void(FlashIdentity&)> change) {
    return [change](const FlashDlgRequest& r) {
        FlashDlgOutcome o;
        o.end = FlashDlgEnd::Ok;
        o.record = r.record->Clone();
        FlashIdentity id = o.record->Identity();
        change(id);
        o.record->SetIdentity(id);
        o.record->Validate();
        return o;
    };
}

// OK with a record of the caller's making.
inline CFakeFlashDialog::Answer Record(std::function<std::unique_ptr<CFlash>(const FlashDlgRequest&)> make) {
    return [make](const FlashDlgRequest& r) {
        FlashDlgOutcome o;
        o.end = FlashDlgEnd::Ok;
        o.record = make(r);
        return o;
    };
}

class CFakeFrame : public IFlashDbEditorFrame {
public:
    CFlashDbEditor* editor = nullptr;
    std::vector<std::string> aboutLines;
    int closes = 0;
    void RunAbout(const std::string& versionLine, const std::string& notice) override {
        aboutLines = {versionLine, notice};
    }
    // As a window does: the close ends in the close handling.
    void Close() override {
        ++closes;
        if (editor != nullptr) {
            editor->OnFrameClose();
        }
    }
};

class CMessageRecorder : public IFlashDbMessageSink {
public:
    std::vector<std::string> texts;
    void ShowMessage(const std::string& text) override { texts.push_back(text); }
};

} // namespace flashtest
