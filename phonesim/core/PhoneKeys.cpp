/*
 * Turns the name and value pairs of a phone's section into a PhoneConfig. ReadPhoneConfig lays
 * down defaults first, each derived from choices already made: the target gives the chip and
 * memory kind, the kind gives the flash part, and the part gives the reservoir. Keys then override
 * these values, and CheckPhoneConfig judges the combined result. The small readers go through
 * KeyReader, return true for a missing key and false with an error text for a bad one, so the
 * conditions chained with || stop at the first mistake. A new default has to be set before its key
 * is read.
 */
#include "phonesim/core/PhoneKeys.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "app_target/source/BuiltinTargets.h"
#include "app_target/source/Crc.h"
#include "app_target/source/MemoryDevice.h"
#include "phonesim/core/LinkCommands.h"
#include "phonesim/core/Personality.h"
#include "phonesim/core/PkiChip.h"
#include "phonesim/core/Signature.h"
#include "phonesim/core/TargetChip.h"
#include "platform/text/Case.h"
#include "platform/text/Hex.h"

namespace phonesim {

using platform::text::EqualsNoCase;

namespace {

constexpr int kDefaultTarget = 14;

std::string_view Trim(std::string_view s) {
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal or 0x-hexadecimal, with an optional K, M or G (powers of 1024).
std::optional<uint64_t> Number(std::string_view text) {
    // Examples: "64K" gives 65536, "0x10" gives 16 and "0x1M" gives 1048576. A lone "K" loses its
    // suffix, leaves no digits and is refused.
    text = Trim(text);
    uint64_t scale = 1;
    if (!text.empty()) {
        switch (std::toupper(static_cast<unsigned char>(text.back()))) {
        case 'K':
            scale = 1ull << 10;
            break;
        case 'M':
            scale = 1ull << 20;
            break;
        case 'G':
            scale = 1ull << 30;
            break;
        default:
            break;
        }
        if (scale != 1) {
            text.remove_suffix(1);
        }
    }
    // A leading zero does not mean octal: "010" is ten. A bare "0x" is too short for the prefix
    // test, stays decimal and fails at the x.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Digits must fill the whole text, so "12ab" and "64 K" are refused. Dividing the limit by the
    // scale finds an overflow before the multiplication: with G, values above 17179869183 do not
    // fit in 64 bits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > UINT64_MAX / scale) {
        return std::nullopt;
    }
    return value * scale;
}

std::vector<std::string_view> Fields(std::string_view text) {
    std::vector<std::string_view> out;
    size_t at = 0;
    // Runs of separators count as one, so "22, 1,,5" gives three fields and an empty field cannot
    // be expressed. The views point into the given text, which must outlive them.
    while (at < text.size()) {
        const size_t end = text.find_first_of(", \t", at);
        const std::string_view field =
            text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
        if (!field.empty()) {
            out.push_back(field);
        }
        at = end == std::string_view::npos ? text.size() : end + 1;
    }
    return out;
}

// Gives the readers one way to look up, convert and refuse keys. It holds a view of the keys and a
// reference to the caller's error string, so both must outlive it. Keys that no reader asks for
// raise no error, which lets a section carry keys meant for others, such as Start.
class KeyReader {
public:
    KeyReader(std::span<const PhoneKey> keys, std::string& error) : keys_(keys), error_(error) {}

