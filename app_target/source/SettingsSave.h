#pragma once

#include "app_target/source/IniFile.h"
#include "app_target/source/TargetConfig.h"

#include <memory>
#include <span>
#include <string>

namespace platform::profile {
class Batch;
}

// The save of the whole settings file (korvane.ini at the window's exit) as one rewrite of the file:
// the program section and every target's sections are written with their usual write-if-changed rules
// into the document in memory, and Commit() replaces the file once, so a save that is killed or fails
// leaves the old file whole, never old and new values mixed. The bytes are the ones the same writes
// made key by key would leave.
//
//     CSettingsSave save(iniPath);
//     save.Ini().WriteStringIfChanged("ostrel_config", "version", version);   // the program section
//     save.WriteTargets(targets);                                             // "target#00"...
//     if (!save.Commit()) { report save.Error(); }
class CSettingsSave {
public:
    explicit CSettingsSave(const std::string& fileName);
    ~CSettingsSave();
    CSettingsSave(const CSettingsSave&) = delete;
    CSettingsSave& operator=(const CSettingsSave&) = delete;

    // The store of this save: reads see what the file held with the writes made so far.
    const CIniFile& Ini() const { return m_ini; }
    // Each record into the section of its position in the list (TargetSection), with
    // CTargetConfig::WriteConfig.
    void WriteTargets(std::span<const CTargetConfig* const> targets) const;
    void WriteTarget(int position, const CTargetConfig& target) const;
    // Writes the file once; true also when nothing changed. On false the file is as it was.
    bool Commit();
    // Why the save failed: the file is not readable (not a regular file, larger than 16 MiB...) or
    // could not be written.
    const std::string& Error() const;

    // "target#%02d".
    static std::string TargetSection(int position);

private:
    std::shared_ptr<platform::profile::Batch> m_batch;
    CIniFile m_ini;
};
