/*
 * Keeps the program's settings and its list of targets, and moves them to and from the ini file.
 * Either Read or SetDefault must fill the object first; both set m_bLoaded, without which Save
 * writes nothing. General values share one section, and each target has its own, named by its
 * index in the list.
 */
#include "app_gui/source/SettingsStore.h"

#include "app_gui/source/AppVersion.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char kSection[] = "ostrel_config";
constexpr int kDefaultTargets = 16;
constexpr int kDefaultCurrentTarget = 13;

} // namespace

CSettingsStore::CSettingsStore(std::filesystem::path file)
    : m_file(std::move(file)), m_ini(m_file.string()) {}

// The error_code form does not throw: a missing path, a directory or a failed query gives false.
bool CSettingsStore::Exists() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(m_file, ec);
}

// O_TRUNC empties a file that is already there, so this is for a missing file only.
bool CSettingsStore::CreateEmpty() const {
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Two digits at least: index 3 gives "target#03", 12 gives "target#12".
std::string CSettingsStore::TargetSection(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "target#%02d", index);
    return name;
}

CSettingsStore::ReadResult CSettingsStore::Read() {
    m_ini.ReadString(kSection, "version", m_strIniVersion);
    // Checked before anything else is read, so a refused file changes only m_strIniVersion.
    if (m_strIniVersion != kOstrelVersion) {
        return ReadResult::WrongVersion;
    }
    int targets = 0;
    m_ini.ReadInt(kSection, "number_of_target", targets, 10);
    m_ini.ReadInt(kSection, "current_target", m_nCurrentTarget, 10);
    m_ini.ReadBool(kSection, "enable_trace_debug", m_bEnableTraceDebug);
    m_ini.ReadBool(kSection, "enable_trace_time", m_bEnableTraceTime);
    m_ini.ReadString(kSection, "flash_database", m_strFlashDbPath);
    m_ini.ReadString(kSection, "current_appli_path", m_strCurrentAppliPath);
    for (int i = 0; i < kComPortKeys; ++i) {
        m_ini.ReadString(kSection, "uart_" + std::to_string(i + 1), m_strUart[static_cast<std::size_t>(i)]);
    }
    // Refused before any target is made. The count is kept for the caller's message, while the
    // list and m_bLoaded stay as they were.
    if (targets > kMaxTargets) {
        m_nTargets = targets;
        return ReadResult::TooManyTargets;
    }
    m_targets.clear();
    for (int i = 0; i < targets; ++i) {
        auto target = std::make_unique<CTargetConfig>();
        target->ReadConfig(TargetSection(i), m_ini);
        m_targets.push_back(std::move(target));
    }
    m_nTargets = targets;
    m_bLoaded = true;
    return ReadResult::Ok;
}

void CSettingsStore::SetDefault() {
    m_nTargets = kDefaultTargets;
    m_nCurrentTarget = kDefaultCurrentTarget;
    m_bEnableTraceDebug = 0;
    m_bEnableTraceTime = 1;
    m_targets.clear();
    // Default ids run from 1 to 16, but the list starts at 0: id 1 is saved as "target#00" and id
    // 16 as "target#15".
    for (int id = 1; id <= kDefaultTargets; ++id) {
        auto target = std::make_unique<CTargetConfig>();
        target->SetDefault(id);
        m_targets.push_back(std::move(target));
    }
    m_bLoaded = true;
}

// The port names come from the caller, not from m_strUart, which holds what Read found.
void CSettingsStore::Save(const std::array<std::string, kComPortKeys>& comPorts) const {
    if (!m_bLoaded) {
        return;
    }
    m_ini.WriteStringIfChanged(kSection, "version", kOstrelVersion);
    m_ini.WriteStringIfChanged(kSection, "flash_database", m_strFlashDbPath);
    m_ini.WriteStringIfChanged(kSection, "current_appli_path", m_strCurrentAppliPath);
    m_ini.WriteIntIfChanged(kSection, "number_of_target", m_nTargets, 10);
    m_ini.WriteIntIfChanged(kSection, "current_target", m_nCurrentTarget, 10);
    m_ini.WriteBoolIfChanged(kSection, "enable_trace_debug", m_bEnableTraceDebug);
    m_ini.WriteBoolIfChanged(kSection, "enable_trace_time", m_bEnableTraceTime);
    // The keys count from 1: comPorts[0] goes to "uart_1", as Read expects.
    for (int i = 0; i < kComPortKeys; ++i) {
        m_ini.WriteStringIfChanged(kSection, "uart_" + std::to_string(i + 1),
                                   comPorts[static_cast<std::size_t>(i)]);
    }
    for (std::size_t i = 0; i < m_targets.size(); ++i) {
        m_targets[i]->WriteConfig(TargetSection(static_cast<int>(i)), m_ini);
    }
}
