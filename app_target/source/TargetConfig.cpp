#include "app_target/source/TargetConfig.h"

#include "app_target/source/BuiltinTargets.h"

#include <algorithm>
#include <type_traits>
#include <variant>

// How a key's value is written in the file. Reading and writing both choose their call from it, so
// changing a key's form changes how values already saved are read.
enum class KeyForm { Text, Decimal, Hex, Flag };

// One row of the key table. The pointer to member lets a single loop serve texts, ints and
// unsigned words, with std::visit picking the code for the type.
struct CTargetConfig::KeyDef {
    const char* key;
    KeyForm form;
    // Ranks must differ from each other: the sort in WriteConfig is not stable, so equal ranks
    // would leave their order open.
    int writeRank; // keys new to a section are appended in this order
    std::variant<std::string CTargetConfig::*, int CTargetConfig::*, uint32_t CTargetConfig::*> field;
    // Spares the field in Reset only; the key is still read and written like the others.
    bool keptByReset = false;
};

namespace {

// Sub-sections, in the order they are read and written.
constexpr const char* kScenarioSuffix = "_scenario_config";
// index is the slot in m_linkConfigs, kept beside the suffix so that the order of the sections
// does not depend on the numbering of the links.
struct LinkSection {
    const char* suffix;
    int index;
};
constexpr std::array<LinkSection, kLinkConfigCount> kLinkSections{{
    {"_link_BR_dflt", LINK_BR_DFLT},
    {"_link_LD_dflt", LINK_LD_DFLT},
    {"_link_BR_user", LINK_BR_USER},
    {"_link_LD_user", LINK_LD_USER},
}};
// Here the position itself is the index into m_memoryDevices, so the digit in a suffix is not the
// index: slot 0 is "_memory_device_scram", slot 2 is "_memory_device_0" and slot 9 is
// "_memory_device_7". Reordering the list would load saved locations into other slots.
constexpr std::array<const char*, kMemoryDeviceCount> kLocationSuffixes{
    "_memory_device_scram", "_memory_device_user", "_memory_device_0", "_memory_device_1",
    "_memory_device_2",     "_memory_device_3",    "_memory_device_4", "_memory_device_5",
    "_memory_device_6",     "_memory_device_7"};

// Shared by ReadConfig and WriteConfig, so that a number is read back in the base it was written
// in.
int RadixOf(KeyForm form) {
    return form == KeyForm::Hex ? 16 : 10;
}

} // namespace

