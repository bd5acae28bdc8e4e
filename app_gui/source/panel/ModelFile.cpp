/*
 * Reads a text of settings and carries it to the target panel. The button's handler refuses while
 * a run is active, then lets the operator choose a file, reads it whole, splits it into key and
 * value pairs and hands these to Apply, which passes the known keys on to the panel. The order of
 * the lines counts: a target chosen by one line is the one that later location and command lines
 * act on.
 */
#include "panel/ModelFile.h"

#include "app_target/source/Scenario.h"
#include "panel/PanelText.h"
#include "platform/file/AtomicFile.h"
#include "platform/ui/Dialogs.h"

#include <array>

namespace {

// Command characters, position 0 at the left.
constexpr std::array<int, CModelFile::kCommandLength> kCommandBits = {
    CMD_TYPE_CRC,    CMD_TYPE_BURN_OTP, CMD_TYPE_VERIFY, CMD_TYPE_CALCSIG,
    CMD_TYPE_UPLOAD, CMD_TYPE_EXEC,     CMD_TYPE_WRITE,  CMD_TYPE_ERASE,
};

// One character on each side of the colon is dropped, whatever it is. "MaxNb : 4" has its colon at
// 6, so the key is characters 0 to 4 and the value starts at 8; "MaxNb:4" gives the key "MaxN" and
// an empty value. A line without a colon gives an empty key, which Parse drops.
CModelFile::Setting SettingOf(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    CModelFile::Setting setting;
    if (colon > 1) {
        setting.key = std::string(line.substr(0, colon - 1));
    }
    // The bound also keeps substr from throwing when the colon ends the line.
    if (line.size() > colon + 2) {
        setting.value = std::string(line.substr(colon + 2));
    }
    return setting;
}

} // namespace

std::vector<CModelFile::Setting> CModelFile::Parse(std::string_view text) {
    std::vector<Setting> settings;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The carriage return goes first, or the end line of a file with CRLF line ends would not
        // compare equal.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line == kEndLine) {
            break;
        }
        if (line.starts_with("//")) {
            continue;
        }
        Setting setting = SettingOf(line);
        if (!setting.key.empty()) {
            settings.push_back(std::move(setting));
        }
    }
    return settings;
}

std::optional<int> CModelFile::CommandMask(std::string_view value) {
    if (value.size() < kCommandLength) {
        return std::nullopt;
    }
    int mask = 0;
    // "00000011" sets CMD_TYPE_WRITE and CMD_TYPE_ERASE. A character other than '1' leaves its
    // command off, and characters past the eighth are ignored.
    for (std::size_t i = 0; i < kCommandLength; ++i) {
        if (value[i] == '1') {
            mask |= kCommandBits[i];
        }
    }
    return mask;
}

std::optional<std::string> CModelFile::Read(const std::filesystem::path& file, std::string& error) {
    // Read whole before anything is applied: a file cut short or not a text changes nothing.
    std::string text;
    const platform::file::ReadResult read = platform::file::ReadRegularFile(file, kMaxBytes, text);
    if (!read.Ok()) {
        error = "Cannot set the model: " + platform::file::Describe(file, read, kMaxBytes);
        return std::nullopt;
    }
    if (text.find('\0') != std::string::npos) {
        error = "Cannot set the model: " + file.string() + " is not a text file";
        return std::nullopt;
    }
    return text;
}

std::vector<platform::ui::FileFilter> CModelFile::Filters() {
    return {{"Binary Files (*.mdl)", "*.mdl"}, {"All Files (*.*)", "*.*"}};
}

CModelFile::CModelFile(IModelPanel& panel, platform::ui::IDialogs& dialogs, std::function<bool()> runActive)
    : m_panel(panel), m_dialogs(dialogs), m_runActive(std::move(runActive)) {}

void CModelFile::LoadModelFile() {
    // The slots' workers read the current target and its link libraries: nothing changes under them.
    if (m_runActive && m_runActive()) {
        m_dialogs.ShowMessage(
            "A model cannot be set during a run: stop it and wait until every slot is free");
        return;
    }
    const std::optional<std::string> chosen = m_dialogs.ChooseOpenFile(Filters(), "");
    if (!chosen) {
        return;
    }
    std::string error;
    const std::optional<std::string> text = Read(*chosen, error);
    if (!text) {
        m_dialogs.ShowMessage(error);
        return;
    }
    Apply(Parse(*text));
}

void CModelFile::Apply(const std::vector<Setting>& settings) {
    // Applied one by one with no way back: after a failure message the following settings still
    // run, and a repeated key is applied again.
    for (const Setting& s : settings) {
        if (s.key == "BaseBand") {
            // The panel returns the last name it examined, so a different name means that no
            // target matched.
            if (m_panel.SelectTargetByName(s.value) != s.value) {
                m_dialogs.ShowMessage("Fail to set the BaseBand");
            }
        } else if (s.key == "Location") {
            m_panel.SelectLocation(paneltext::DecimalValue(s.value));
        } else if (s.key == "MaxNb") {
            m_panel.SetDeviceCount(s.value);
        } else if (s.key == "Command") {
            // A short value would leave commands to whatever follows it: nothing of it is taken.
            if (const std::optional<int> mask = CommandMask(s.value)) {
                m_panel.SetCommands(*mask);
            } else {
                m_dialogs.ShowMessage("Fail to set the Command");
            }
        }
        // "Erase_OP", "Communication" and every other key: accepted, no effect.
    }
}