    const PhoneKey* Find(std::string_view name) const {
        // Names are compared without regard to case, and the first of several equal keys wins.
        // Keys that may be repeated are walked through All instead.
        const auto it = std::find_if(keys_.begin(), keys_.end(),
                                     [name](const PhoneKey& k) { return EqualsNoCase(k.name, name); });
        return it == keys_.end() ? nullptr : &*it;
    }
    // Leaves `value` as it is when the key is missing.
    template <typename T>
    bool Read(std::string_view name, T& value, uint64_t max = UINT32_MAX) {
        const PhoneKey* k = Find(name);
        if (k == nullptr) {
            return true;
        }
        const auto n = Number(k->value);
        // The limit is checked on the 64-bit number, before the cast to T, which checks nothing
        // itself. The caller must pass a max that T can hold.
        if (!n || *n > max) {
            return Fail(name, "'" + k->value + "' is not a number up to " + std::to_string(max));
        }
        value = static_cast<T>(*n);
        return true;
    }
    bool ReadList(std::string_view name, std::vector<uint32_t>& list) {
        const PhoneKey* k = Find(name);
        if (k == nullptr) {
            return true;
        }
        // The key replaces the list instead of adding to it, so an empty value gives an empty
        // list. After a bad field the list holds the numbers before it.
        list.clear();
        for (std::string_view field : Fields(k->value)) {
            const auto n = Number(field);
            if (!n || *n > UINT32_MAX) {
                return Fail(name, "'" + std::string(field) + "' is not a block number");
            }
            list.push_back(static_cast<uint32_t>(*n));
        }
        return true;
    }
    // The value of the row of `table` whose name the key gives; `value` as it is when the key is missing.
    template <typename Row, std::size_t N>
    bool ReadNamed(std::string_view name, const Row (&table)[N], decltype(Row::value)& value) {
        const PhoneKey* k = Find(name);
        if (k == nullptr) {
            return true;
        }
        const std::string_view given = Trim(k->value);
        const auto it = std::find_if(std::begin(table), std::end(table),
                                     [given](const Row& row) { return EqualsNoCase(row.name, given); });
        if (it == std::end(table)) {
            std::string names;
            // Lists the accepted names with commas and a final "or"; for the memory kinds it reads
            // "nand, nor, pellix, emmc or ram".
            for (std::size_t i = 0; i < N; ++i) {
                names += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(table[i].name);
            }
            return Fail(name, "'" + k->value + "' is not " + names);
        }
        value = it->value;
        return true;
    }
    // Returns false so that a reader can set the error and leave in a single statement.
    bool Fail(std::string_view name, const std::string& why) {
        error_ = std::string(name) + ": " + why;
        return false;
    }
    std::span<const PhoneKey> All() const { return keys_; }

private:
    std::span<const PhoneKey> keys_;
    std::string& error_;
};

// The values a key takes by name, in the order its error lists them.
template <typename T>
struct Named {
    std::string_view name;
    T value;
};
// A memory kind also brings the flash part a phone of that kind has unless Flash names one.
struct NamedKind {
    std::string_view name;
    MemoryKind value;
    std::string_view defaultPart;
};
// An empty part name marks a kind without a flash part, for which ReadPhoneConfig skips the flash
// lookup. Each MemoryKind needs a row here, because that method uses the row it searches for
// without testing that one was found.
constexpr NamedKind kKinds[] = {
    {"nand", MemoryKind::Nand, "ORV_N08A"},
    {"nor", MemoryKind::Nor, "SPANSION_S29WS256N"},
    {"pellix", MemoryKind::Pellix, "ORV_PXL_R01A"},
    {"emmc", MemoryKind::Emmc, ""},
    {"ram", MemoryKind::Ram, ""},
};
constexpr Named<TimingModel> kTimings[] = {
    {"zero", TimingModel::Zero},
    {"usb2", TimingModel::Usb2HighSpeed},
};
constexpr Named<Protection> kProtections[] = {
    {"none", Protection::None},
    {"aes", Protection::Aes},
    {"pki", Protection::Pki},
};
constexpr Named<LinkKind> kLinks[] = {
    {"usb", LinkKind::Usb},
    {"serial", LinkKind::Serial},
};

// What the target's current memory location holds.
MemoryKind KindOfTarget(int targetId) {
    // The target must be a built-in one, as the pointer is used untested; ReadPhoneConfig calls
    // this after ChipForTarget has accepted the number.
    const BuiltinTarget* t = FindBuiltinTarget(targetId);
    const int current = t->memory.cur_memory;
    if (current == MEMORY_DEVICE_NAND) {
        return MemoryKind::Nand;
    }
    if (current == MEMORY_DEVICE_EMMC1 || current == MEMORY_DEVICE_EMMC2) {
        return MemoryKind::Emmc;
    }
    // NAND and eMMC are told by the device number alone. For the others the type of the location
    // decides, and whatever is neither NOR nor Pellix counts as RAM.
    const BuiltinLocation* l = FindBuiltinLocation(targetId, current);
    if (l != nullptr && l->specific_location_type == LOCATION_TYPE_NOR_FLASH) {
        return MemoryKind::Nor;
    }
    if (l != nullptr && l->specific_location_type == LOCATION_TYPE_PELLIX_FLASH) {
        return MemoryKind::Pellix;
    }
    return MemoryKind::Ram;
}

// "Inject", "Inject1", "Inject2"...: a key given as often as needed.
bool IsNumberedKey(std::string_view name, std::string_view stem) {
    // The rest after the stem must be digits or nothing: "Inject" and "Inject12" fit, while
    // "InjectedBadBlocks" does not and is left to its own reader.
    return name.size() >= stem.size() && EqualsNoCase(name.substr(0, stem.size()), stem) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A link command by name or number.
const LinkCommandInfo* CommandOf(std::string_view field) {
    // The name is tried first, then a number up to 255, so "22" and "0x16" mean the same command.
    if (const LinkCommandInfo* command = FindLinkCommand(field)) {
        return command;
    }
    const auto n = Number(field);
    return n && *n <= 0xFF ? FindLinkCommand(static_cast<int>(*n)) : nullptr;
}

// A file named by a key; relative to the folder of the keys.
std::string FileOf(const PhoneKey& k, const std::filesystem::path& folder) {
    const std::filesystem::path p(std::string(Trim(k.value)));
    return (p.is_absolute() ? p : folder / p).string();
}

// The public keys and the provisioning of a PKI chip.
bool ReadPkiKeys(KeyReader& r, const std::filesystem::path& folder, PkiSetup& pki) {
    // Each key is paired with the modulus it fills. A missing key leaves its modulus as it was,
    // and a file that cannot be used is reported under the key's name.
    for (auto [name, modulus] :
         {std::pair{"RootPublicKey", &pki.rootModulus}, std::pair{"ChipsetPublicKey", &pki.chipsetModulus}}) {
        std::string why;
        const PhoneKey* k = r.Find(name);
        if (k != nullptr && !ReadPublicKeyModulus(FileOf(*k, folder), *modulus, why)) {
            return r.Fail(name, why);
        }
    }
    return r.Read("RootKeyFlag", pki.rootKeyFlag) && r.Read("RootKeyInOtp", pki.rootKeyInOtp, 1) &&
           r.Read("Secure", pki.secure, 1) && r.Read("RootHashPreset", pki.rootHashPreset, 1);
}

// Adds one fault for each Inject key, in the order of the keys. For example "22,3,status=0x0F"
// makes the third call of command 22 report status 15.
bool ReadInjections(KeyReader& r, PhoneConfig& config) {
    for (const PhoneKey& k : r.All()) {
        if (!IsNumberedKey(k.name, "Inject")) {
            continue;
        }
        const auto fields = Fields(k.value);
        if (fields.size() != 3) {
            return r.Fail(k.name, "expected <command>,<call>,<result>");
        }
        const LinkCommandInfo* command = CommandOf(fields[0]);
        const auto call = Number(fields[1]);
        // Calls are numbered from 1, as PhoneCore counts them, so call 0 would match nothing and
        // is refused.
        if (command == nullptr || !call || *call == 0 || *call > UINT32_MAX) {
            return r.Fail(k.name, "no command '" + std::string(fields[0]) + "' or no call '" +
                                      std::string(fields[1]) + "'");
        }
        std::optional<uint8_t> status;
        int answered = 0;
        if (fields[2].substr(0, 7) == "status=") {
            const auto s = Number(fields[2].substr(7));
            // Status 0 means success and cannot serve as a fault. It leaves the status empty,
            // which ends in the error below.
            if (s && *s > 0 && *s <= 0xFF) {
                status = static_cast<uint8_t>(*s);
            }
        } else if (const auto result = Number(fields[2]); result && *result <= 999) {
            // Not every result has a status for the command. On a USB link one without is refused
            // below; on a serial link a nonzero one is kept as the answer, with kStatusNotDone as
            // its status.
            status = StatusForResult(command->number, static_cast<int>(*result));
            // A serial phone answers the result itself, also one that no status reaches.
            if (config.link == LinkKind::Serial && *result != 0) {
                answered = static_cast<int>(*result);
                status = status.value_or(kStatusNotDone);
            }
        }
        if (!status) {
            return r.Fail(k.name, "'" + std::string(fields[2]) + "' cannot be reported for " +
                                      std::string(command->name));
        }
        config.faults.push_back({command->number, static_cast<uint32_t>(*call), *status, answered});
    }
    return true;
}

// Hexadecimal digits, two a byte.
std::optional<Bytes> HexBytes(std::string_view text) {
    // An odd count would leave half a byte, and an empty text would change nothing, so both are
    // refused. "0F10" gives the bytes 0x0F and 0x10.
    if (text.empty() || text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int byte = platform::text::HexPairValue(text[i], text[i + 1]);
        if (byte < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(byte));
    }
    return out;
}

bool ReadTampers(KeyReader& r, PhoneConfig& config) {
    constexpr uint64_t kMaxOffset = 1u << 20; // beyond every answer
    constexpr size_t kMaxBytes = 256;
    for (const PhoneKey& k : r.All()) {
        if (!IsNumberedKey(k.name, "TamperBus")) {
            continue;
        }
        const auto fields = Fields(k.value);
        if (fields.size() != 4) {
            return r.Fail(k.name, "expected <command>,<call or all>,<offset>,<hexadecimal bytes>");
        }
        const LinkCommandInfo* command = CommandOf(fields[0]);
        // "all" is stored as call 0, which PhoneCore::Tamper takes as every call. A 0 written in
        // the key is refused below, so that it does not slip in with that meaning.
        const auto call = EqualsNoCase(fields[1], "all") ? std::optional<uint64_t>(0) : Number(fields[1]);
        const auto offset = Number(fields[2]);
        const auto bytes = HexBytes(fields[3]);
        if (command == nullptr || !call || *call > UINT32_MAX ||
            (*call == 0 && !EqualsNoCase(fields[1], "all")) || !offset || *offset > kMaxOffset || !bytes ||
            bytes->size() > kMaxBytes) {
            return r.Fail(k.name, "'" + k.value + "': a command, a call from 1 (or all), an offset up to " +
                                      std::to_string(kMaxOffset) + " and up to " + std::to_string(kMaxBytes) +
                                      " bytes as hexadecimal digits");
        }
        // The offset is not compared with a real answer, whose length is unknown here. At run time
        // a rule beyond the end of an answer is passed over.
        config.tampers.push_back(
            {command->number, static_cast<uint32_t>(*call), static_cast<uint32_t>(*offset), *bytes});
    }
    return true;
}

bool ReadEccCounts(KeyReader& r, LoaderAnswers& a) {
    const PhoneKey* k = r.Find("EccCounts");
    if (k == nullptr) {
        return true;
    }
    const auto fields = Fields(k->value);
    // The field count is tested before the fields are indexed. With one field or three both
    // numbers stay empty, and the same error covers all cases.
    const auto corrections = fields.size() == 2 ? Number(fields[0]) : std::nullopt;
    const auto errors = fields.size() == 2 ? Number(fields[1]) : std::nullopt;
    if (!corrections || !errors || *corrections > UINT32_MAX || *errors > UINT32_MAX) {
        return r.Fail("EccCounts", "'" + k->value + "' is not <corrections>,<errors>");
    }
    a.eccCorrections = static_cast<uint32_t>(*corrections);
    a.eccErrors = static_cast<uint32_t>(*errors);
    return true;
}

} // namespace

bool ReadPhoneConfig(std::span<const PhoneKey> keys, const std::filesystem::path& folder,
                     std::string_view sectionName, const FlashLookup& flash, PhoneConfig& config,
                     std::string& error) {
    // The order below is part of the result, since Read leaves a value alone when its key is
    // missing and whatever was set before then stands as the default.
    KeyReader r(keys, error);
    int target = kDefaultTarget;
    // The default serial number is the low 16 bits of a checksum of the section's name, so a phone
    // keeps its number from run to run without a Serial key.
    uint32_t serial =
        Crc::Of(std::span(reinterpret_cast<const uint8_t*>(sectionName.data()), sectionName.size())) & 0xFFFF;
    if (!r.Read("Target", target, 16) || !r.Read("Serial", serial)) {
        return false;
    }
    const auto chip = ChipForTarget(target, serial);
    if (!chip) {
        return r.Fail("Target", std::to_string(target) + " is not a built-in target");
    }
    // Whatever the caller had put into config is lost here, so a caller's own settings have to be
    // made after this call. On a later failure config is left partly filled.
    config = PhoneConfig{};
    config.chip = *chip;
    if (!r.Read("InternalRamSize", config.chip.internalRamSize) ||
        !r.Read("ExternalRamSize", config.chip.sdramSize) ||
        !r.Read("OtpSecureAddress", config.chip.otpSecureAddress)) {
        return false;
    }

    MemorySetup& m = config.memory;
    // The target's own memory is the default, and the Memory key may put another kind in its
    // place. Everything below follows the final kind.
    m.kind = KindOfTarget(target);
    if (!r.ReadNamed("Memory", kKinds, m.kind)) {
        return false;
    }
    const NamedKind& kind = *std::find_if(std::begin(kKinds), std::end(kKinds),
                                          [&m](const NamedKind& n) { return n.value == m.kind; });
    if (!kind.defaultPart.empty()) {
        const PhoneKey* k = r.Find("Flash");
        const std::string name = k != nullptr ? std::string(Trim(k->value)) : std::string(kind.defaultPart);
        // An empty lookup function is treated like a part that is not found.
        const auto part = flash ? flash(name) : std::nullopt;
        if (!part) {
            return r.Fail("Flash", "no part '" + name + "' in the flash database");
        }
        m.part = *part;
        // Three kinds can get here, since eMMC and RAM have no default part; what is neither NOR
        // nor NAND is therefore Pellix.
        const MemoryType wanted = m.kind == MemoryKind::Nor    ? MemoryType::Nor
                                  : m.kind == MemoryKind::Nand ? MemoryType::Nand
                                                               : MemoryType::Pellix;
        // Flash may name a part of another kind than Memory asks for, and the type recorded in the
        // part itself settles it.
        if (static_cast<MemoryType>(m.part.id.MemType) != wanted) {
            return r.Fail("Flash", "'" + name + "' is not a " + std::string(kind.name) + " part");
        }
    }
    if (m.kind == MemoryKind::Emmc) {
        // These defaults give 128 erase units of 512 KB, well within the limit CheckPhoneConfig
        // sets.
        m.size = 64u << 20;
        m.eraseUnit = 512u << 10;
        // An eMMC names its maker, serial number and revision where a flash gives its ids.
        m.part.id = {static_cast<uint8_t>(MemoryType::Emmc), 0, 0x15, static_cast<uint16_t>(serial >> 16),
                     static_cast<uint16_t>(serial),          1, 0};
    } else if (m.kind == MemoryKind::Ram) {
        m.size = 16u << 20;
    }
    // The base comes from the NOR address of the target, or else from its boot window for the
    // kind. RAM without a window falls back on chip select 0, then on a fixed address. A NOR
    // target without an address is let through here, because FlashBase may still supply one.
    if (m.kind == MemoryKind::Nor) {
        if (const auto base = NorBaseForTarget(target)) {
            m.base = *base;
        }
    } else if (const auto window = BootWindowForTarget(target, m.kind)) {
        m.base = *window;
    } else if (m.kind == MemoryKind::Ram) {
        const BuiltinLocation* cs0 = FindBuiltinLocation(target, MEMORY_DEVICE_EXTBUS_CS0);
        m.base = cs0 != nullptr && cs0->base_address != kLocationAbsent ? cs0->base_address : 0x80000000u;
    }
    if (m.kind == MemoryKind::Nand || m.kind == MemoryKind::Pellix) {
        // One block in fifty is set aside, but at least 4: a part of 2048 blocks gets 40, and one
        // of 100 blocks gets 4 instead of 2.
        m.reservoirBlocks = std::max<uint32_t>(4, m.part.nbBlock / 50u);
    }
    if (!r.Read("FlashBase", m.base) || !r.Read("Size", m.size, 1ull << 32) ||
        !r.Read("EraseUnit", m.eraseUnit) || !r.ReadList("BadBlocks", m.factoryBadBlocks) ||
        !r.ReadList("InjectedBadBlocks", m.injectedBadBlocks) || !r.Read("Reservoir", m.reservoirBlocks)) {
        return false;
    }
    // The test asks whether the key was given, not whether the base is zero, so FlashBase=0 is
    // accepted as an address.
    if (m.kind == MemoryKind::Nor && r.Find("FlashBase") == nullptr && !NorBaseForTarget(target)) {
        return r.Fail("FlashBase",
                      "target " + std::to_string(target) + " has no NOR chip select; give the address");
    }

    LoaderAnswers& a = config.loader;
    if (!r.Read("LoaderTransferSize", a.transferSize) || !r.Read("TransferRawSize", a.transferRawSize) ||
        !r.Read("ReadBufferSize", a.readBufferSize) || !r.Read("RxBufferType", a.rxBufferType) ||
        !r.Read("RxBufferSize", a.rxBufferSize) || !r.Read("RamConfig", a.ramConfig) ||
        !ReadEccCounts(r, a)) {
        return false;
    }
    if (const PhoneKey* k = r.Find("LoaderVersion")) {
        a.version = k->value;
    }

    if (!r.ReadNamed("Timing", kTimings, config.timing) ||
        !r.ReadNamed("Protection", kProtections, config.protection)) {
        return false;
    }
    // Protection has to match what the target supports; this is tested with the target at hand, as
    // CheckPhoneConfig sees the finished configuration but not the target's table entry.
    const BuiltinTarget::Signature& sig = FindBuiltinTarget(target)->signature;
    if ((config.protection == Protection::Aes && sig.aes_supported == 0) ||
        (config.protection == Protection::Pki && sig.pki_supported == 0)) {
        return r.Fail("Protection", "target " + std::to_string(target) + " does not support it");
    }
    // The path alone is stored. CheckPhoneConfig reads the file, and does so when AES protection
    // is chosen, so a key file given with another protection is not looked at.
    if (const PhoneKey* k = r.Find("AesKeyFile")) {
        config.aesKeyFile = FileOf(*k, folder);
    }
    // Link must be read before the injections, because ReadInjections accepts more results on a
    // serial link than on USB.
    if (!r.ReadNamed("Link", kLinks, config.link) || !r.Read("ChallengeKind", config.challengeKind, 3) ||
        !ReadPkiKeys(r, folder, config.pki) || !r.Read("UnplugAtCommand", config.unplugAtCommand) ||
        !ReadInjections(r, config) || !ReadTampers(r, config)) {
        return false;
    }
    return CheckPhoneConfig(config, error);
}

// Tests values against each other once all defaults and keys are in. It needs no keys, so its
// messages name the keys that can set the values at fault.
bool CheckPhoneConfig(const PhoneConfig& c, std::string& error) {
    auto fail = [&error](const std::string& why) {
        error = why;
        return false;
    };
    const MemorySetup& m = c.memory;
    if (c.chip.internalRamSize == 0 || c.chip.internalRamSize > (64u << 20) ||
        c.chip.sdramSize > (1u << 30)) {
        return fail("InternalRamSize: from 1 byte to 64M; ExternalRamSize: up to 1G");
    }
    switch (m.kind) {
    case MemoryKind::Nand:
    case MemoryKind::Pellix: {
        const FlashPart& p = m.part;
        // The page size test stands first on purpose: it rules out a zero page size before the
        // remainder is taken.
        if ((p.pageSize != 512 && p.pageSize != 2048 && p.pageSize != 4096) ||
            p.blockSizeBytes % p.pageSize != 0 || p.blockSizeBytes == 0 || p.nbBlock < 16) {
            return fail("Flash: '" + p.name + "' has no usable page and block geometry");
        }
        // At least two blocks must remain outside the reservoir: with 1024 blocks, 1022 pass and
        // 1023 are refused.
        if (m.reservoirBlocks + 1 >= p.nbBlock) {
            return fail("Reservoir: " + std::to_string(m.reservoirBlocks) + " blocks leave no user area");
        }
        // Factory and injected bad blocks obey the same limit: numbers start at 0, so on a part of
        // 1024 blocks the last valid one is 1023.
        for (const auto* list : {&m.factoryBadBlocks, &m.injectedBadBlocks}) {
            for (uint32_t b : *list) {
                if (b >= p.nbBlock) {
                    return fail("BadBlocks: block " + std::to_string(b) + " beyond the " +
                                std::to_string(p.nbBlock) + " blocks of the flash");
                }
            }
        }
        break;
    }
    case MemoryKind::Nor:
        if (m.part.nbBlock == 0 || m.part.blockKWords == 0 || m.part.dataWidth == 0) {
            return fail("Flash: '" + m.part.name + "' has no blocks");
        }
        break;
    case MemoryKind::Emmc:
        // A zero erase unit is caught before it is used as a divisor. A size of 0 needs its own
        // test, since it divides evenly by any unit.
        if (m.eraseUnit == 0 || m.eraseUnit % 1024 != 0 || m.size == 0 || m.size % m.eraseUnit != 0 ||
            m.size / m.eraseUnit > 0xFFFF) {
            return fail(
                "Size, EraseUnit: the card must hold whole erase units of whole KB, at most 65535 of them");
        }
        break;
    case MemoryKind::Ram:
        if (m.size == 0) {
            return fail("Size: the RAM needs a size");
        }
        break;
    }
    if (c.loader.transferSize == 0 || c.loader.readBufferSize == 0) {
        return fail("LoaderTransferSize, ReadBufferSize: must not be 0");
    }
    if (c.protection == Protection::Aes) {
        // The key is read to prove that the file can be used; the result is not kept here.
        if (!ReadAesKeyFile(c.aesKeyFile)) {
            return fail("AesKeyFile: no key of 32 hexadecimal digits in '" + c.aesKeyFile + "'");
        }
        // In the mode other than CCM the encrypted signature must fill whole 16-byte AES blocks
        // and have room for the signature: 48 bytes returned can carry 40, but not 60. The
        // separate test for 0 is needed because 0 also counts as a multiple of 16.
        const bool ccm = c.chip.aesMode == 1;
        if ((ccm && c.chip.signatureReturn != 77) || (!ccm && c.chip.signatureReturn % 16 != 0) ||
            c.chip.signatureLength > (ccm ? 48u : c.chip.signatureReturn) || c.chip.signatureReturn == 0) {
            return fail("Protection: this chip cannot send its signature encrypted");
        }
    }
    if (c.protection == Protection::Aes && c.chip.addressedOtp) {
        return fail("Protection: this chip family has no AES protection");
    }
    return CheckPkiSetup(c, error);
}

} // namespace phonesim
