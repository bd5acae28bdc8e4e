#pragma once

// korvane.ini for a download of the demo tables: one target, current, its NAND location on the demo
// folder's main table, erase and write.

#include "app_target/source/MemoryDevice.h"
#include "core/SettingsStore.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace demorun {

inline constexpr int kVelbo1Index = 13; // of the built-in targets: type 14, NAND

// `adjust` changes the record before it is saved.
inline void SaveSettings(const std::filesystem::path& ini, const std::filesystem::path& tables,
                         const std::function<void(CTargetConfig&)>& adjust = {}) {
    CSettingsStore store(ini);
    store.SetDefault();
    std::vector<std::unique_ptr<CTargetConfig>> kept;
    kept.push_back(std::move(store.m_targets[kVelbo1Index]));
    store.m_targets = std::move(kept);
    store.m_nTargets = 1;
    store.m_nCurrentTarget = 0;
    CTargetConfig& target = *store.m_targets[0];
    target.SetCurMemory(MEMORY_DEVICE_NAND);
    CMemoryDevice& nand = *target.GetMemoryDevice(MEMORY_DEVICE_NAND);
    nand.SetAppFile((tables / "main.ptt").string());
    nand.SetAppPath(tables.string() + "/");
    target.SetAppType(1);
    target.GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE);
    if (adjust) {
        adjust(target);
    }
    store.Save({});
}

} // namespace demorun
