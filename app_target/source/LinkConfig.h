#pragma once

#include "app_target/source/IniFile.h"
#include "app_target/source/LinkRecord.h"

#include <string>

// Position of a link configuration in its target, and the suffix of its sub-section.
enum LinkConfigIndex : int {
    LINK_BR_DFLT = 0, // boot-ROM stage, connection settings: the record the sequencer copies
    LINK_BR_USER = 1, // boot-ROM stage after a baud-rate change
    LINK_LD_DFLT = 2, // loader stage, connection settings
    LINK_LD_USER = 3, // loader stage after a baud-rate change
};
inline constexpr int kLinkConfigCount = 4;

// The link settings of one target for one stage and variant: a LinkRecord behind a class.
class CLinkConfig {
public:
    // Every byte of the record 0, then the transfer sizes 4096 and 1026.
    CLinkConfig();
    CLinkConfig(const CLinkConfig&) = default;
    CLinkConfig& operator=(const CLinkConfig&) = default;
    virtual ~CLinkConfig() = default;

    // Serial 1, 4, 3, parity 0 on target ids 10 to 13 and 2 on all others; the link index does not
    // change the defaults.
    void SetDefault(int targetId, int linkIndex);
    // "type", and the six serial keys only when type is 1. Always 1.
    int ReadConfig(const std::string& section, const CIniFile& ini);
    void WriteConfig(const std::string& section, const CIniFile& ini) const;

    LinkRecord* GetLinkRecord() { return &m_record; }
    const LinkRecord* GetLinkRecord() const { return &m_record; }

private:
    LinkRecord m_record;
};
