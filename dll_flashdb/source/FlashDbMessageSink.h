#pragma once

#include <string>

// Where the database shows its messages to the operator. The host supplies it: the windowed hosts show
// a message box with an OK button, tests record the texts.
class IFlashDbMessageSink {
public:
    virtual ~IFlashDbMessageSink() = default;
    virtual void ShowMessage(const std::string& text) = 0;
};
