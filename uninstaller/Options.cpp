/*
 * Reduces the Windows version to a single code and reads the command-line options, one of which
 * depends on that code. QueryOsFacts gathers raw facts from the machine and GetOsCode maps them,
 * so the mapping also works on facts alone. MatchOsWord tests a version word against a code and
 * reports where the word ends, which lets a caller go on reading behind it. ctx.os_code must be
 * set before ParseOptions runs.
 */
#include "uninstaller/Options.h"

#include "platform/winsim/WinApi.h"
#include "platform/winsim/WinText.h"

#include <algorithm>
#include <array>

using namespace winsim;

namespace {

// Both ends of the range are included. Words are matched as prefixes, so a longer one has to stand
// before a word it begins with: were "win98" first, "win98se" would be taken for it.
struct OsWord {
    const char* word;
    int first;
    int last;
};

// In comparison order: the first word that matches decides.
constexpr std::array<OsWord, 11> kOsWords = {{
    {"win98vers", kOsWin98, kOsWin98Se},
    {"win98se", kOsWin98Se, kOsWin98Se},
    {"win98", kOsWin98, kOsWin98},
    {"winme", kOsWinMe, kOsWinMe},
    {"winver4", kOsWin98, kOsWinMe},
    {"win2k", kOsWin2000, kOsWin2000},
    {"winxp", kOsWinXp, kOsWinXp},
    {"winserv2003", kOsServer2003, kOsServer2003},
    {"winver5", kOsWin2000, kOsWin7Last},
    {"winvista", kOsVista, kOsVistaLast},
    {"win7", kOsWin7, kOsWin7Last},
}};

struct Option {
    const char* name;
    int UninstallContext::*flag; // nullptr for -ensure_
};

// Names are matched as prefixes and the first hit wins. None of these begins another, so their
// order is free; a new option that extends an existing name must come before it.
constexpr std::array<Option, 13> kOptions = {{
    {"-quiet", &UninstallContext::quiet},
    {"-leave_source", &UninstallContext::leave_source},
    {"-msi_mode", &UninstallContext::msi_mode},
    {"-show_error", &UninstallContext::show_error},
    {"-prefix_only", &UninstallContext::prefix_only},
    {"-force_rebootprompt", &UninstallContext::force_rebootprompt},
    {"-force_rebooting", &UninstallContext::force_rebooting},
    {"-ignore_before_reboot_cmd", &UninstallContext::ignore_before_reboot_cmd},
    {"-ignore_all_error", &UninstallContext::ignore_all_error},
    {"-before_rebooting", &UninstallContext::before_rebooting},
    {"-skip_inf_validation", &UninstallContext::skip_inf_validation},
    {"-ensure_", nullptr},
    {"-leaveserviceregistrykey", &UninstallContext::leaveserviceregistrykey},
}};

// 5.2, 6.0 and 6.1 by native architecture: x86, x64, IA-64 from `base` on.
int ByArchitecture(int base, WORD architecture) {
    // The codes of a release are consecutive: base 12 with AMD64 gives 13. An architecture outside
    // the three gives kOsUnknown, not the base.
    switch (architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
        return base;
    case PROCESSOR_ARCHITECTURE_AMD64:
        return base + 1;
    case PROCESSOR_ARCHITECTURE_IA64:
        return base + 2;
    default:
        return kOsUnknown;
    }
}

} // namespace

int GetOsCode(const OsFacts& f) {
    if (!f.queried) {
        return kOsUnknown;
    }
    if (f.platform == VER_PLATFORM_WIN32_NT) {
        if (f.major <= 4) {
            return kOsNt4OrOlder;
        }
        if (f.major == 5) {
            switch (f.minor) {
            case 0:
                return kOsWin2000;
            case 1:
                return kOsWinXp;
            case 2:
                return ByArchitecture(kOsServer2003, f.architecture);
            default:
                return kOsUnknown;
            }
        }
        if (f.major == 6) {
            switch (f.minor) {
            case 0:
                return ByArchitecture(kOsVista, f.architecture);
            case 1:
                return ByArchitecture(kOsWin7, f.architecture);
            default:
                return kOsUnknown;
            }
        }
        return kOsNewer;
    }
    if (f.platform == VER_PLATFORM_WIN32_WINDOWS && f.major == 4) {
        // Windows 9x puts a blank before its release letter, as in " C", so the letter is at index
        // 1. A shorter string counts as having none.
        const char second = f.service_pack.size() >= 2 ? f.service_pack[1] : '\0';
        switch (f.minor) {
        case 0:
            return second == 'C' || second == 'B' ? kOsWin95Osr2 : kOsWin95;
        case 10:
            if (second == 'A') {
                return kOsWin98Se;
            }
            // On 9x the high word of the build number repeats the version, so only the low word is
            // compared: 0x040A07CE gives 1998 and therefore kOsWin98.
            return (f.build & 0xFFFFu) == 3000 ? kOsWinMe : kOsWin98;
        case 90:
            return kOsWinMe;
        default:
            return kOsUnknown;
        }
    }
    return kOsUnknown;
}

