#pragma once

#include <functional>
#include <string>

// The small "Wait..." window (dialog 241) shown over the main window during a long step, with the wait
// cursor: one line of text that says what runs. It is modeless: the window's close box and menu stay
// usable, and whoever shows it keeps what its step reads from being changed meanwhile.
class IWaitBox {
public:
    virtual ~IWaitBox() = default;
    // Shows the box centred on the main window with this caption, and the wait cursor.
    virtual void Show(const std::string& caption) = 0;
    // The text of its one line (control 1120).
    virtual void SetText(const std::string& text) = 0;
    // What the operator's request to put the box away (Escape, its close button) does while it is up:
    // the step's cancel, which ends the step and closes the box. Without one the box stays: it goes
    // only with the step it shows.
    virtual void SetCancel(std::function<void()> cancel) = 0;
    // Ends and destroys the box and restores the cursor; nothing when it is not shown. The cancel goes
    // with it.
    virtual void Close() = 0;
};
