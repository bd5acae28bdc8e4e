#pragma once

#include "app_target/source/IniFile.h"
#include "app_target/source/TargetConfig.h"
#include "platform/profile/Profile.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A key of a target's settings: the section suffix ("" for the target's own section), key and value.
struct TargetKey {
    std::string suffix;
    std::string key;
    std::string value;
};

// The built-in target `id` with keys changed as a hand-edited korvane.ini could change them: the record
// goes through the settings document in memory, as the program reads it, and no file is written.
inline std::unique_ptr<CTargetConfig> MakeTarget(int id, const std::vector<TargetKey>& keys = {}) {
    const std::string section = "target#00";
    auto batch = std::make_shared<platform::profile::Batch>(std::filesystem::temp_directory_path() /
                                                            "korvane-test-targets-never-written.ini");
    const CIniFile ini(batch);
    CTargetConfig base;
    base.SetDefault(id);
    base.WriteConfig(section, ini);
    for (const TargetKey& k : keys) {
        ini.WriteString(section + k.suffix, k.key, k.value);
    }
    auto target = std::make_unique<CTargetConfig>();
    target->ReadConfig(section, ini);
    return target;
}

// The same with keys of the target's own section, and a command mask.
inline std::unique_ptr<CTargetConfig>
MakeTarget(int targetId, const std::vector<std::pair<std::string, std::string>>& keys, int cmdType) {
    std::vector<TargetKey> own;
    for (const auto& [key, value] : keys) {
        own.push_back({"", key, value});
    }
    auto target = MakeTarget(targetId, own);
    target->GetScenario()->SetCmdType(cmdType);
    return target;
}

// Built-in targets of both kinds of OTP file.
inline constexpr int kDunaro3 = 12; // first target type, 2048 bits, OTP burnt through the loader only
inline constexpr int kVelbo1 = 14;  // 1024 bits, burnt through the boot ROM or the loader
