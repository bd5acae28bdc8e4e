#pragma once

#include <optional>
#include <string>

// The context help of the main window's controls: the text of a control id, or nothing for a control
// without help. The erase/upload option list explains what the Erase and Upload boxes select.
std::optional<std::string> ContextHelpText(int controlId, bool eraseChecked, bool uploadChecked);
