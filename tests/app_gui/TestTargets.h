#pragma once

#include "app_target/source/IniFile.h"
#include "app_target/source/TargetConfig.h"
#include "platform/profile/Profile.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A built-in target with some of its keys as a hand-edited korvane.ini would hold them, and a command
// mask: the record goes through the settings document in memory, as the program reads it.
inline std::unique_ptr<CTargetConfig>
MakeTarget(int targetId, const std::vector<std::pair<std::string, std::string>>& keys, int cmdType) {
    const std::string section = "target#00";
    auto batch = std::make_shared<platform::profile::Batch>(std::filesystem::temp_directory_path() /
                                                            "korvane-test-targets-never-written.ini");
    const CIniFile ini(batch);
    CTargetConfig base;
    base.SetDefault(targetId);
    base.WriteConfig(section, ini);
    for (const auto& [key, value] : keys) {
        ini.WriteString(section, key, value);
    }
    auto target = std::make_unique<CTargetConfig>();
    target->ReadConfig(section, ini);
    target->GetScenario()->SetCmdType(cmdType);
    return target;
}

// Built-in targets of both kinds of OTP file.
inline constexpr int kDunaro3 = 12; // first target type, 2048 bits, OTP burnt through the loader only
inline constexpr int kVelbo1 = 14;  // 1024 bits, burnt through the boot ROM or the loader
