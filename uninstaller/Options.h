#pragma once

#include "platform/winsim/WinTypes.h"
#include "uninstaller/Context.h"

#include <string>
#include <string_view>

namespace winsim {
class IMachine;
}

// What the version query of the running Windows gave, as GetOsCode reduces it.
struct OsFacts {
    bool queried = false; // GetVersionEx succeeded
    winsim::DWORD platform = 0;
    winsim::DWORD major = 0;
    winsim::DWORD minor = 0;
    winsim::DWORD build = 0;
    std::string service_pack;
    winsim::WORD architecture = winsim::PROCESSOR_ARCHITECTURE_UNKNOWN; // native; 0xFFFF when unknown
};

// The OS code of the facts (kOsUnknown ... kOsNewer, Context.h).
int GetOsCode(const OsFacts& facts);
// The facts of the machine: GetVersionEx, and GetNativeSystemInfo from kernel32.dll of the system folder.
OsFacts QueryOsFacts(winsim::IMachine& machine);
int GetOsCode(winsim::IMachine& machine);

// Compares the start of `text` with the Windows version words ("win98vers", "win98se", ... "win7") in
// their order. The text behind the first word that matches, with `match` telling whether `osCode` is one
// of the word's systems; `text` itself and no match when none does.
std::string_view MatchOsWord(std::string_view text, int osCode, bool* match);

// Sets the context's flags from the options in `text`: 0, 8 for an unknown option word (flags set
// before it stay set), 10 when -ensure_ names another system.
int ParseOptions(std::string_view text, UninstallContext& ctx);
