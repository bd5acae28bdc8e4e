/*
 * Parses the SDDL text of a key's DACL into a list of ACEs and works out which rights a set of
 * SIDs gets from it. ParseSddlDacl splits each ACE into fields and leaves rights and trustee to
 * ParseRights and ParseTrustee; one bad part rejects the whole text. GrantedAccess then goes
 * through the ACEs in their written order, which decides the outcome.
 */
#include "platform/winsim/Sddl.h"

#include "platform/text/Hex.h"
#include "platform/winsim/WinText.h"

#include <array>
#include <utility>

namespace winsim {

namespace {

// "WD" is in both tables: WRITE_DAC as a right, S-1-1-0 as a trustee, so the two must stay apart.
// The array size has to match the entries, or a null alias would be left for the comparison to
// read.
constexpr std::array<std::pair<const char*, DWORD>, 11> kRights = {{
    {"KA", KEY_ALL_ACCESS},
    {"KR", KEY_READ},
    {"KW", KEY_WRITE},
    {"KX", KEY_READ},
    {"GA", KEY_ALL_ACCESS},
    {"GR", KEY_READ},
    {"GW", KEY_WRITE},
    {"RC", READ_CONTROL},
    {"SD", DELETE},
    {"WD", WRITE_DAC},
    {"WO", WRITE_OWNER},
}};

constexpr std::array<std::pair<const char*, const char*>, 6> kTrustees = {{
    {"BA", "S-1-5-32-544"},
    {"BU", "S-1-5-32-545"},
    {"IU", "S-1-5-4"},
    {"WD", "S-1-1-0"},
    {"AU", "S-1-5-11"},
    {"SY", "S-1-5-18"},
}};

// Takes either 0x with 1 to 8 digits or two-letter aliases run together, whose bits are combined:
// "RCSD" is READ_CONTROL | DELETE. Empty text is valid and gives a mask of 0. Aliases must be in
// upper case.
std::optional<DWORD> ParseRights(std::string_view text) {
    if (StartsWithNoCase(text, "0x")) {
        if (text.size() < 3 || text.size() > 10) {
            return std::nullopt;
        }
        DWORD mask = 0;
        for (char c : text.substr(2)) {
            const int d = platform::text::HexDigitValue(c);
            if (d < 0) {
                return std::nullopt;
            }
            mask = mask * 16 + static_cast<DWORD>(d);
        }
        return mask;
    }
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    DWORD mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bool known = false;
        for (const auto& [alias, bits] : kRights) {
            if (text.substr(i, 2) == alias) {
                mask |= bits;
                known = true;
            }
        }
        if (!known) {
            return std::nullopt;
        }
    }
    return mask;
}

// A literal SID is checked only for its prefix and for digits and dashes after it, not for its
// structure.
std::optional<std::string> ParseTrustee(std::string_view text) {
    for (const auto& [alias, sid] : kTrustees) {
        if (text == alias) {
            return std::string(sid);
        }
    }
    if (text.size() > 4 && StartsWithNoCase(text, "S-1-")) {
        for (char c : text.substr(4)) {
            if (!(c == '-' || (c >= '0' && c <= '9'))) {
                return std::nullopt;
            }
        }
        return ToUpper(text);
    }
    return std::nullopt;
}

} // namespace

std::optional<Dacl> ParseSddlDacl(std::string_view sddl) {
    Dacl dacl;
    if (sddl.substr(0, 2) != "D:") {
        return std::nullopt;
    }
    std::string_view rest = sddl.substr(2);
    if (rest == "NO_ACCESS_CONTROL") {
        // `present` is still false here, which GrantedAccess takes as every right for everyone.
        return dacl;
    }
    dacl.present = true;
    // DACL flags (P, AI, AR) before the first ACE.
    while (!rest.empty() && rest.front() != '(') {
        if (rest.front() != 'P' && rest.front() != 'A' && rest.front() != 'I' && rest.front() != 'R') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
    }
    while (!rest.empty()) {
        const std::size_t close = rest.find(')');
        if (rest.front() != '(' || close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view body = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        while (true) {
            const std::size_t semi = body.find(';', pos);
            // Empty fields are kept, so positions stay fixed: "A;;KA;;;BA" gives six, with the
            // rights at 2 and the trustee at 5.
            fields.push_back(
                body.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
            if (semi == std::string_view::npos) {
                break;
            }
            pos = semi + 1;
        }
        if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D")) {
            return std::nullopt;
        }
        const std::optional<DWORD> mask = ParseRights(fields[2]);
        const std::optional<std::string> sid = ParseTrustee(fields[5]);
        if (!mask || !sid) {
            return std::nullopt;
        }
        dacl.aces.push_back({fields[0] == "A", *mask, *sid});
    }
    return dacl;
}

// For each bit, the first ACE that applies to one of the SIDs and names it decides. Deny 0x2 and
// then allow 0x3 grants 0x1; in the other order the allow comes first and 0x3 is granted.
DWORD GrantedAccess(const Dacl& dacl, const std::vector<std::string>& sids) {
    if (!dacl.present) {
        return 0xFFFFFFFFu;
    }
    DWORD granted = 0;
    DWORD denied = 0;
    for (const Ace& ace : dacl.aces) {
        bool holds = false;
        for (const std::string& s : sids) {
            holds = holds || EqualsNoCase(s, ace.sid);
        }
        if (!holds) {
            continue;
        }
        if (ace.allow) {
            granted |= ace.mask & ~denied;
        } else {
            denied |= ace.mask & ~granted;
        }
    }
    return granted;
}

} // namespace winsim