std::span<const CTargetConfig::KeyDef> CTargetConfig::Keys() {
    using C = CTargetConfig;
    // Short names that keep each row of the table on one line.
    constexpr auto T = KeyForm::Text;
    constexpr auto D = KeyForm::Decimal;
    constexpr auto H = KeyForm::Hex;
    constexpr auto F = KeyForm::Flag;
    // In the order of reading.
    static const KeyDef keys[] = {
        {"target_name", T, 1, &C::target_name},
        {"target_id", D, 2, &C::target_id},
        {"target_type", D, 3, &C::target_type},
        {"target_aes_mode", D, 4, &C::target_aes_mode},
        {"ext_loader", F, 5, &C::ext_loader},
        {"target_usb", F, 6, &C::target_usb},
        {"target_usb_is_in_use", F, 7, &C::target_usb_is_in_use},
        {"signature_length", H, 28, &C::signature_length},
        {"signature_return", H, 29, &C::signature_return},
        {"loader_id", D, 8, &C::loader_id},
        {"mainloader_id", D, 11, &C::mainloader_id},
        {"loaderofmainloader_id", D, 9, &C::loaderofmainloader_id},
        {"plentryuartloaderofmainloader_id", D, 10, &C::plentryuartloaderofmainloader_id},
        {"fbloader_id", D, 12, &C::fbloader_id},
        {"loader_file", T, 13, &C::loader_file},
        {"fbloader_file", T, 14, &C::fbloader_file},
        {"app_type", F, 15, &C::app_type},
        {"partition_mode", D, 16, &C::partition_mode},
        {"ptt_file", T, 20, &C::ptt_file},
        {"otp_file", T, 21, &C::otp_file, true},
        {"upload_file", T, 17, &C::upload_file},
        {"upload_path", T, 18, &C::upload_path},
        {"extloader_path", T, 19, &C::extloader_path},
        {"cur_memory", D, 22, &C::cur_memory, true},
        {"loader_memory", D, 23, &C::loader_memory},
        {"secondloader_memory", D, 24, &C::secondloader_memory},
        {"otp_length", D, 25, &C::otp_length},
        {"otp_secure_address", H, 26, &C::otp_secure_address},
        {"otp_address", H, 27, &C::otp_address},
        {"stop_point", F, 30, &C::stop_point},
        {"bootrom_uart_synchro_mode", F, 31, &C::bootrom_uart_synchro_mode},
        {"target_uart", F, 32, &C::target_uart},
        {"bootrom_uart_change_stop&parity", F, 33, &C::bootrom_uart_change_stop_parity},
        {"plentry_otp_lock", F, 34, &C::plentry_otp_lock},
        {"loader_read_otp", F, 35, &C::loader_read_otp},
        {"loader_burn_otp", F, 36, &C::loader_burn_otp},
        {"bootrom_param_needed", F, 39, &C::bootrom_param_needed},
        {"bootrom_read_version", F, 40, &C::bootrom_read_version},
        {"ebi_available", F, 41, &C::ebi_available},
        {"sdi_available", F, 42, &C::sdi_available},
        {"nfi_available", F, 43, &C::nfi_available},
        {"nor_available", F, 44, &C::nor_available},
        {"pellix_available", F, 45, &C::pellix_available},
        {"calcsig_available", F, 46, &C::calcsig_available},
        {"aes_supported", F, 47, &C::aes_supported},
        {"pki_supported", F, 48, &C::pki_supported},
        {"semi_protec", F, 49, &C::semi_protec},
        {"two_step_loader", F, 50, &C::two_step_loader},
        {"target_linux", F, 51, &C::target_linux},
        {"target_morvik", F, 52, &C::target_morvik},
        {"target_uartchangeconfig", F, 53, &C::target_uartchangeconfig},
        {"target_visible", F, 54, &C::target_visible},
        {"default_bbm_version", D, 55, &C::default_bbm_version},
        {"bootrom_loadmaxram", H, 56, &C::bootrom_loadmaxram},
        {"bootrom_read_otp", F, 37, &C::bootrom_read_otp},
        {"bootrom_burn_otp", F, 38, &C::bootrom_burn_otp},
        {"check_burn_otp_with_loader", F, 57, &C::check_burn_otp_with_loader, true},
    };
    // Adding or removing a key means changing this count too, and a new key needs a writeRank of
    // its own.
    static_assert(std::size(keys) == 57);
    return keys;
}

CTargetConfig::CTargetConfig() = default;

// Clears through the key table, so the run-time switches and the sub-records, which have no row
// there, keep their values.
void CTargetConfig::Reset() {
    for (const KeyDef& k : Keys()) {
        if (k.keptByReset) {
            continue;
        }
        std::visit(
            [this](auto member) {
                using Field = std::remove_reference_t<decltype(this->*member)>;
                // decltype of this->*member is a reference, which has to be stripped before
                // Field{} can make an empty text or a 0.
                this->*member = Field{};
            },
            k.field);
    }
    // These three start at 1, so they have to be set after the loop that has just zeroed them.
    target_visible = 1;
    target_uartchangeconfig = 1;
    bootrom_uart_change_stop_parity = 1;
}