OsFacts QueryOsFacts(IMachine& machine) {
    OsFacts facts;
    OSVERSIONINFO info;
    if (machine.GetVersionEx(&info) == FALSE) {
        return facts;
    }
    facts.queried = true;
    facts.platform = info.dwPlatformId;
    facts.major = info.dwMajorVersion;
    facts.minor = info.dwMinorVersion;
    facts.build = info.dwBuildNumber;
    facts.service_pack = info.szCSDVersion;
    std::string system;
    const UINT n = machine.GetSystemDirectory(&system, MAX_PATH);
    // Failure here or below ends the query early, but the version facts stay usable and
    // `architecture` keeps its initial value.
    if (n == 0 || n >= MAX_PATH) {
        return facts;
    }
    const HMODULE kernel = machine.LoadLibrary(system + "\\kernel32.dll");
    if (kernel == 0) {
        return facts;
    }
    // Windows before XP lacks this function, so the export is looked up first. Unlike
    // GetSystemInfo, it tells a 32-bit process the real architecture of a 64-bit Windows.
    if (machine.GetProcAddress(kernel, "GetNativeSystemInfo")) {
        SYSTEM_INFO si;
        machine.GetNativeSystemInfo(&si);
        facts.architecture = si.wProcessorArchitecture;
    }
    machine.FreeLibrary(kernel);
    return facts;
}

int GetOsCode(IMachine& machine) {
    return GetOsCode(QueryOsFacts(machine));
}

std::string_view MatchOsWord(std::string_view text, int osCode, bool* match) {
    for (const OsWord& w : kOsWords) {
        const std::string_view word = w.word;
        // The first prefix hit is final even when the code is out of range: "win98se" on code 3
        // gives false and does not go on to "win98".
        if (StartsWithNoCase(text, word)) {
            *match = osCode >= w.first && osCode <= w.last;
            return text.substr(word.size());
        }
    }
    *match = false;
    return text;
}

int ParseOptions(std::string_view text, UninstallContext& ctx) {
    std::size_t pos = 0;
    while (true) {
        // Text between options is skipped up to the next '-'. Flags set before an error stay set.
        const std::size_t dash = text.find('-', pos);
        if (dash == std::string_view::npos) {
            break;
        }
        const std::string_view at = text.substr(dash);
        const Option* found = nullptr;
        for (const Option& o : kOptions) {
            if (StartsWithNoCase(at, o.name)) {
                found = &o;
                break;
            }
        }
        if (found == nullptr) {
            return 8;
        }
        if (found->flag == nullptr) {
            // -ensure_ must name a Windows version word that matches the running system.
            if (!StartsWithNoCase(at, "-ensure_win")) {
                return 10;
            }
            bool match = false;
            const std::string_view word = at.substr(8);
            const std::string_view behind = MatchOsWord(word, ctx.os_code, &match);
            if (!match) {
                return 10;
            }
            // Goes on behind the version word. For "-ensure_winxp" at position 0, "-ensure_" takes
            // 8 characters, `word` has 5 and `behind` none, so pos becomes 13.
            pos = dash + 8 + (word.size() - behind.size());
            continue;
        }
        ctx.*(found->flag) = 1;
        pos = dash + std::string_view(found->name).size();
    }
    // show_error counts only together with quiet. Testing this after the loop makes the order of
    // the two options irrelevant.
    if (ctx.show_error != 0 && ctx.quiet == 0) {
        ctx.show_error = 0;
    }
    return 0;
}
