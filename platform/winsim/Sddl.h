#pragma once

#include "platform/winsim/WinTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Key DACLs in the SDDL form the registry files keep them in: "D:NO_ACCESS_CONTROL" (no DACL: open to
// everyone), "D:" (empty: open to nobody), or "D:" and ACEs "(A;;KA;;;BA)" / "(D;;KW;;;IU)" (allow or
// deny, rights as KA KR KW KX GA GR GW RC SD WD WO or 0x hex, trustee as BA BU IU WD AU SY or S-1-...).
// Inheritance flags and object GUIDs are read and ignored.
namespace winsim {

inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidInteractive = "S-1-5-4";

struct Ace {
    bool allow = true;
    DWORD mask = 0;
    std::string sid; // literal "S-1-..."
};

struct Dacl {
    bool present = false; // false: no DACL at all
    std::vector<Ace> aces;
};

std::optional<Dacl> ParseSddlDacl(std::string_view sddl);
// The access rights `sids` are granted: ACEs in order, a deny taking away what no earlier allow gave.
DWORD GrantedAccess(const Dacl& dacl, const std::vector<std::string>& sids);

} // namespace winsim