// An id without a built-in entry keeps what Reset left, with its target_id stored. Its otp_length
// is then 0, and the scenario gets an array of one int, the lock word.
void CTargetConfig::SetDefault(int targetId) {
    Reset();
    target_id = targetId;
    if (const BuiltinTarget* t = FindBuiltinTarget(targetId)) {
        target_name = t->target_name;
        target_type = t->target_type;
        loader_id = -1;

        mainloader_id = t->loaders.mainloader_id;
        two_step_loader = t->loaders.two_step_loader;
        loaderofmainloader_id = t->loaders.loaderofmainloader_id;
        fbloader_id = t->loaders.fbloader_id;
        plentryuartloaderofmainloader_id = t->loaders.plentryuartloaderofmainloader_id;
        secondloader_memory = t->loaders.secondloader_memory;

        target_usb = t->links.target_usb;
        target_uart = t->links.target_uart;
        bootrom_uart_synchro_mode = t->links.bootrom_uart_synchro_mode;
        target_uartchangeconfig = t->links.target_uartchangeconfig;
        bootrom_uart_change_stop_parity = t->links.bootrom_uart_change_stop_parity;
        bootrom_read_version = t->links.bootrom_read_version;
        bootrom_param_needed = t->links.bootrom_param_needed;
        bootrom_loadmaxram = t->links.bootrom_loadmaxram;

        signature_length = t->signature.signature_length;
        signature_return = t->signature.signature_return;
        target_aes_mode = t->signature.target_aes_mode;
        calcsig_available = t->signature.calcsig_available;
        aes_supported = t->signature.aes_supported;
        pki_supported = t->signature.pki_supported;
        semi_protec = t->signature.semi_protec;

        // Reset spares cur_memory, but a built-in target replaces it here; with an unknown id the
        // earlier choice stays.
        cur_memory = t->memory.cur_memory;
        partition_mode = t->memory.partition_mode;
        default_bbm_version = t->memory.default_bbm_version;
        ebi_available = t->memory.ebi_available;
        sdi_available = t->memory.sdi_available;
        nfi_available = t->memory.nfi_available;
        nor_available = t->memory.nor_available;
        pellix_available = t->memory.pellix_available;
        target_linux = t->memory.target_linux;
        target_morvik = t->memory.target_morvik;

        otp_length = t->otp.otp_length;
        otp_address = t->otp.otp_address;
        loader_read_otp = t->otp.loader_read_otp;
        loader_burn_otp = t->otp.loader_burn_otp;
        bootrom_read_otp = t->otp.bootrom_read_otp;
        bootrom_burn_otp = t->otp.bootrom_burn_otp;
        plentry_otp_lock = t->otp.plentry_otp_lock;
    }
    // Copied only after the built-in values are in, since Reset has set target_usb to 0.
    target_usb_is_in_use = target_usb;
    // Needs the final otp_length, from which the scenario sizes its OTP array.
    m_scenario.SetDefault(otp_length, targetId);
    for (const LinkSection& link : kLinkSections) {
        m_linkConfigs[static_cast<std::size_t>(link.index)].SetDefault(targetId, link.index);
    }
    for (int i = 0; i < kMemoryDeviceCount; ++i) {
        m_memoryDevices[static_cast<std::size_t>(i)].SetDefault(targetId, i);
    }
}

int CTargetConfig::ReadConfig(std::string section, const CIniFile& ini) {
    for (const KeyDef& k : Keys()) {
        std::visit(
            [&](auto member) {
                auto& field = this->*member;
                // The member's type selects the text path; the form only tells the numeric keys
                // apart.
                if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, std::string>) {
                    ini.ReadString(section, k.key, field);
                } else {
                    int value = 0;
                    if (k.form == KeyForm::Flag) {
                        ini.ReadBool(section, k.key, value);
                    } else {
                        ini.ReadInt(section, k.key, value, RadixOf(k.form));
                    }
                    // Numbers pass through an int, and the cast brings them back to the field's
                    // own type, which is unsigned for the addresses and bootrom_loadmaxram.
                    field = static_cast<std::remove_reference_t<decltype(field)>>(value);
                }
            },
            k.field);
    }
    // otp_length has just been read by the loop above, so the array fits the length in the file.
    // It is passed as stored, and OtpArraySize clamps it: 5000 bits are sized as 2048, giving 193
    // ints.
    m_scenario.ReadConfig(section + kScenarioSuffix, ini, otp_length, target_id);
    for (const LinkSection& link : kLinkSections) {
        m_linkConfigs[static_cast<std::size_t>(link.index)].ReadConfig(section + link.suffix, ini);
    }
    for (std::size_t i = 0; i < m_memoryDevices.size(); ++i) {
        m_memoryDevices[i].ReadConfig(section + kLocationSuffixes[i], ini);
    }
    return 1;
}

