// The disks of the simulated machine (fs/<drive>/), delayed removals and profile files on them.

#include "platform/file/AtomicFile.h"
#include "platform/text/Lines.h"
#include "platform/winsim/Machine.h"
#include "platform/winsim/WinText.h"

#include <algorithm>

namespace winsim {

namespace {

// Answers Windows file, folder, search, short-name and profile calls by working on host files
// under the machine's root. Calls that take a path start with MapFor, which turns it into a host
// path; a failure leaves its reason in m_lastError, while success leaves that field alone.
// FindFirstFile puts a sorted snapshot into m_finds, which FindNextFile steps through until
// FindClose drops it. MoveFileEx moves nothing itself but adds a pair of strings to the registry
// hive. Calls that read a stored file, change it and write it back hold FileLock from before the
// read until after the write.
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The error code overload turns a failure into a file status instead of an exception. Symbolic
// links are followed, so a link whose target is gone counts as missing.
std::filesystem::file_status StatusOf(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::status(p, ec);
}

bool PathExists(const std::filesystem::path& p) {
    return std::filesystem::exists(StatusOf(p));
}

} // namespace

// Fills host and, when asked for, canonical, and returns true; on false m_lastError is already
// set, so callers just return their own failure value. The call name is used only in the event
// text. Wildcards are refused or let through by ParseWinPath according to the last argument.
bool Machine::MapFor(std::string_view call, std::string_view winPath, std::filesystem::path* host,
                     WinPath* canonical, bool wildcards) {
    WinPath p;
    DWORD error = ParseWinPath(winPath, &p, wildcards);
    if (error == ERROR_SUCCESS) {
        error = MapPath(p, host);
    }
    if (error != ERROR_SUCCESS) {
        // Only a malformed name is worth an event; other mapping errors reach the caller through
        // m_lastError alone.
        if (error == ERROR_INVALID_NAME) {
            Event(std::string(call) + " refused: " + std::string(winPath));
        }
        m_lastError = error;
        return false;
    }
    if (canonical != nullptr) {
        *canonical = std::move(p);
    }
    return true;
}

// Does not touch m_lastError, so each caller picks the error that fits it. The answer is one
// attribute, never a combination: a folder is reported as a folder even when it is
// write-protected.
DWORD Machine::FileAttributesOf(const std::filesystem::path& host) const {
    const std::filesystem::file_status st = StatusOf(host);
    if (!std::filesystem::exists(st)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    if (std::filesystem::is_directory(st)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    // Only the owner's write bit counts. A file with mode 0444 is read-only, one with 0644 is
    // normal, and the group and other bits make no difference.
    return (st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none
               ? FILE_ATTRIBUTE_READONLY
               : FILE_ATTRIBUTE_NORMAL;
}

// Tells whether host is the file named as the program in machine.ini, and only while the program
// runs. DeleteFile uses it to refuse removing a running program, which a POSIX host would allow.
bool Machine::IsProgramFile(const std::filesystem::path& host) const {
    if (!m_programRunning) {
        return false;
    }
    const std::optional<std::string> program = LoadIni("machine.ini").Value("program", "Path");
    std::filesystem::path programHost;
    if (!program || MapPath(*program, &programHost) != ERROR_SUCCESS) {
        return false;
    }
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths, so a link to the program
    // counts as the program. An error gives false.
    return std::filesystem::equivalent(programHost, host, ec);
}

DWORD Machine::GetFileAttributes(std::string_view path) {
    std::filesystem::path host;
    if (!MapFor("GetFileAttributes", path, &host)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    const DWORD attributes = FileAttributesOf(host);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Tells a missing file from a missing folder. For C:\a\b.txt the error is
        // ERROR_FILE_NOT_FOUND when the host folder for C:\a exists, and ERROR_PATH_NOT_FOUND when
        // it does not.
        m_lastError = PathExists(host.parent_path()) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    return attributes;
}

// Of all the attribute bits only FILE_ATTRIBUTE_READONLY has an effect here; it is kept as the
// write permission of the host file, where FileAttributesOf finds it again.
BOOL Machine::SetFileAttributes(std::string_view path, DWORD attributes) {
    std::filesystem::path host;
    if (!MapFor("SetFileAttributes", path, &host)) {
        return FALSE;
    }
    if (!PathExists(host)) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    std::error_code ec;
    using std::filesystem::perms;
    // Setting and clearing are not mirror images: setting takes the write bit from everyone,
    // clearing gives it back to the owner alone. Mode 0664 becomes 0444 and then 0644.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        std::filesystem::permissions(host, perms::owner_write | perms::group_write | perms::others_write,
                                     std::filesystem::perm_options::remove, ec);
    } else {
        std::filesystem::permissions(host, perms::owner_write, std::filesystem::perm_options::add, ec);
    }
    return TRUE;
}

BOOL Machine::DeleteFile(std::string_view path) {
    std::filesystem::path host;
    if (!MapFor("DeleteFile", path, &host)) {
        return FALSE;
    }
    const DWORD attributes = FileAttributesOf(host);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        m_lastError = PathExists(host.parent_path()) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    // Folders, read-only files and the running program are not deleted.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0 || IsProgramFile(host)) {
        m_lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    std::error_code ec;
    // Removal also returns false when the file vanished after the attribute check, and that is
    // reported as access denied too.
    if (!std::filesystem::remove(host, ec)) {
        m_lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    return TRUE;
}

// Removes one empty folder. The tests run from the outside in, so that each refusal gets its own
// error: drive root, missing, not a folder, not empty, and last a failure of the host.
BOOL Machine::RemoveDirectory(std::string_view path) {
    std::filesystem::path host;
    WinPath canonical;
    if (!MapFor("RemoveDirectory", path, &host, &canonical)) {
        return FALSE;
    }
    // The root test needs the canonical path, since the host path of a drive root looks like that
    // of an ordinary folder.
    if (canonical.IsDriveRoot()) {
        m_lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    const std::filesystem::file_status st = StatusOf(host);
    if (!std::filesystem::exists(st)) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    std::error_code ec;
    // StatusOf follows links, so a link to a folder passes the first test. The second keeps the
    // removal below from taking away the link itself.
    if (!std::filesystem::is_directory(st) || std::filesystem::is_symlink(host, ec)) {
        m_lastError = ERROR_DIRECTORY;
        return FALSE;
    }
    // An error while looking into the folder also gives false here, so a folder that cannot be
    // listed is reported as not empty.
    if (!std::filesystem::is_empty(host, ec)) {
        m_lastError = ERROR_DIR_NOT_EMPTY;
        return FALSE;
    }
    if (!std::filesystem::remove(host, ec)) {
        m_lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    return TRUE;
}

// Collects every match at once and hands out the first. The handle exists only on success, so a
// caller that gets INVALID_HANDLE_VALUE has nothing to close.
HANDLE Machine::FindFirstFile(std::string_view pattern, WIN32_FIND_DATA* data) {
    WinPath p;
    std::filesystem::path ignored;
    // The whole pattern is mapped only to check it and to get its canonical parts. Its host path
    // is of no use, because the last part may hold wildcards.
    if (!MapFor("FindFirstFile", pattern, &ignored, &p, true)) {
        return INVALID_HANDLE_VALUE;
    }
    // A drive root has no parts, and taking the last of none below would be undefined.
    if (p.IsDriveRoot()) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    const std::string namePattern = p.parts.back();
    const WinPath folder = p.Parent();
    std::filesystem::path host;
    if (const DWORD mapped = MapPath(folder, &host); mapped != ERROR_SUCCESS) {
        m_lastError = mapped;
        return INVALID_HANDLE_VALUE;
    }
    if (!std::filesystem::is_directory(StatusOf(host))) {
        m_lastError = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    FindState state;
    // Windows lists "." and ".." in every folder but a drive root.
    if (!folder.IsDriveRoot()) {
        for (const char* dot : {".", ".."}) {
            if (MatchWildcard(namePattern, dot)) {
                state.entries.push_back({FILE_ATTRIBUTE_DIRECTORY, dot});
            }
        }
    }
    // Kept apart from state.entries so that the sort below cannot move the two dot entries from
    // the front.
    std::vector<WIN32_FIND_DATA> found;
    std::error_code ec;
    // An error in the middle ends the listing, and the matches found so far are still returned.
    for (auto it = std::filesystem::directory_iterator(host, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (MatchWildcard(namePattern, name)) {
            // The attributes can be missing for a listed name, as with a link whose target is
            // gone. Such an entry is still listed, as a normal file.
            const DWORD attributes = FileAttributesOf(it->path());
            found.push_back(
                {attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes, name});
        }
    }
    // The host lists a folder in no fixed order; sorting makes the result repeatable. With the
    // pattern *, a folder holding b.txt and A.txt gives ., .., A.txt, b.txt.
    std::sort(found.begin(), found.end(), [](const WIN32_FIND_DATA& a, const WIN32_FIND_DATA& b) {
        return LessNoCase{}(a.cFileName, b.cFileName);
    });
    state.entries.insert(state.entries.end(), found.begin(), found.end());
    if (state.entries.empty()) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    *data = state.entries.front();
    // Entry 0 has just been handed out, so FindNextFile goes on with entry 1.
    state.next = 1;
    const HANDLE handle = NewHandle();
    // The search owns its own copy of the entries: files added or deleted from now on do not
    // change what it returns.
    m_finds[handle] = std::move(state);
    return handle;
}

BOOL Machine::FindNextFile(HANDLE find, WIN32_FIND_DATA* data) {
    auto it = m_finds.find(find);
    if (it == m_finds.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // next stays at the end, so further calls give the same answer. With two entries the first
    // FindNextFile returns entry 1 and moves next to 2, and the second finds 2 >= 2.
    if (it->second.next >= it->second.entries.size()) {
        m_lastError = ERROR_NO_MORE_FILES;
        return FALSE;
    }
    *data = it->second.entries[it->second.next++];
    return TRUE;
}

BOOL Machine::FindClose(HANDLE find) {
    return m_finds.erase(find) > 0 ? TRUE : FALSE;
}

// Records a move or, when newName is null, a deletion for the next start. Neither file has to
// exist when the call is made.
BOOL Machine::MoveFileEx(std::string_view existing, const std::string* newName, DWORD flags) {
    if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) == 0) {
        // Only the delayed form is part of this machine.
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    std::filesystem::path host;
    WinPath from;
    WinPath to;
    // host is only scratch space here. Both paths are mapped to check them and to get the
    // canonical forms that are written to the registry.
    if (!MapFor("MoveFileEx", existing, &host, &from) ||
        (newName != nullptr && !MapFor("MoveFileEx", *newName, &host, &to))) {
        return FALSE;
    }
    // Taken before the hive is loaded. Otherwise two processes could read the same list, each add
    // its pair, and the later one would wipe out the earlier.
    FileLock lock(m_root);
    HiveChange hklm(*this, HKEY_LOCAL_MACHINE);
    if (hklm.Tree() == nullptr) {
        m_lastError = ERROR_BADDB;
        return FALSE;
    }
    RegKey* key = hklm.Tree();
    for (const std::string& part : SplitKeyPath(kSessionManager).value_or(std::vector<std::string>{})) {
        key = &key->CreateSubkey(part);
    }
    // No key handle is involved, so the rights are checked straight against the key. Reading the
    // old list and writing the new one needs both.
    if ((Granted(HKEY_LOCAL_MACHINE, *key) & (KEY_QUERY_VALUE | KEY_SET_VALUE)) !=
        (KEY_QUERY_VALUE | KEY_SET_VALUE)) {
        m_lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    std::vector<std::string> pending;
    // Earlier entries are kept and the new pair goes after them. A value of another type is
    // treated as no list and is replaced.
    if (const RegValue* v = key->Value("PendingFileRenameOperations");
        v != nullptr && v->type == REG_MULTI_SZ) {
        pending = MultiStrings(v->data);
    }
    pending.push_back("\\??\\" + from.Text());
    pending.push_back(newName == nullptr ? std::string()
                                         : ((flags & MOVEFILE_REPLACE_EXISTING) != 0 ? "!" : "") +
                                               std::string("\\??\\") + to.Text());
    key->SetValue(RegValue{"PendingFileRenameOperations", REG_MULTI_SZ, MultiStringBytes(pending)});
    if (const DWORD saved = hklm.Save(); saved != ERROR_SUCCESS) {
        m_lastError = saved;
        return FALSE;
    }
    return TRUE;
}

// Returns 0 on failure, the length without the final null on success, and the size needed
// including that null when the buffer is too small.
DWORD Machine::GetShortPathName(std::string_view longPath, std::string* shortPath, DWORD bufferSize) {
    std::filesystem::path host;
    WinPath p;
    if (!MapFor("GetShortPathName", longPath, &host, &p)) {
        return 0;
    }
    if (!PathExists(host)) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return 0;
    }
    std::string out{p.drive, ':'};
    std::filesystem::path folder = m_root / "fs" / std::string(1, p.drive);
    // Two paths grow side by side: out collects the short names, while folder follows the real
    // names, because the next part must be looked up in the real folder.
    for (const std::string& part : p.parts) {
        // The name as it stands on the disk.
        std::string onDisk = part;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The caller may have given a part in another case or already in its short form, so
            // both are compared. Without a match the part is kept as it was given.
            if (EqualsNoCase(name, part) || EqualsNoCase(ShortNameIn(folder, name), part)) {
                onDisk = name;
                break;
            }
        }
        out += "\\" + ShortNameIn(folder, onDisk);
        folder /= onDisk;
    }
    // A bare drive has only the letter and colon at this point; the backslash makes it a root
    // path.
    if (p.parts.empty()) {
        out += "\\";
    }
    // C:\PROGRA~1 has 11 characters: a bufferSize of 11 returns 12 and leaves shortPath alone,
    // while 12 fills it and returns 11.
    if (out.size() + 1 > bufferSize) {
        return static_cast<DWORD>(out.size() + 1);
    }
    *shortPath = out;
    return static_cast<DWORD>(out.size());
}

std::string Machine::ProfileFile(std::string_view fileName) const {
    // A bare name is a file of the Windows folder, as for the profile calls on Windows.
    if (fileName.find_first_of("\\/:") == std::string_view::npos) {
        return WindowsDirectory() + "\\" + std::string(fileName);
    }
    return std::string(fileName);
}

// Gives the section's lines trimmed, without blank lines and comments. A file or section that does
// not exist gives no lines and 0, with m_lastError untouched, so 0 alone does not mean failure.
DWORD Machine::GetPrivateProfileSection(std::string_view section, std::vector<std::string>* lines,
                                        std::string_view fileName) {
    lines->clear();
    std::filesystem::path host;
    if (!MapFor("GetPrivateProfileSection", ProfileFile(fileName), &host)) {
        return 0;
    }
    std::string text;
    std::string why;
    if (!ReadHostFile(host, kIniFileLimit, IfMissing::Empty, text, &why)) {
        Event("GetPrivateProfileSection refused: " + why);
        m_lastError = ERROR_ACCESS_DENIED;
        return 0;
    }
    const IniText ini = IniText::Parse(text);
    DWORD size = 0;
    if (const IniText::Section* sec = ini.Find(section)) {
        for (const IniText::Line& l : sec->lines) {
            const std::string_view t = TrimBlanks(l.text);
            if (!t.empty() && t.front() != ';') {
                lines->emplace_back(t);
                // Each line counts with its terminating null. The lines a=1 and b=22 with a
                // comment between them give 4 + 5 = 9.
                size += static_cast<DWORD>(t.size() + 1);
            }
        }
    }
    return size;
}

// Replaces the whole section, including any comments in it, and keeps the others. Every check
// comes before the file is replaced, so a refused call leaves it as it was.
BOOL Machine::WritePrivateProfileSection(std::string_view section, const std::vector<std::string>& lines,
                                         std::string_view fileName) {
    std::filesystem::path host;
    if (!MapFor("WritePrivateProfileSection", ProfileFile(fileName), &host)) {
        return FALSE;
    }
    if (!std::filesystem::is_directory(StatusOf(host.parent_path()))) {
        m_lastError = ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    // A line end inside a name or line would split it when the file is read back: a=1 followed by
    // a line end and [other] would start a new section.
    if (platform::text::HoldsLineEnd(section) ||
        std::any_of(lines.begin(), lines.end(),
                    [](const std::string& l) { return platform::text::HoldsLineEnd(l); })) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Held until the call returns, so that a change to another section by a process that takes the
    // same lock is not lost between the read and the write.
    FileLock lock(m_root);
    std::string text;
    std::string why;
    if (!ReadHostFile(host, kIniFileLimit, IfMissing::Empty, text, &why)) {
        // What is there is not a profile file this call can keep the other sections of.
        Event("WritePrivateProfileSection refused: " + why);
        m_lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    IniText ini = IniText::Parse(text);
    // Get returns a reference and so yields a section even where Find would give null. An empty
    // list of lines still reaches this point and leaves the section without any.
    IniText::Section& sec = ini.Get(section);
    sec.lines.clear();
    for (const std::string& l : lines) {
        sec.lines.push_back(IniText::ParseLine(l));
    }
    const std::string written = ini.Write();
    if (written.size() > kIniFileLimit) {
        // Stored, it would not be read back: every later call on the file would be refused.
        Event("WritePrivateProfileSection refused: " + host.string() + " would be larger than " +
              std::to_string(kIniFileLimit >> 20) + " MiB, more than it is read at");
        m_lastError = ERROR_FILE_TOO_LARGE;
        return FALSE;
    }
    if (!platform::file::ReplaceFile(host, written)) {
        m_lastError = ERROR_WRITE_FAULT;
        return FALSE;
    }
    return TRUE;
}

} // namespace winsim
