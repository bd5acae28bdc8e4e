/*
 * Moves the program settings and target records between an ini file and memory. Check and
 * CreateEmpty deal with the file itself, then either Read or SetDefault fills the public fields
 * and marks the store loaded, which Save requires before it writes. Target sections are numbered
 * from 0, while the built-in target ids and the COM-port keys start at 1. Save has to come before
 * DeleteTargets, which empties the list but leaves the count and the loaded mark as they were.
 */
#include "core/SettingsStore.h"

#include "app_target/source/SettingsSave.h"
#include "core/AppVersion.h"
#include "platform/file/AtomicFile.h"
#include "platform/file/File.h"
#include "platform/profile/Profile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kSection[] = "ostrel_config";
constexpr int kDefaultTargets = 16;
// An index into m_targets, not an id: SetDefault puts id 1 at index 0, so index 13 is the target
// with id 14.
constexpr int kDefaultCurrentTarget = 13;

} // namespace

// m_file is declared before m_ini and so is initialised first; m_ini must take its path from
// m_file because the parameter has been moved from by then.
CSettingsStore::CSettingsStore(std::filesystem::path file)
    : m_file(std::move(file)), m_ini(m_file.string()) {}

CSettingsStore::FileState CSettingsStore::Check(std::string& why) const {
    why.clear();
    struct stat st {};
    if (::stat(m_file.c_str(), &st) != 0) {
        // Only ENOENT counts as missing. Another failure, such as a directory that may not be
        // searched, becomes Refused, so the caller does not take the file for absent.
        if (errno == ENOENT) {
            return FileState::Missing;
        }
        why = platform::file::Describe(m_file, {platform::file::ReadStatus::Failed, errno},
                                       platform::profile::kFileLimit);
        return FileState::Refused;
    }
    why = m_ini.ReadProblem();
    return why.empty() ? FileState::Readable : FileState::Refused;
}

bool CSettingsStore::CreateEmpty() const {
    // Only a regular file: a device or a FIFO put at the name meanwhile is no settings file.
    struct stat st {};
    platform::file::ReadResult result;
    return platform::file::OpenToAppend(m_file, platform::file::Create::Yes, st, result).Valid();
}

std::string CSettingsStore::TargetSection(int index) {
    char name[32];
    // Pads to two digits without cutting longer numbers: 0 gives "target#00" and 100 gives
    // "target#100".
    std::snprintf(name, sizeof name, "target#%02d", index);
    return name;
}

CSettingsStore::ReadResult CSettingsStore::Read() {
    m_ini.ReadString(kSection, "version", m_strIniVersion);
    // Tested before the other keys are read, so a file of another version changes nothing but
    // m_strIniVersion.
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
    // The general settings have already been replaced here, but m_targets and m_bLoaded are
    // untouched; m_nTargets keeps the refused count for the caller to report.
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
    for (int id = 1; id <= kDefaultTargets; ++id) {
        auto target = std::make_unique<CTargetConfig>();
        target->SetDefault(id);
        m_targets.push_back(std::move(target));
    }
    m_bLoaded = true;
}

bool CSettingsStore::Save(const std::array<std::string, kComPortKeys>& comPorts, std::string* error) const {
    // Nothing to save counts as success, so a start that never got its settings does not overwrite
    // the file.
    if (!m_bLoaded) {
        return true;
    }
    // One rewrite of the file, with the bytes the same writes key by key would leave.
    CSettingsSave save(m_file.string());
    const CIniFile& ini = save.Ini();
    // Writes the running program's version rather than m_strIniVersion, so the next Read accepts
    // the file.
    ini.WriteStringIfChanged(kSection, "version", kOstrelVersion);
    ini.WriteStringIfChanged(kSection, "flash_database", m_strFlashDbPath);
    ini.WriteStringIfChanged(kSection, "current_appli_path", m_strCurrentAppliPath);
    ini.WriteIntIfChanged(kSection, "number_of_target", m_nTargets, 10);
    ini.WriteIntIfChanged(kSection, "current_target", m_nCurrentTarget, 10);
    ini.WriteBoolIfChanged(kSection, "enable_trace_debug", m_bEnableTraceDebug);
    ini.WriteBoolIfChanged(kSection, "enable_trace_time", m_bEnableTraceTime);
    for (int i = 0; i < kComPortKeys; ++i) {
        ini.WriteStringIfChanged(kSection, "uart_" + std::to_string(i + 1),
                                 comPorts[static_cast<std::size_t>(i)]);
    }
    // Borrowed pointers: m_targets keeps ownership and must not change until WriteTargets returns.
    std::vector<const CTargetConfig*> targets;
    for (const auto& target : m_targets) {
        targets.push_back(target.get());
    }
    save.WriteTargets(targets);
    if (!save.Commit()) {
        if (error != nullptr) {
            *error = save.Error();
        }
        return false;
    }
    return true;
}
