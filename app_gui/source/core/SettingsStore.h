#pragma once

#include "app_target/source/IniFile.h"
#include "app_target/source/TargetConfig.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The program settings and the target list of korvane.ini: read once at start-up, written back at
// shutdown (only values that differ from the file's).
class CSettingsStore {
public:
    // More target sections than any file of the system holds: a larger count is refused.
    static constexpr int kMaxTargets = 256;
    static constexpr int kComPortKeys = 4;

    enum class ReadResult {
        Ok,
        WrongVersion,   // version missing, empty or of another program version
        TooManyTargets, // number_of_target above kMaxTargets; nothing of the targets read
    };

    explicit CSettingsStore(std::filesystem::path file = {});

    enum class FileState {
        Missing,  // nothing of that name: created empty, the defaults used
        Readable, // a regular file within the settings files' limit
        Refused,  // there, but never read nor written over: not a regular file, too large, unreadable
    };

    const std::filesystem::path& File() const { return m_file; }
    // What is at the file's name, found without opening anything that could block (a FIFO); for a file
    // that is refused, `why` names it and says why ("... is larger than 16 MiB: it is not read").
    FileState Check(std::string& why) const;
    // Creates the missing file empty; false when it cannot be created. Never truncates nor waits on what
    // appeared there meanwhile.
    bool CreateEmpty() const;

    ReadResult Read();
    // The built-in configuration: the sixteen built-in targets in id order, target 14 current. The text
    // settings keep their values.
    void SetDefault();
    // True once the settings were read or defaulted: only then are they saved.
    bool Loaded() const { return m_bLoaded; }

    // Writes the settings and every target in one replacement of the file; the COM-port keys take the
    // given texts (the selected entries of the serial devices' lists, empty for none). Does nothing
    // unless Loaded(). False, with the reason, when the file could not be written (it is then as it was).
    bool Save(const std::array<std::string, kComPortKeys>& comPorts, std::string* error = nullptr) const;

    // Releases the target records (shutdown).
    void DeleteTargets() { m_targets.clear(); }

    static std::string TargetSection(int index);

    // The settings, under the window's names.
    std::string m_strIniVersion;
    int m_nTargets = 0;
    int m_nCurrentTarget = 0;
    int m_bEnableTraceDebug = 0;
    int m_bEnableTraceTime = 0;
    std::string m_strFlashDbPath;
    std::string m_strCurrentAppliPath;
    std::array<std::string, kComPortKeys> m_strUart;
    std::vector<std::unique_ptr<CTargetConfig>> m_targets;

private:
    std::filesystem::path m_file;
    CIniFile m_ini;
    bool m_bLoaded = false;
};
