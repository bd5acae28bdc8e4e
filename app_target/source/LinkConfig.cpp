/*
 * Gives a link record its defaults and moves it to and from one settings section. Reading and
 * writing walk the same table of key names and record fields, and the record's type decides
 * whether that table is used at all.
 */
#include "app_target/source/LinkConfig.h"

#include <array>
#include <cstring>

namespace {

struct SerialKey {
    const char* key;
    int32_t LinkRecord::*field;
};
// Stored only for serial links, in this order.
constexpr std::array<SerialKey, 6> kSerialKeys{{
    {"port", &LinkRecord::port},
    {"baudrate", &LinkRecord::baudrate},
    {"databit", &LinkRecord::databit},
    {"parity", &LinkRecord::parity},
    {"stopbit", &LinkRecord::stopbit},
    {"ctrlflow", &LinkRecord::ctrlflow},
}};

constexpr int32_t kTransferSize = 4096;
constexpr int32_t kPacketSize = 1026;

} // namespace

CLinkConfig::CLinkConfig() {
    std::memset(&m_record, 0, sizeof m_record);
    m_record.transfer_size = kTransferSize;
    m_record.packet_size = kPacketSize;
}

void CLinkConfig::SetDefault(int targetId, int /*linkIndex*/) {
    m_record.type = LINK_TYPE_SERIAL;
    m_record.port = 1;
    m_record.baudrate = 4;
    m_record.databit = 3;
    m_record.parity = targetId >= 10 && targetId <= 13 ? 0 : 2;
    m_record.stopbit = 0;
    m_record.ctrlflow = 0;
    m_record.transfer_size = kTransferSize;
    m_record.packet_size = kPacketSize;
    m_record.device_index = 0;
    // usb_version, interface_text and device_path are not reset here and keep what they held.
    m_record.interface_length = 0;
}

int CLinkConfig::ReadConfig(const std::string& section, const CIniFile& ini) {
    // The type comes first because it selects the rest. A missing key gives 0, and the serial
    // fields then keep their earlier values.
    ini.ReadInt(section, "type", m_record.type, 10);
    if (m_record.type == LINK_TYPE_SERIAL) {
        for (const SerialKey& k : kSerialKeys) {
            // A missing key stores 0 over the default, so baudrate 4 becomes 0.
            ini.ReadInt(section, k.key, m_record.*k.field, 10);
        }
    }
    return 1;
}

void CLinkConfig::WriteConfig(const std::string& section, const CIniFile& ini) const {
    ini.WriteIntIfChanged(section, "type", m_record.type, 10);
    // For other types, serial keys already stored stay untouched.
    if (m_record.type == LINK_TYPE_SERIAL) {
        for (const SerialKey& k : kSerialKeys) {
            ini.WriteIntIfChanged(section, k.key, m_record.*k.field, 10);
        }
    }
}
