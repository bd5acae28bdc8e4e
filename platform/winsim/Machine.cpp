/*
 * Plays the system side of a Windows machine from files under one root folder: queries load
 * machine.ini, turn its text into Win32-style results and fall back to built-in defaults where a
 * value is missing. Changes to that file go through a load, edit and save sequence that must run
 * inside one FileLock, so that programs sharing the folder don't lose each other's edits. Handles
 * exist only in this object's maps, except that a named mutex is also a flock other processes can
 * see. MapPath turns a Windows path into a host path and refuses one that leaves the disks'
 * folder. Failures are reported through return values and, in many calls, m_lastError.
 */
#include "platform/winsim/Machine.h"
#include "platform/winsim/Sddl.h"

#include "platform/file/AtomicFile.h"
#include "platform/tracefile/TraceFile.h"
#include "platform/winsim/WinText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace winsim {

namespace {

// The fallback covers only a missing or empty value. Other text is a plain no unless it is one of
// the three words, so "on" gives false even where the fallback is true.
bool IsYes(const std::optional<std::string>& v, bool fallback) {
    if (!v || v->empty()) {
        return fallback;
    }
    return EqualsNoCase(*v, "1") || EqualsNoCase(*v, "yes") || EqualsNoCase(*v, "true");
}

// Base 0 lets the file use decimal or hex, so "0x10" is 16, and a leading zero means octal, so
// "010" is 8. Parsing stops at the first character that doesn't fit: "6.1" gives 6. Text with no
// number at its start throws and yields the fallback.
DWORD Number(const std::optional<std::string>& v, DWORD fallback) {
    if (!v || v->empty()) {
        return fallback;
    }
    try {
        return static_cast<DWORD>(std::stoul(*v, nullptr, 0));
    } catch (...) {
        return fallback;
    }
}

// Returns a descriptor, or -1 when the file can't be opened; a failed folder creation shows up the
// same way. O_CLOEXEC keeps a program started by this process from inheriting the descriptor and
// holding the lock on.
int OpenLockFile(const std::filesystem::path& root, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_directories(root / ".lock", ec);
    return ::open((root / ".lock" / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// A mutex name as a file name: characters a file name cannot hold become '_'.
std::string MutexFileName(std::string_view name) {
    std::string out;
    for (char c : name) {
        // "Global\Setup" becomes "Global_Setup"; a slash left in place would point into a
        // subfolder of .lock.
        out.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
    }
    return out;
}

// A missing path answers false, so a log not yet created passes. Links are followed, so a link to
// a regular file counts as a file.
bool IsOtherThanAFile(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    return std::filesystem::exists(st) && !std::filesystem::is_regular_file(st);
}

void AppendEvent(const std::filesystem::path& root, std::string_view text) {
    // Opening a FIFO to append would wait for a reader: anything but a file keeps no events.
    const std::filesystem::path events = root / "events.log";
    if (!IsOtherThanAFile(events)) {
        platform::tracefile::AppendLine(events, EscapeLine(text) + "\n");
    }
}

} // namespace

// A dot name, so that no mutex name (a GUID, a program's name) meets it.
Machine::FileLock::FileLock(const std::filesystem::path& root) : m_fd(OpenLockFile(root, ".files")) {
    // A signal can interrupt the blocking wait, and only that case is tried again.
    while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Closing the descriptor also releases the flock, so no separate unlock is needed.
Machine::FileLock::~FileLock() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

Machine::Machine(std::filesystem::path root) : m_root(std::move(root)) {}

// Mutex names still held become free for other programs here, because closing their descriptors
// drops the locks.
Machine::~Machine() {
    for (auto& [handle, fd] : m_mutexes) {
        ::close(fd);
    }
}

bool Machine::Exists(const std::filesystem::path& root) {
    std::error_code ec;
    return std::filesystem::is_regular_file(root / "machine.ini", ec);
}

// `why` must not be null. Files are read directly rather than through LoadIniFile, so an ini
// refusal goes to the caller instead of the event log. machine.ini has to exist, while the other
// two ini files may be missing.
bool Machine::Usable(std::string* why) const {
    if (IsOtherThanAFile(m_root / "events.log")) {
        *why = (m_root / "events.log").string() + " is not a regular file";
        return false;
    }
    std::string text;
    if (!ReadHostFile(m_root / "machine.ini", kIniFileLimit, IfMissing::Refuse, text, why)) {
        return false;
    }
    for (const char* name : {"devices.ini", "netcfg.ini"}) {
        if (!ReadHostFile(m_root / name, kIniFileLimit, IfMissing::Empty, text, why)) {
            return false;
        }
    }
    return LoadHiveTree(HKEY_LOCAL_MACHINE, why) != nullptr && LoadHiveTree(HKEY_USERS, why) != nullptr;
}

// Since files are read again on each call, one bad file would otherwise add the same event over
// and over. The map remembers the last reason per file: a repeat is silent, a different reason is
// logged, and a successful read clears the entry so that a later refusal is reported again.
void Machine::NoteRefusal(const std::filesystem::path& file, const std::string& why) const {
    const std::string key = file.string();
    auto it = m_refusals.find(key);
    if (why.empty()) {
        if (it != m_refusals.end()) {
            m_refusals.erase(it);
        }
        return;
    }
    if (it != m_refusals.end() && it->second == why) {
        return;
    }
    m_refusals[key] = why;
    AppendEvent(m_root, "refused " + why);
}

std::optional<IniText> Machine::LoadIniFile(const std::string& name) const {
    std::string text;
    std::string why;
    const bool read = ReadHostFile(m_root / name, kIniFileLimit, IfMissing::Empty, text, &why);
    NoteRefusal(m_root / name, read ? std::string() : why);
    return read ? std::optional<IniText>(IniText::Parse(text)) : std::nullopt;
}

// Don't save what this returns: a refused file looks empty here, and writing it back would wipe
// the contents. Code that changes a file starts from LoadIniFile, where a refusal can be told
// apart.
IniText Machine::LoadIni(const std::string& name) const {
    return LoadIniFile(name).value_or(IniText{});
}

// Takes no lock itself. The caller holds a FileLock from before the load until after this call, as
// TakeOperatorAnswer and ExitWindowsEx do.
bool Machine::SaveIni(const std::string& name, const IniText& ini) {
    return platform::file::ReplaceFile(m_root / name, ini.Write());
}

std::optional<IniText> Machine::LoadNetCfg() const {
    return LoadIniFile("netcfg.ini");
}

bool Machine::SaveNetCfg(const IniText& ini) {
    return SaveIni("netcfg.ini", ini);
}

void Machine::Event(std::string_view text) {
    AppendEvent(m_root, text);
}

// Tests that the value is present, not that it has text: an empty list still counts as given.
bool Machine::HasOperatorAnswers() const {
    return LoadIni("machine.ini").Value("operator", "Answers").has_value();
}

std::optional<std::string> Machine::TakeOperatorAnswer() {
    // Taken before the load, so two programs can't both read and return the same first answer.
    FileLock lock(m_root);
    std::optional<IniText> loaded = LoadIniFile("machine.ini");
    if (!loaded) {
        return std::nullopt;
    }
    IniText& ini = *loaded;
    const std::optional<std::string> answers = ini.Value("operator", "Answers");
    if (!answers) {
        return std::nullopt;
    }
    std::string_view rest = TrimBlanks(*answers);
    if (rest.empty()) {
        return std::nullopt;
    }
    // With "yes, no" the separator is at index 3: `first` is "yes", the rest starts as " no", and
    // the loop below trims it to "no" for the next call. With a single answer nothing is found and
    // the rest becomes empty.
    const std::size_t blank = rest.find_first_of(" \t,");
    std::string first(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ' || rest.front() == '\t')) {
        rest.remove_prefix(1);
    }
    // `rest` views the separate copy in `answers`, not the text inside `ini`, so changing `ini`
    // can't leave it dangling.
    ini.Set("operator", "Answers", rest);
    SaveIni("machine.ini", ini);
    return first;
}

std::string Machine::WindowsDirectory() const {
    std::optional<std::string> dir = LoadIni("machine.ini").Value("os", "WindowsDir");
    return dir && !dir->empty() ? *dir : std::string("C:\\Windows");
}

bool Machine::IsAdministrator() const {
    return IsYes(LoadIni("machine.ini").Value("account", "Administrator"), true);
}

bool Machine::IsNtFamily() const {
    return Number(LoadIni("machine.ini").Value("os", "Platform"), VER_PLATFORM_WIN32_NT) ==
           VER_PLATFORM_WIN32_NT;
}

// The fixed entries are the well-known groups Everyone, Interactive, Authenticated Users and
// Users. The account's own SID follows, and the administrators group joins only under the same
// setting and default that IsAdministrator uses.
std::vector<std::string> Machine::TokenSids() const {
    const IniText ini = LoadIni("machine.ini");
    std::vector<std::string> sids = {"S-1-1-0", "S-1-5-4", "S-1-5-11", "S-1-5-32-545"};
    const std::optional<std::string> user = ini.Value("account", "Sid");
    sids.push_back(user && !user->empty() ? *user : std::string("S-1-5-21-1000-1000-1000-1001"));
    if (IsYes(ini.Value("account", "Administrator"), true)) {
        sids.emplace_back(kSidAdministrators);
    }
    return sids;
}

// ---- paths -------------------------------------------------------------------------------------------

DWORD Machine::MapPath(std::string_view winPath, std::filesystem::path* host, WinPath* canonical) const {
    WinPath p;
    const DWORD parsed = ParseWinPath(winPath, &p);
    if (parsed != ERROR_SUCCESS) {
        return parsed;
    }
    // Filled as soon as the text parses, so the caller has the canonical form even if the mapping
    // below fails, for instance on a missing drive.
    if (canonical != nullptr) {
        *canonical = p;
    }
    return MapPath(p, host);
}

// Walks the path one part at a time from the drive folder, replacing each part with the name found
// on disk. Parts that don't exist are kept as spelled, so a file yet to be created still maps:
// C:\WINDOWS\new.inf leads to fs/C/Windows/new.inf if only the folder exists.
DWORD Machine::MapPath(const WinPath& path, std::filesystem::path* host) const {
    std::error_code ec;
    // Resolved here because the check at the end compares resolved paths; a root that is itself
    // reached through a link would otherwise never match.
    const std::filesystem::path fs = std::filesystem::weakly_canonical(m_root / "fs", ec);
    const std::filesystem::path drive = m_root / "fs" / std::string(1, path.drive);
    if (!std::filesystem::is_directory(drive, ec)) {
        return ERROR_PATH_NOT_FOUND;
    }
    std::filesystem::path found = drive;
    for (const std::string& part : path.parts) {
        std::filesystem::path next = found / part;
        // An exact match wins and spares the folder scan. symlink_status looks at the link itself,
        // so a dangling link still counts as an existing name.
        if (!std::filesystem::exists(std::filesystem::symlink_status(next, ec)) &&
            std::filesystem::is_directory(found, ec)) {
            // Windows finds names without regard to case.
            for (auto it = std::filesystem::directory_iterator(found, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                // Names are also found by their 8.3 form ("PROGRA~1").
                const std::string name = it->path().filename().string();
                // The short form is worked out only when the wanted part contains '~', which
                // avoids computing it for each entry in ordinary lookups.
                if (EqualsNoCase(name, part) ||
                    (part.find('~') != std::string::npos && EqualsNoCase(ShortNameIn(found, name), part))) {
                    next = it->path();
                    break;
                }
            }
        }
        found = next;
    }
    // Links are resolved only for the containment check. The caller receives the unresolved path,
    // so an operation on a link can act on the link rather than its target.
    const std::filesystem::path real = std::filesystem::weakly_canonical(found, ec);
    if (ec) {
        return ERROR_INVALID_NAME;
    }
    const std::string realText = real.string();
    const std::string fsText = fs.string();
    // The added slash matters: without it a sibling folder such as "fs2" would pass as being
    // inside "fs".
    if (realText != fsText && realText.rfind(fsText + "/", 0) != 0) {
        return ERROR_INVALID_NAME;
    }
    *host = found;
    return ERROR_SUCCESS;
}

// ---- system ------------------------------------------------------------------------------------------

BOOL Machine::GetVersionEx(OSVERSIONINFO* info) {
    const IniText ini = LoadIni("machine.ini");
    if (IsYes(ini.Value("os", "QueryFails"), false)) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // With nothing configured the machine reports NT 6.1 build 7601, which is Windows 7 with
    // Service Pack 1.
    info->dwPlatformId = Number(ini.Value("os", "Platform"), VER_PLATFORM_WIN32_NT);
    info->dwMajorVersion = Number(ini.Value("os", "Major"), 6);
    info->dwMinorVersion = Number(ini.Value("os", "Minor"), 1);
    info->dwBuildNumber = Number(ini.Value("os", "Build"), 7601);
    std::string csd = ini.Value("os", "ServicePack").value_or("");
    // The profile rules keep blanks only inside quotes (" A" for Windows 98 SE).
    if (csd.size() >= 2 && csd.front() == '"' && csd.back() == '"') {
        csd = csd.substr(1, csd.size() - 2);
    }
    // Win32 gives this field 128 characters, one of them for the terminating null.
    info->szCSDVersion = csd.substr(0, 127);
    return TRUE;
}

namespace {

// Sizes include the terminating null, but a successful result doesn't. "C:\Windows" has 10
// characters: size 11 returns 10, while size 10 returns 11 and leaves the buffer untouched. A
// result larger than `size` therefore means the buffer was too small.
UINT CopyOut(const std::string& text, std::string* buffer, UINT size) {
    if (text.size() + 1 > size) {
        return static_cast<UINT>(text.size() + 1);
    }
    *buffer = text;
    return static_cast<UINT>(text.size());
}

} // namespace

UINT Machine::GetWindowsDirectory(std::string* buffer, UINT size) {
    return CopyOut(WindowsDirectory(), buffer, size);
}

UINT Machine::GetSystemDirectory(std::string* buffer, UINT size) {
    return CopyOut(WindowsDirectory() + (IsNtFamily() ? "\\System32" : "\\System"), buffer, size);
}

DWORD Machine::GetModuleFileName(std::string* buffer, DWORD size) {
    const std::string path = LoadIni("machine.ini").Value("program", "Path").value_or("");
    // Unlike CopyOut, a short buffer is still written: an 8-character path with size 8 yields 7
    // characters and returns 8. Size 0 is handled apart because `size - 1` would wrap round.
    if (path.size() + 1 > size) {
        // Windows cuts the name to the buffer and reports the buffer full.
        *buffer = path.substr(0, size == 0 ? 0 : size - 1);
        m_lastError = ERROR_INSUFFICIENT_BUFFER;
        return size;
    }
    *buffer = path;
    return static_cast<DWORD>(path.size());
}

HMODULE Machine::LoadLibrary(std::string_view fileName) {
    std::string system;
    GetSystemDirectory(&system, 4096);
    std::string_view base = fileName;
    const std::size_t sep = fileName.find_last_of("\\/");
    if (sep != std::string_view::npos) {
        // A name with a folder loads only if that folder is the system directory, compared without
        // regard to case. A bare name skips this test.
        if (!EqualsNoCase(fileName.substr(0, sep), system)) {
            m_lastError = ERROR_MOD_NOT_FOUND;
            return 0;
        }
        base = fileName.substr(sep + 1);
    }
    if (!EqualsNoCase(base, "SETUPAPI.DLL") && !EqualsNoCase(base, "kernel32.dll")) {
        m_lastError = ERROR_MOD_NOT_FOUND;
        return 0;
    }
    const HMODULE module = NewHandle();
    // Stored in lower case because GetProcAddress compares it with exact lower-case names. Loading
    // the same library twice gives two handles, each freed on its own.
    m_modules[module] = ToLower(base);
    return module;
}

bool Machine::GetProcAddress(HMODULE module, std::string_view name) {
    auto it = m_modules.find(module);
    if (it == m_modules.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    const IniText ini = LoadIni("machine.ini");
    bool found = false;
    if (it->second == "setupapi.dll" && name == "SetupUninstallOEMInfA") {
        // Windows has it from Vista on.
        found = IsYes(ini.Value("setupapi", "UninstallOemInf"), Number(ini.Value("os", "Major"), 6) >= 6);
    } else if (it->second == "kernel32.dll" && name == "GetNativeSystemInfo") {
        // "none" stands for a system without this function, and GetNativeSystemInfo reports an
        // unknown architecture for the same value. A missing setting counts as having it.
        found = !EqualsNoCase(ini.Value("os", "Architecture").value_or(""), "none");
    }
    if (!found) {
        m_lastError = ERROR_PROC_NOT_FOUND;
    }
    return found;
}

BOOL Machine::FreeLibrary(HMODULE module) {
    return m_modules.erase(module) > 0 ? TRUE : FALSE;
}

void Machine::GetNativeSystemInfo(SYSTEM_INFO* info) {
    const std::optional<std::string> arch = LoadIni("machine.ini").Value("os", "Architecture");
    info->wProcessorArchitecture = arch && EqualsNoCase(*arch, "none")
                                       ? PROCESSOR_ARCHITECTURE_UNKNOWN
                                       : static_cast<WORD>(Number(arch, PROCESSOR_ARCHITECTURE_AMD64));
}

// The name is owned through a non-blocking flock on its file. Each call opens the file anew, and
// flock treats separate opens as rivals, so a second call in this same process also finds the name
// taken.
HANDLE Machine::CreateMutex(bool /*initialOwner*/, std::string_view name) {
    const int fd = OpenLockFile(m_root, MutexFileName(name));
    if (fd < 0) {
        m_lastError = ERROR_ACCESS_DENIED;
        return 0;
    }
    const HANDLE handle = NewHandle();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another handle holds the name: Windows hands out the existing mutex and says so.
        ::close(fd);
        // The handle is valid but holds no lock; -1 tells CloseHandle that there is no descriptor
        // to close.
        m_mutexes[handle] = -1;
        m_lastError = ERROR_ALREADY_EXISTS;
        return handle;
    }
    m_mutexes[handle] = fd;
    // Success must clear the old code, since callers tell a new mutex from an existing one by the
    // last error alone.
    m_lastError = ERROR_SUCCESS;
    return handle;
}

// Takes mutex and token handles only. Both come from the one NewHandle counter, so a number can't
// be in both tables.
BOOL Machine::CloseHandle(HANDLE handle) {
    if (auto it = m_mutexes.find(handle); it != m_mutexes.end()) {
        if (it->second >= 0) {
            ::close(it->second);
        }
        m_mutexes.erase(it);
        return TRUE;
    }
    if (std::erase(m_tokens, handle) > 0) {
        return TRUE;
    }
    m_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}

BOOL Machine::GetTokenGroups(std::vector<std::string>* sids) {
    *sids = TokenSids();
    return TRUE;
}

BOOL Machine::OpenProcessToken(DWORD /*access*/, HANDLE* token) {
    *token = NewHandle();
    m_tokens.push_back(*token);
    return TRUE;
}

BOOL Machine::LookupPrivilegeValue(std::string_view name, LUID* luid) {
    if (name != "SeShutdownPrivilege") {
        m_lastError = 1313; // ERROR_NO_SUCH_PRIVILEGE
        return FALSE;
    }
    *luid = LUID{19, 0};
    return TRUE;
}

// Only records the request as an event; no privilege state is kept. The last error is cleared on
// success because the Win32 call can return TRUE without assigning every privilege, and callers
// check the code to find out.
BOOL Machine::AdjustTokenPrivileges(HANDLE token, const LUID& luid, bool enable) {
    if (std::find(m_tokens.begin(), m_tokens.end(), token) == m_tokens.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    Event(std::string("privilege ") + (luid.LowPart == 19 ? "SeShutdownPrivilege" : "?") +
          (enable ? " enabled" : " disabled"));
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

// Records the request and restarts nothing. Reboot and force together give "EWX_REBOOT|EWX_FORCE";
// other bits are written, as hex, only when neither of those is set, so flags of 1 give "0x1".
BOOL Machine::ExitWindowsEx(UINT flags, DWORD /*reason*/) {
    std::string what;
    if ((flags & EWX_REBOOT) != 0) {
        what = "EWX_REBOOT";
    }
    if ((flags & EWX_FORCE) != 0) {
        what += what.empty() ? "EWX_FORCE" : "|EWX_FORCE";
    }
    if (what.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", flags);
        what = buf;
    }
    {
        // The inner block ends the lock before the event is written. If machine.ini is refused it
        // stays untouched, yet the event is still logged and the call succeeds.
        FileLock lock(m_root);
        if (std::optional<IniText> ini = LoadIniFile("machine.ini")) {
            ini->Set("power", "Restart", what);
            SaveIni("machine.ini", *ini);
        }
    }
    Event("ExitWindowsEx " + what);
    return TRUE;
}

} // namespace winsim