void CTargetConfig::WriteConfig(const std::string& section, const CIniFile& ini) const {
    // Sorted once, at the first call, and then shared by all records. The pointers stay valid
    // because the table in Keys() is static too. Reading order and writing order differ:
    // signature_length is the eighth key read but has rank 28.
    static const std::vector<const KeyDef*> writeOrder = [] {
        std::vector<const KeyDef*> order;
        for (const KeyDef& k : Keys()) {
            order.push_back(&k);
        }
        std::sort(order.begin(), order.end(),
                  [](const KeyDef* a, const KeyDef* b) { return a->writeRank < b->writeRank; });
        return order;
    }();
    for (const KeyDef* k : writeOrder) {
        std::visit(
            [&](auto member) {
                const auto& field = this->*member;
                // The method is const, so the field's type carries const as well; with only the
                // reference stripped, no text would match std::string.
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
                    ini.WriteStringIfChanged(section, k->key, field);
                } else if (k->form == KeyForm::Flag) {
                    ini.WriteBoolIfChanged(section, k->key, static_cast<int>(field));
                } else {
                    ini.WriteIntIfChanged(section, k->key, static_cast<int>(field), RadixOf(k->form));
                }
            },
            k->field);
    }
    // Takes the same suffixes and slots as ReadConfig, so each sub-record returns to the section
    // it came from.
    m_scenario.WriteConfig(section + kScenarioSuffix, ini, otp_length);
    for (const LinkSection& link : kLinkSections) {
        m_linkConfigs[static_cast<std::size_t>(link.index)].WriteConfig(section + link.suffix, ini);
    }
    for (std::size_t i = 0; i < m_memoryDevices.size(); ++i) {
        m_memoryDevices[i].WriteConfig(section + kLocationSuffixes[i], ini);
    }
}

CMemoryDevice* CTargetConfig::GetMemoryDevice(int index) {
    if (index >= 0 && index < kMemoryDeviceCount) {
        return &m_memoryDevices[static_cast<std::size_t>(index)];
    }
    // One scratch record per thread, made absent again on every call, so that nothing written into it
    // reaches another caller or the file.
    thread_local CMemoryDevice absent;
    // The reset also clears a record that an earlier bad index on this thread handed out, so such
    // a pointer should not be kept across calls.
    absent = CMemoryDevice::Absent();
    return &absent;
}

const CMemoryDevice* CTargetConfig::GetMemoryDevice(int index) const {
    if (index >= 0 && index < kMemoryDeviceCount) {
        return &m_memoryDevices[static_cast<std::size_t>(index)];
    }
    // One shared record is enough here, since callers get it as const and it is never reset.
    static const CMemoryDevice absent = CMemoryDevice::Absent();
    return &absent;
}

CLinkConfig* CTargetConfig::GetLinkConfig(int index) {
    if (index >= 0 && index < kLinkConfigCount) {
        return &m_linkConfigs[static_cast<std::size_t>(index)];
    }
    thread_local CLinkConfig absent;
    absent = CLinkConfig();
    return &absent;
}

const CLinkConfig* CTargetConfig::GetLinkConfig(int index) const {
    if (index >= 0 && index < kLinkConfigCount) {
        return &m_linkConfigs[static_cast<std::size_t>(index)];
    }
    static const CLinkConfig absent;
    return &absent;
}
