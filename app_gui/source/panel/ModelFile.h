#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {
class IDialogs;
struct FileFilter;
} // namespace platform::ui

// What a model file sets, as the target panel offers it; Location and Command act on the target that
// is current at that moment.
class IModelPanel {
public:
    virtual ~IModelPanel() = default;
    // Makes the first target of that name current; the name of the last target examined (the matching
    // one, else the last of the list, empty for none).
    virtual std::string SelectTargetByName(const std::string& name) = 0;
    // Selects entry `position` of the Location list as it shows now; nothing when it has no such entry.
    virtual void SelectLocation(int position) = 0;
    // The text of the number-of-devices edit, checked by its change handler.
    virtual void SetDeviceCount(const std::string& text) = 0;
    // The command mask of the current target, the boxes and lists rebuilt from it.
    virtual void SetCommands(int mask) = 0;
};

// Model files (*.mdl) and the "SET Model" button (mainctl::SetModel): a text file of "Key : Value" lines that
// sets up the panel for one kind of phone in one step. Read only; read whole before anything is applied.
class CModelFile {
public:
    static constexpr std::size_t kMaxBytes = 1024 * 1024;
    static constexpr std::string_view kEndLine = "[Model_end]";
    // Characters of a Command value: one per command, most significant first.
    static constexpr std::size_t kCommandLength = 8;

    struct Setting {
        std::string key;
        std::string value;
        bool operator==(const Setting&) const = default;
    };

    // The settings of a model text in file order, up to the end line: comments and lines without a key
    // left out. The key is the text before the first colon less its last character, the value the text
    // after it less its first.
    static std::vector<Setting> Parse(std::string_view text);
    // The command mask a Command value gives; none when it is shorter than eight characters.
    static std::optional<int> CommandMask(std::string_view value);
    // The whole file; none, with `error` for the operator, when it cannot be read, is larger than
    // kMaxBytes or holds a NUL byte.
    static std::optional<std::string> Read(const std::filesystem::path& file, std::string& error);
    // The chooser's list of file types.
    static std::vector<platform::ui::FileFilter> Filters();

    // `runActive`: a run holds slots (the panel must not change under its workers).
    CModelFile(IModelPanel& panel, platform::ui::IDialogs& dialogs, std::function<bool()> runActive);

    // The button's handler: the operator picks a file, its settings are applied in order.
    void LoadModelFile();
    void Apply(const std::vector<Setting>& settings);

private:
    IModelPanel& m_panel;
    platform::ui::IDialogs& m_dialogs;
    std::function<bool()> m_runActive;
};
