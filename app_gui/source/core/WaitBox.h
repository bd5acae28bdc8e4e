#pragma once

#include <string>

// The small "Wait..." window (dialog 241) shown over the main window during a long step, with the wait
// cursor: one line of text that says what runs.
class IWaitBox {
public:
    virtual ~IWaitBox() = default;
    // Shows the box centred on the main window with this caption, and the wait cursor.
    virtual void Show(const std::string& caption) = 0;
    // The text of its one line (control 1120).
    virtual void SetText(const std::string& text) = 0;
    // Ends and destroys the box and restores the cursor; nothing when it is not shown.
    virtual void Close() = 0;
};
