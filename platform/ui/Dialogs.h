#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

enum class MessageIcon { None, Information, Warning, Error };

// The buttons of a message box, and the one the operator pressed.
enum class BoxButtons { Ok, OkCancel, RetryCancel, YesNo };
enum class BoxAnswer { Ok, Cancel, Retry, Yes, No };

// One entry of a file chooser's type list, e.g. {"CSV Files (*.csv)", "*.csv"}.
struct FileFilter {
    std::string description;
    std::string patterns; // blank-separated
    bool operator==(const FileFilter&) const = default;
};

// The modal messages and questions a window puts to the operator. The Qt build shows real dialogs
// (CQtDialogs); tests answer from a script (CScriptedDialogs), so no test ever waits for a click.
class IDialogs {
public:
    virtual ~IDialogs() = default;
    // A message box with an OK button only.
    virtual void ShowMessage(const std::string& text, MessageIcon icon = MessageIcon::None) = 0;
    // A question with OK and Cancel; true for OK.
    virtual bool AskOkCancel(const std::string& caption, const std::string& text,
                             MessageIcon icon = MessageIcon::None) = 0;
    // A question with Yes and No; true for Yes. Closing the box answers No.
    virtual bool AskYesNo(const std::string& caption, const std::string& text,
                          MessageIcon icon = MessageIcon::None) = 0;
    // A message box with its own caption, icon and buttons; the button pressed (Cancel, or No, when the
    // box is closed otherwise).
    virtual BoxAnswer MessageBox(const std::string& caption, const std::string& text, MessageIcon icon,
                                 BoxButtons buttons) = 0;
    // A save-file chooser that asks before overwriting an existing file: the full path, or nothing
    // when the operator cancels.
    virtual std::optional<std::string> ChooseSaveFile(const std::vector<FileFilter>& filters) = 0;
    // An open-file chooser for an existing file, starting in `startFolder` (the chooser's own choice
    // when empty): the full path, or nothing when the operator cancels.
    virtual std::optional<std::string> ChooseOpenFile(const std::vector<FileFilter>& filters,
                                                      const std::string& startFolder) = 0;
};

} // namespace platform::ui
