/*
 * Gathers the writes of all target records in one batch that m_ini shares, so nothing is final
 * until Commit is called and returns true.
 */
#include "app_target/source/SettingsSave.h"

#include "platform/profile/Profile.h"

// m_ini is built from m_batch, so m_batch must stay declared first in the class.
CSettingsSave::CSettingsSave(const std::string& fileName)
    : m_batch(std::make_shared<platform::profile::Batch>(fileName)), m_ini(m_batch) {}

CSettingsSave::~CSettingsSave() = default;

void CSettingsSave::WriteTargets(std::span<const CTargetConfig* const> targets) const {
    for (std::size_t i = 0; i < targets.size(); ++i) {
        WriteTarget(static_cast<int>(i), *targets[i]);
    }
}

void CSettingsSave::WriteTarget(int position, const CTargetConfig& target) const {
    target.WriteConfig(TargetSection(position), m_ini);
}

bool CSettingsSave::Commit() {
    return m_batch->Commit();
}

const std::string& CSettingsSave::Error() const {
    return m_batch->Error();
}

// Position 7 gives "target#07" and 12 gives "target#12".
std::string CSettingsSave::TargetSection(int position) {
    return "target#" + std::string(position >= 0 && position < 10 ? "0" : "") + std::to_string(position);
}
