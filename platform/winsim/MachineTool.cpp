/*
 * Builds, prints and restarts the folder that stands for one simulated Windows machine.
 * SeedMachine runs a seed text through Seeder, which puts files on the disk as their statements
 * come but gathers the registry and the ini stores in memory and writes them at the end.
 * DumpMachine reads the same folder back as plain text lines. RestartMachine carries out what
 * waits for a system start: pending file operations, then wininit.ini, then the RunOnce commands,
 * which may start the real uninstaller on the same folder. A seed needs a folder without a
 * machine, a restart one that has it.
 */
#include "platform/winsim/MachineTool.h"

#include "platform/file/AtomicFile.h"
#include "platform/text/Lines.h"
#include "platform/winsim/IniText.h"
#include "platform/winsim/Machine.h"
#include "platform/winsim/RegistryText.h"
#include "platform/winsim/WinPath.h"
#include "platform/winsim/WinText.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <tuple>

// The environment of this process, which RunProgram copies for the program it starts.
extern char** environ;

namespace winsim {

namespace {

// One named system as Seeder::Os writes it to the [os] section. Platform also picks the folder and
// key layout: 2 is the NT family, other values get the 9x one.
struct OsPreset {
    const char* name;
    DWORD platform;
    DWORD major;
    DWORD minor;
    DWORD build;
    const char* servicePack;
    const char* architecture;
    const char* windowsDir;
};

// Looked up by name, but also by position: entry 2 (win98) and entry 15 (win7-x64) are the
// defaults in the code below, so new entries belong at the end or those indexes must move.
constexpr std::array<OsPreset, 21> kPresets = {{
    {"win95", 1, 4, 0, 950, "", "none", "C:\\WINDOWS"},
    {"win95osr2", 1, 4, 0, 1111, " B", "none", "C:\\WINDOWS"},
    {"win98", 1, 4, 10, 1998, "", "none", "C:\\WINDOWS"},
    {"win98se", 1, 4, 10, 2222, " A", "none", "C:\\WINDOWS"},
    {"winme", 1, 4, 90, 3000, "", "none", "C:\\WINDOWS"},
    {"winnt4", 2, 4, 0, 1381, "Service Pack 6", "none", "C:\\WINNT"},
    {"win2k", 2, 5, 0, 2195, "Service Pack 4", "none", "C:\\WINNT"},
    {"winxp", 2, 5, 1, 2600, "Service Pack 3", "0", "C:\\WINDOWS"},
    {"win2003-x86", 2, 5, 2, 3790, "Service Pack 2", "0", "C:\\WINDOWS"},
    {"win2003-x64", 2, 5, 2, 3790, "Service Pack 2", "9", "C:\\WINDOWS"},
    {"win2003-ia64", 2, 5, 2, 3790, "Service Pack 2", "6", "C:\\WINDOWS"},
    {"vista-x86", 2, 6, 0, 6002, "Service Pack 2", "0", "C:\\Windows"},
    {"vista-x64", 2, 6, 0, 6002, "Service Pack 2", "9", "C:\\Windows"},
    {"vista-ia64", 2, 6, 0, 6002, "Service Pack 2", "6", "C:\\Windows"},
    {"win7-x86", 2, 6, 1, 7601, "Service Pack 1", "0", "C:\\Windows"},
    {"win7-x64", 2, 6, 1, 7601, "Service Pack 1", "9", "C:\\Windows"},
    {"win7-ia64", 2, 6, 1, 7601, "Service Pack 1", "6", "C:\\Windows"},
    {"win8", 2, 6, 2, 9200, "", "9", "C:\\Windows"},
    {"win81", 2, 6, 3, 9600, "", "9", "C:\\Windows"},
    {"win10", 2, 10, 0, 19045, "", "9", "C:\\Windows"},
    {"win11", 2, 10, 0, 22631, "", "9", "C:\\Windows"},
}};

// The preset service pack " B" comes out in quotes, as its leading blank would otherwise be lost
// on reading.
std::string ProfileValue(std::string_view value) {
    // Kept whole by the profile rules: leading and trailing blanks only inside quotes.
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
        return "\"" + std::string(value) + "\"";
    }
    return std::string(value);
}

// Expects a trimmed line and judges it by its start. The further lines of a long hex value do not
// look like this; Run follows those with its continued flag.
bool IsRegistryLine(std::string_view t) {
    return !t.empty() && (t.front() == '[' || t.front() == '"' || t.front() == '@' ||
                          StartsWithNoCase(t, "!acl") || t == "REGEDIT4");
}

// Works through one seed and keeps all its state in members, so an object serves for a single Run.
class Seeder {
public:
    Seeder(const std::filesystem::path& folder, const std::filesystem::path& root)
        : m_folder(folder), m_root(root) {}

    bool Run(std::string_view seed, std::string* error);

private:
    // One seed line; `words` are its words, the verb first.
    bool Statement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    using Handler = bool (Seeder::*)(const std::string& line, const std::vector<std::string>& words,
                                     std::string& why);
    bool OsStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool MachineStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool AdminStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool AnswersStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool ProgramStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool FileStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool DirStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool DeviceStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    bool NetcfgStatement(const std::string& line, const std::vector<std::string>& words, std::string& why);
    // The host path of the statement's path word.
    bool PathOf(const std::vector<std::string>& words, std::filesystem::path& host, std::string& why) const;
    // The same for a file, with the folders it goes in made.
    bool FilePathOf(const std::vector<std::string>& words, std::filesystem::path& host,
                    std::string& why) const;
    // The key=value words from `first` on into `section` of `ini`.
    static bool SetKeys(IniText& ini, const std::string& section, const std::vector<std::string>& words,
                        std::size_t first, std::string& why);
    // Sets the [os] values at each call but makes folders and keys at the first one alone.
    void Os(const OsPreset& preset);
    // Maps a Windows path to its place below fs in the machine folder, whether or not anything
    // exists there.
    bool HostPath(const std::string& winPath, std::filesystem::path& host, std::string& why) const;
    // Applies the gathered registry lines to m_registry; true when there are none.
    bool FlushRegistry(std::string& why);

    std::filesystem::path m_folder;
    std::filesystem::path m_root;
    IniText m_machine;
    IniText m_devices;
    IniText m_netcfg;
    // Filled block by block and written as the two hive files at the end of Run.
    RegRoots m_registry;
    // Set by the first call of Os. While it is false, other statements and registry lines bring in
    // the default system first.
    bool m_haveOs = false;
    // Registry lines collected until a line of another kind ends the block; empty means that no
    // block is open.
    std::string m_regBlock;
    // The seed line on which the open block starts, needed to turn the block's error lines into
    // seed lines.
    int m_regLine = 0;
    // A file statement reading the lines up to its end word.
    std::optional<std::string> m_hereEnd;
    std::filesystem::path m_hereFile;
    std::string m_hereText;
};

// A second os statement changes the values but keeps the layout of the first. It also sets
// Administrator back to yes and empties the program path, so admin and program lines belong after
// it.
void Seeder::Os(const OsPreset& p) {
    m_machine.Set("os", "Platform", std::to_string(p.platform));
    m_machine.Set("os", "Major", std::to_string(p.major));
    m_machine.Set("os", "Minor", std::to_string(p.minor));
    m_machine.Set("os", "Build", std::to_string(p.build));
    m_machine.Set("os", "ServicePack", ProfileValue(p.servicePack));
    m_machine.Set("os", "Architecture", p.architecture);
    m_machine.Set("os", "QueryFails", "0");
    m_machine.Set("os", "WindowsDir", p.windowsDir);
    m_machine.Set("account", "Administrator", "yes");
    m_machine.Set("program", "Path", "");
    if (m_haveOs) {
        return;
    }
    m_haveOs = true;
    // What every system of the family has: the Windows folder and the keys the uninstaller walks.
    const bool nt = p.platform == 2;
    const std::string windows = p.windowsDir;
    std::vector<std::string> folders = {windows + "\\inf"};
    if (nt) {
        folders.push_back(windows + "\\System32\\drivers");
    } else {
        folders.push_back(windows + "\\System");
    }
    // HostPath reuses the letter case of folders already on the disk, so a folder made here is
    // found again by later statements that spell it differently.
    for (const std::string& f : folders) {
        std::filesystem::path host;
        std::string why;
        if (HostPath(f, host, why)) {
            std::filesystem::create_directories(host);
        }
    }
    RegKey& hklm = m_registry.Root("HKEY_LOCAL_MACHINE");
    std::vector<std::string> keys = {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
    if (nt) {
        keys.insert(keys.end(), {"SYSTEM\\CurrentControlSet\\Control\\Class",
                                 "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                 "SYSTEM\\CurrentControlSet\\Services"});
    } else {
        keys.insert(keys.end(), {"System\\CurrentControlSet\\Services\\Class", "Enum"});
    }
    for (const std::string& k : keys) {
        RegKey* key = &hklm;
        // Goes down one component at a time, each step making the subkey below the key reached
        // before.
        for (const std::string& part : SplitKeyPath(k).value_or(std::vector<std::string>{})) {
            key = &key->CreateSubkey(part);
        }
    }
    m_registry.Root("HKEY_USERS").CreateSubkey(".DEFAULT");
}

bool Seeder::HostPath(const std::string& winPath, std::filesystem::path& host, std::string& why) const {
    WinPath p;
    if (ParseWinPath(winPath, &p) != ERROR_SUCCESS || p.IsDriveRoot()) {
        why = "not a full path of a file or folder: " + winPath;
        return false;
    }
    host = m_root / "fs" / std::string(1, p.drive);
    // Components already on the disk keep their letter case.
    for (const std::string& part : p.parts) {
        // The spelling from the seed is used unless the folder holds an entry equal but for case.
        // With WINDOWS on the disk, C:\Windows\a.txt goes to WINDOWS/a.txt and no second folder
        // appears. A missing parent sets ec, which skips the search.
        std::filesystem::path next = host / part;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(host, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (EqualsNoCase(it->path().filename().string(), part)) {
                next = it->path();
            }
        }
        host = next;
    }
    return true;
}

bool Seeder::FlushRegistry(std::string& why) {
    if (m_regBlock.empty()) {
        return true;
    }
    std::string error;
    const bool ok = ApplyRegText(m_regBlock, m_registry, &error);
    // Emptied before the result is looked at, so a block is applied once, whether it succeeds or
    // not.
    m_regBlock.clear();
    if (!ok) {
        // The block's own line numbers counted from the seed's.
        const int at = std::atoi(error.c_str() + 5);
        const std::size_t colon = error.find(':');
        why = "line " + std::to_string(m_regLine + at - 1) + error.substr(colon);
    }
    return ok;
}

// An = in the second word tells raw values from a preset name. Names match in any letter case.
bool Seeder::OsStatement(const std::string&, const std::vector<std::string>& words, std::string& why) {
    if (words.size() >= 2 && words[1].find('=') != std::string::npos) {
        // Raw values: the layout of the family the platform names, then the values as given.
        bool nineX = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            nineX = nineX || words[i] == "Platform=1";
        }
        // Entry 2 is win98 and entry 15 is win7-x64. Values not given stay as the preset has them:
        // os Major=5 Minor=1 keeps build 7601 and C:\Windows.
        Os(nineX ? kPresets[2] : kPresets[15]);
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::size_t eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                why = "os <name> or os <key>=<value>...";
                return false;
            }
            m_machine.Set("os", words[i].substr(0, eq), ProfileValue(words[i].substr(eq + 1)));
        }
        return true;
    }
    if (words.size() != 2) {
        why = "os takes one name";
        return false;
    }
    for (const OsPreset& p : kPresets) {
        if (EqualsNoCase(words[1], p.name)) {
            Os(p);
            return true;
        }
    }
    why = "unknown system " + words[1];
    return false;
}

bool Seeder::MachineStatement(const std::string& line, const std::vector<std::string>& words,
                              std::string& why) {
    const std::size_t eq = line.find('=');
    if (words.size() < 3 || eq == std::string::npos) {
        why = "machine takes a section and key=value";
        return false;
    }
    // The key comes from the split words but the value from the raw line after its first =, which
    // keeps blanks and quotes. machine operator Answers=y n has Answers=y as its third word, yet
    // stores "y n".
    const std::string key = words[2].substr(0, words[2].find('='));
    m_machine.Set(words[1], key, TrimBlanks(std::string_view(line).substr(eq + 1)));
    return true;
}

// Takes yes or no in lower case and overrides what Os had put there.
bool Seeder::AdminStatement(const std::string&, const std::vector<std::string>& words, std::string& why) {
    if (words.size() != 2 || (words[1] != "yes" && words[1] != "no")) {
        why = "admin yes or admin no";
        return false;
    }
    m_machine.Set("account", "Administrator", words[1]);
    return true;
}

bool Seeder::AnswersStatement(const std::string&, const std::vector<std::string>& words, std::string&) {
    std::string all;
    for (std::size_t i = 1; i < words.size(); ++i) {
        // The words are joined by one blank, so extra blanks in the seed vanish; with no words the
        // answers are set to an empty text.
        all += (i > 1 ? " " : "") + words[i];
    }
    m_machine.Set("operator", "Answers", all);
    return true;
}

// Checks that a path word is there before HostPath reads it; words[0] is the verb and names the
// statement in the message.
bool Seeder::PathOf(const std::vector<std::string>& words, std::filesystem::path& host,
                    std::string& why) const {
    if (words.size() < 2) {
        why = words[0] + " takes a path";
        return false;
    }
    return HostPath(words[1], host, why);
}

bool Seeder::FilePathOf(const std::vector<std::string>& words, std::filesystem::path& host,
                        std::string& why) const {
    if (!PathOf(words, host, why)) {
        return false;
    }
    std::error_code ec;
    // Makes the parent folders, so a seed can name a deep file without dir statements before it.
    std::filesystem::create_directories(host.parent_path(), ec);
    return true;
}

bool Seeder::DirStatement(const std::string&, const std::vector<std::string>& words, std::string& why) {
    std::filesystem::path host;
    if (!PathOf(words, host, why)) {
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    return true;
}

bool Seeder::ProgramStatement(const std::string&, const std::vector<std::string>& words, std::string& why) {
    std::filesystem::path host;
    if (!FilePathOf(words, host, why)) {
        return false;
    }
    std::error_code ec;
    // Stored as the Windows path from the seed. At a restart, Restarter::RunOnce compares a
    // command's first word with it to see whether the uninstaller is meant.
    m_machine.Set("program", "Path", words[1]);
    // A file already put there by an earlier file statement keeps its content; the placeholder is
    // for a program that has none.
    if (!std::filesystem::exists(host, ec)) {
        platform::file::ReplaceFile(host, "QuenbyUninstall\r\n");
    }
    return true;
}

// Options may follow the path in any order. Content comes from a file, from the seed lines that
// follow, or is empty.
bool Seeder::FileStatement(const std::string&, const std::vector<std::string>& words, std::string& why) {
    std::filesystem::path host;
    if (!FilePathOf(words, host, why)) {
        return false;
    }
    std::error_code ec;
    bool readonly = false;
    std::string content;
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (words[i] == "readonly") {
            readonly = true;
        } else if (words[i] == "from" && i + 1 < words.size()) {
            // The name is taken relative to the folder given to SeedMachine; ++i steps over it, so
            // the loop does not read it as an option.
            if (!ReadHostFile(m_folder / words[++i], kHiveFileLimit, IfMissing::Refuse, content, &why)) {
                return false;
            }
        } else if (words[i].rfind("<<", 0) == 0 && words[i].size() > 2) {
            // For <<END this keeps END. From the next seed line on, Run collects text for
            // m_hereFile until a line that is just END once trimmed, and then writes it over the
            // empty file made below.
            m_hereEnd = words[i].substr(2);
            m_hereFile = host;
            m_hereText.clear();
        } else {
            why = "file <path> [from <file>] [readonly] or file <path> <<END";
            return false;
        }
    }
    if (!platform::file::ReplaceFile(host, content)) {
        why = "cannot write " + host.string();
        return false;
    }
    if (readonly) {
        // Comes after the write and removes the write permission of owner, group and others.
        // DumpFolder prints readonly when the owner's bit is gone.
        std::filesystem::permissions(host,
                                     std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove, ec);
    }
    return true;
}

// One usage text for both DeviceStatement and NetcfgStatement.
constexpr const char* kSettingsUsage =
    "device <instance id> key=value..., netcfg component <id> key=value... or netcfg lock key=value...";

// Splits at the first =, so a value may hold more of them. SeedWords has already removed the
// quotes: "HardwareId=a, b" arrives as one word. Words before a bad one are already set, but Run
// then stops without writing the stores.
bool Seeder::SetKeys(IniText& ini, const std::string& section, const std::vector<std::string>& words,
                     std::size_t first, std::string& why) {
    IniText::Section& s = ini.Get(section);
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            why = "key=value expected: " + words[i];
            return false;
        }
        s.Set(words[i].substr(0, eq), words[i].substr(eq + 1));
    }
    return true;
}

bool Seeder::DeviceStatement(const std::string&, const std::vector<std::string>& words, std::string& why) {
    if (words.size() < 2) {
        why = kSettingsUsage;
        return false;
    }
    // Keys start at word 2, after the verb and the instance id. An id without keys is accepted.
    return SetKeys(m_devices, words[1], words, 2, why);
}

// Both forms end up in netcfg.ini: component x fills the section "component x", and lock fills
// "lock".
bool Seeder::NetcfgStatement(const std::string&, const std::vector<std::string>& words, std::string& why) {
    if (words.size() >= 3 && words[1] == "component") {
        return SetKeys(m_netcfg, "component " + words[2], words, 3, why);
    }
    if (words.size() >= 2 && words[1] == "lock") {
        return SetKeys(m_netcfg, "lock", words, 2, why);
    }
    why = kSettingsUsage;
    return false;
}

// Finds the verb in a table and calls its handler through a member pointer. Verbs match in exact
// letter case. Run skips blank lines before it splits them, so words[0] exists.
bool Seeder::Statement(const std::string& line, const std::vector<std::string>& words, std::string& why) {
    struct Verb {
        std::string_view name;
        Handler handler;
    };
    static constexpr Verb kVerbs[] = {
        {"os", &Seeder::OsStatement},           {"machine", &Seeder::MachineStatement},
        {"admin", &Seeder::AdminStatement},     {"answers", &Seeder::AnswersStatement},
        {"program", &Seeder::ProgramStatement}, {"file", &Seeder::FileStatement},
        {"dir", &Seeder::DirStatement},         {"device", &Seeder::DeviceStatement},
        {"netcfg", &Seeder::NetcfgStatement},
    };
    const std::string& verb = words[0];
    // The other statements start from win7-x64 when no system was named before them.
    if (verb != "os" && !m_haveOs) {
        Os(kPresets[15]);
    }
    // A new statement needs a table entry and a handler of the common signature; nothing else here
    // depends on the verb.
    const auto it =
        std::find_if(std::begin(kVerbs), std::end(kVerbs), [&verb](const Verb& v) { return v.name == verb; });
    if (it == std::end(kVerbs)) {
        why = "unknown statement " + verb;
        return false;
    }
    return (this->*it->handler)(line, words, why);
}

// A line is tried first as text of an open file statement, then as registry text, then as a
// statement. The first error ends the run with files perhaps already on the disk but no
// machine.ini, so the folder does not yet count as a machine.
bool Seeder::Run(std::string_view seed, std::string* error) {
    if (Machine::Exists(m_root)) {
        *error = m_root.string() + " already holds a machine";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(m_root / "fs" / "C", ec);
    std::filesystem::create_directories(m_root / "registry", ec);
    std::string why;
    int lineNo = 0;
    std::size_t pos = 0;
    bool continued = false;
    while (pos < seed.size()) {
        std::string line(platform::text::NextLine(seed, pos));
        ++lineNo;
        // Comes before the other tests, so text that looks like a registry line, a comment or a
        // statement still goes into the file.
        if (m_hereEnd) {
            if (TrimBlanks(line) == *m_hereEnd) {
                m_hereEnd.reset();
                if (!platform::file::ReplaceFile(m_hereFile, m_hereText)) {
                    why = "cannot write " + m_hereFile.string();
                    break;
                }
            } else {
                // The original line ends are replaced by CR LF, whatever the seed uses.
                m_hereText += line + "\r\n";
            }
            continue;
        }
        const std::string_view t = TrimBlanks(line);
        // A blank line inside an open block is kept as part of it, so the block's line count stays
        // in step with the seed's.
        if (continued || IsRegistryLine(t) || (!m_regBlock.empty() && t.empty())) {
            if (!m_haveOs) {
                Os(kPresets[15]);
            }
            if (m_regBlock.empty()) {
                m_regLine = lineNo;
            }
            m_regBlock += line + "\n";
            // A trailing backslash carries a long value on to the next line. Key headers are left
            // out, as a line that starts with [ is complete in itself.
            continued = !t.empty() && t.back() == '\\' && t.front() != '[';
            continue;
        }
        // The block is applied before the statement that ends it runs, which keeps the order of
        // the seed. A comment line ends a block too.
        if (!FlushRegistry(why)) {
            break;
        }
        if (t.empty() || t.front() == '#') {
            continue;
        }
        const std::vector<std::string> words = SeedWords(line);
        if (!Statement(line, words, why)) {
            // Handlers know nothing of line numbers, so the number is added here; FlushRegistry
            // puts in its own.
            why = "line " + std::to_string(lineNo) + ": " + why;
            break;
        }
    }
    // An end word that never came is an error, as the collected text has not been written to its
    // file.
    if (why.empty() && m_hereEnd) {
        why = "the file ends before " + *m_hereEnd;
    }
    if (why.empty()) {
        // A seed may end in registry lines, and no further line is there to have them applied.
        FlushRegistry(why);
    }
    if (!why.empty()) {
        *error = why;
        return false;
    }
    // A seed of nothing but blanks and comments still yields a machine, a win7-x64 one.
    if (!m_haveOs) {
        Os(kPresets[15]);
    }
    const bool ok = platform::file::ReplaceFile(
                        m_root / "registry" / "HKLM.reg",
                        WriteRegText("HKEY_LOCAL_MACHINE", m_registry.Root("HKEY_LOCAL_MACHINE"))) &&
                    platform::file::ReplaceFile(m_root / "registry" / "HKU.reg",
                                                WriteRegText("HKEY_USERS", m_registry.Root("HKEY_USERS"))) &&
                    platform::file::ReplaceFile(m_root / "devices.ini", m_devices.Write()) &&
                    platform::file::ReplaceFile(m_root / "netcfg.ini", m_netcfg.Write()) &&
                    // machine.ini last: a folder holding it is a whole machine.
                    platform::file::ReplaceFile(m_root / "machine.ini", m_machine.Write());
    if (!ok) {
        *error = "cannot write the machine's files under " + m_root.string();
    }
    return ok;
}

// ---- dump --------------------------------------------------------------------------------------------

// Values as a reader wants them: strings as they stand, a string list as its strings; the rest as in
// REGEDIT4.
std::string DumpData(const RegValue& v) {
    const std::string text(v.data.begin(), v.data.end());
    const bool terminated = !text.empty() && text.back() == '\0';
    // The plain form is used when the sole zero is the last byte. ab,0 prints as "ab"; a,0,b,0
    // falls through to the raw form, so that the inner zero stays visible.
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && terminated && text.find('\0') == text.size() - 1) {
        return (v.type == REG_SZ ? "\"" : "expand:\"") + text.substr(0, text.size() - 1) + "\"";
    }
    if (v.type == REG_MULTI_SZ && terminated) {
        std::string out = "multi:";
        bool first = true;
        for (const std::string& s : MultiStrings(v.data)) {
            out += (first ? "\"" : ",\"") + s + "\"";
            first = false;
        }
        return out;
    }
    return ValueDataText(v);
}

// Prints a key's acl and values, then goes down into the subkeys depth first. The key line of a
// subkey is written by its parent, so the hive's root gets none.
void DumpKey(std::string& out, const std::string& path, const RegKey& key) {
    if (key.acl) {
        out += "acl " + path + " " + *key.acl + "\n";
    }
    for (const RegValue& v : key.values) {
        // The unnamed default value is shown as @, as in REGEDIT4.
        out += "value " + path + " " + (v.name.empty() ? std::string("@") : "\"" + v.name + "\"") + "=" +
               DumpData(v) + "\n";
    }
    for (const auto& [name, sub] : key.subkeys) {
        const std::string subPath = path + "\\" + sub->name;
        out += "key " + subPath + "\n";
        DumpKey(out, subPath, *sub);
    }
}

void DumpIni(std::string& out, const std::string& prefix, const IniText& ini) {
    for (const IniText::Section& s : ini.Sections()) {
        // A section without keys gets a line of its own, or the dump would not show that it
        // exists.
        if (s.Keys().empty()) {
            out += prefix + " [" + s.name + "]\n";
        }
        for (const IniText::Line* l : s.Keys()) {
            out += prefix + " [" + s.name + "] " + l->key + "=" + l->value + "\n";
        }
    }
}

// A file of INI text as DumpIni has it; false with `why` when it is not read.
bool DumpIniFile(std::string& out, const std::string& prefix, const std::filesystem::path& file,
                 std::string& why) {
    std::string text;
    // A missing file counts as empty here, so it prints nothing and is no refusal.
    if (!ReadHostFile(file, kIniFileLimit, IfMissing::Empty, text, &why)) {
        return false;
    }
    DumpIni(out, prefix, IniText::Parse(text));
    return true;
}

void DumpFolder(std::string& out, const std::filesystem::path& host, const std::string& win) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(host, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        entries.push_back(*it);
    }
    // The system lists a folder in no fixed order; sorting without regard to case keeps dumps of
    // equal trees comparable.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return LessNoCase{}(a.path().filename().string(), b.path().filename().string());
    });
    for (const auto& e : entries) {
        const std::string path = win + "\\" + e.path().filename().string();
        // Tested first because is_directory follows links: a link to a folder above it would
        // otherwise be walked without end.
        if (e.is_symlink(ec)) {
            out += "link " + path + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
        } else if (e.is_directory(ec)) {
            out += "dir " + path + "\n";
            DumpFolder(out, e.path(), path);
        } else {
            const bool readonly = (e.status(ec).permissions() & std::filesystem::perms::owner_write) ==
                                  std::filesystem::perms::none;
            out += "file " + path + " " + std::to_string(e.file_size(ec)) + " bytes" +
                   (readonly ? " readonly" : "") + "\n";
            // The content of .ini files is printed as well, each line under the file's Windows
            // path; one that is refused leaves a line and the dump goes on.
            if (std::string why;
                EndsWithNoCase(path, ".ini") && !DumpIniFile(out, "ini " + path, e.path(), why)) {
                out += "refused " + why + "\n";
            }
        }
    }
}

// ---- restart -----------------------------------------------------------------------------------------

std::string TextOf(const RegValue& v) {
    std::string text(v.data.begin(), v.data.end());
    // Cuts at the first zero, so a command taken from RunOnce carries no terminator into the
    // comparisons.
    return text.substr(0, text.find('\0'));
}

// Carries out one start of the machine. Its operations return no errors; each records its outcome
// as an event, and the next one goes on regardless.
class Restarter {
public:
    Restarter(const std::filesystem::path& root, const std::filesystem::path& programFolder)
        : m_root(root), m_programFolder(programFolder), m_machine(root) {
        m_machine.SetProgramRunning(false);
    }
    void Run();

private:
    // Deletes a file, or a folder when it is empty; the event tells what happened.
    void Remove(const std::string& winPath, const char* why);
    void Rename(const std::string& from, const std::string& to, const char* why);
    void RunOnce(const std::string& name, const std::string& command);
    // Gives the exit code, or -1 when the program could not be started or did not exit normally.
    int RunProgram(const std::string& commandLine);

    std::filesystem::path m_root;
    std::filesystem::path m_programFolder;
    Machine m_machine;
};

void Restarter::Remove(const std::string& winPath, const char* why) {
    std::filesystem::path host;
    if (m_machine.MapPath(winPath, &host) != ERROR_SUCCESS) {
        m_machine.Event(std::string("restart: ") + why + " refused: " + winPath);
        return;
    }
    std::error_code ec;
    // symlink_status looks at the link itself, so a link is deleted as a link, whether or not its
    // target exists, and its target is left alone.
    const std::filesystem::file_status st = std::filesystem::symlink_status(host, ec);
    if (!std::filesystem::exists(st)) {
        m_machine.Event(std::string("restart: ") + why + " not found: " + winPath);
    } else if (std::filesystem::is_directory(st) && !std::filesystem::is_empty(host, ec)) {
        m_machine.Event(std::string("restart: ") + why + " folder not empty, left: " + winPath);
    } else if (std::filesystem::remove(host, ec)) {
        m_machine.Event(std::string("restart: ") + why + " deleted " + winPath);
    } else {
        m_machine.Event(std::string("restart: ") + why + " could not delete " + winPath);
    }
}

void Restarter::Rename(const std::string& from, const std::string& to, const char* why) {
    std::filesystem::path src;
    std::filesystem::path dst;
    std::error_code ec;
    if (m_machine.MapPath(from, &src) != ERROR_SUCCESS || m_machine.MapPath(to, &dst) != ERROR_SUCCESS) {
        m_machine.Event(std::string("restart: ") + why + " refused: " + from + " -> " + to);
    } else if (!std::filesystem::exists(std::filesystem::symlink_status(src, ec))) {
        m_machine.Event(std::string("restart: ") + why + " not found: " + from);
    } else {
        // On POSIX systems an existing file at the target is replaced by this call.
        std::filesystem::rename(src, dst, ec);
        m_machine.Event(std::string("restart: ") + why + (ec ? " could not move " : " moved ") + from +
                        " -> " + to);
    }
}

// Runs the real uninstaller as a child process and waits for it. The environment variable points
// it at this machine's folder.
int Restarter::RunProgram(const std::string& commandLine) {
    const std::string program = (m_programFolder / "QuenbyUninstall").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // 15 is the length of "KORVANE_WINSIM=". An inherited setting is left out, so the child
        // finds just the one added below.
        if (std::strncmp(*e, "KORVANE_WINSIM=", 15) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("KORVANE_WINSIM=" + m_root.string());
    // The pointers are taken once env is complete, since a later push_back could move the strings
    // they point to.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // argv needs writable characters, hence the copies. The whole command line travels as one
    // argument: /S /X arrives as a single argv[1].
    std::string arg0 = program;
    std::string arg1 = commandLine;
    std::vector<char*> argv = {arg0.data()};
    if (!arg1.empty()) {
        argv.push_back(arg1.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so any value but 0 means that no child exists
    // to wait for.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    // A signal to this process can break off the wait; it is then taken up again, so the child is
    // still reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Restarter::RunOnce(const std::string& name, const std::string& command) {
    std::string_view rest = TrimBlanks(command);
    std::string first;
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        first =
            std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    } else {
        const std::size_t blank = rest.find(' ');
        first = std::string(rest.substr(0, blank));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    rest = TrimBlanks(rest);
    std::string text;
    ReadHostFile(m_root / "machine.ini", kIniFileLimit, IfMissing::Empty, text, nullptr);
    const std::string program = IniText::Parse(text).Value("program", "Path").value_or("");
    // The test for an empty path keeps a command with no first word from matching a machine
    // without a program.
    if (!program.empty() && EqualsNoCase(first, program)) {
        std::error_code ec;
        if (!std::filesystem::exists(m_programFolder / "QuenbyUninstall", ec)) {
            m_machine.Event("restart: RunOnce " + name + " not run: no QuenbyUninstall in " +
                            m_programFolder.string());
            return;
        }
        m_machine.Event("restart: RunOnce " + name + " runs QuenbyUninstall " + std::string(rest));
        const int code = RunProgram(std::string(rest));
        m_machine.Event("restart: RunOnce " + name + " ended with " + std::to_string(code));
        return;
    }
    const std::size_t sep = first.find_last_of('\\');
    const std::string base = sep == std::string::npos ? first : first.substr(sep + 1);
    // /C RMDIR with its trailing blank is nine characters, so substr(9) leaves the folder. Remove
    // deletes it if it is empty, as RMDIR does.
    if (EqualsNoCase(base, "COMMAND.COM") && StartsWithNoCase(rest, "/C RMDIR ")) {
        Remove(std::string(TrimBlanks(rest.substr(9))), "RunOnce RMDIR");
        return;
    }
    m_machine.Event("restart: RunOnce " + name + " not run: " + command);
}

// The locks below are confined to their blocks, so none is held here while RunOnce runs the
// uninstaller on the same folder.
void Restarter::Run() {
    m_machine.Event("restart");
    {
        // The restart asked for has happened; what the programs run below ask for is the next one.
        Machine::FileLock lock(m_root);
        std::string text;
        if (ReadHostFile(m_root / "machine.ini", kIniFileLimit, IfMissing::Refuse, text, nullptr)) {
            IniText machineIni = IniText::Parse(text);
            machineIni.Remove("power");
            platform::file::ReplaceFile(m_root / "machine.ini", machineIni.Write());
        }
    }
    const char* sessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    const char* runOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

    // 1. The file operations pending since the last start, in the order they were asked for.
    std::vector<std::string> pending;
    {
        Machine::FileLock lock(m_root);
        Machine::HiveChange hklm(m_machine, HKEY_LOCAL_MACHINE);
        RegKey* key = hklm.Tree();
        // A missing hive or key carries null through the remaining steps and ends as "no value"
        // below.
        for (const std::string& part : SplitKeyPath(sessionManager).value_or(std::vector<std::string>{})) {
            key = key != nullptr ? key->Subkey(part) : nullptr;
        }
        const RegValue* v = key != nullptr ? key->Value("PendingFileRenameOperations") : nullptr;
        if (v == nullptr) {
            hklm.Unchanged();
        } else {
            // The strings are copied out before RemoveValue, because v points into the key that
            // loses the value.
            pending = MultiStrings(v->data);
            key->RemoveValue("PendingFileRenameOperations");
            if (hklm.Save() != ERROR_SUCCESS) {
                // Done now and again at the next start would be done twice.
                m_machine.Event("restart: pending operations not run: the registry cannot be written");
                pending.clear();
            }
        }
    }
    auto strip = [](std::string s) {
        if (!s.empty() && s.front() == '!') {
            s.erase(0, 1);
        }
        if (s.rfind("\\??\\", 0) == 0) {
            s.erase(0, 4);
        }
        return s;
    };
    for (std::size_t i = 0; i + 1 < pending.size(); i += 2) {
        if (pending[i + 1].empty()) {
            Remove(strip(pending[i]), "pending");
        } else {
            Rename(strip(pending[i]), strip(pending[i + 1]), "pending");
        }
    }

    // 2. wininit.ini of the Windows folder, line by line, then kept as wininit.bak.
    std::filesystem::path wininit;
    const std::string windows = m_machine.WindowsDirectory();
    std::string text;
    std::string why;
    std::error_code ec;
    const bool present = m_machine.MapPath(windows + "\\wininit.ini", &wininit) == ERROR_SUCCESS &&
                         std::filesystem::exists(std::filesystem::symlink_status(wininit, ec));
    if (present && !ReadHostFile(wininit, kIniFileLimit, IfMissing::Refuse, text, &why)) {
        m_machine.Event("restart: wininit.ini not run: " + why);
    } else if (present) {
        const IniText ini = IniText::Parse(text);
        if (const IniText::Section* rename = ini.Find("rename")) {
            for (const IniText::Line* l : rename->Keys()) {
                // The format is target=source. NUL as the target deletes the source; otherwise the
                // key is where the file goes, so the arguments of Rename are the other way round
                // from the line.
                if (EqualsNoCase(l->key, "NUL")) {
                    Remove(l->value, "wininit");
                } else {
                    Rename(l->value, l->key, "wininit");
                }
            }
        }
        std::filesystem::path bak;
        // Moving the file away keeps the next start from doing its operations again. One that
        // could not be read stays where it is.
        if (m_machine.MapPath(windows + "\\wininit.bak", &bak) == ERROR_SUCCESS) {
            std::filesystem::rename(wininit, bak, ec);
        }
    }

    // 3. RunOnce: each value is deleted before its command runs, so a command runs once.
    std::vector<std::pair<std::string, std::string>> commands;
    // All commands are copied before the first one runs, as a running program may change the hive.
    // A value it adds under a new name waits for the next restart.
    if (const std::shared_ptr<const RegKey> hklm = m_machine.Hive(HKEY_LOCAL_MACHINE)) {
        const RegKey* key = hklm.get();
        for (const std::string& part : SplitKeyPath(runOnce).value_or(std::vector<std::string>{})) {
            key = key != nullptr ? key->Subkey(part) : nullptr;
        }
        if (key != nullptr) {
            for (const RegValue& v : key->values) {
                commands.emplace_back(v.name, TextOf(v));
            }
        }
    }
    for (const auto& [name, command] : commands) {
        HKEY key = 0;
        if (m_machine.RegOpenKeyEx(HKEY_LOCAL_MACHINE, runOnce, KEY_ALL_ACCESS, &key) == 0) {
            m_machine.RegDeleteValue(key, name);
            m_machine.RegCloseKey(key);
        }
        RunOnce(name, command);
    }
}

} // namespace

// Blanks and tabs separate words except inside quotes, and the quotes are dropped: file "C:\My
// Dir\a.txt" readonly gives three words. The backslash is an ordinary character, so Windows paths
// need no doubling. An unclosed quote runs to the end of the line.
std::vector<std::string> SeedWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // Set at a quote as well, so that "" gives an empty word instead of none.
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// folder is where file statements look for their from files; root is the machine folder to fill.
bool SeedMachine(std::string_view seed, const std::filesystem::path& folder,
                 const std::filesystem::path& root, std::string* error) {
    Seeder seeder(folder, root);
    return seeder.Run(seed, error);
}

// Returns as much as could be read. Whatever was refused appears in the text as a refused line,
// and the first such reason also goes to the caller, empty when there was none.
std::string DumpMachine(const std::filesystem::path& root, std::string* refused) {
    std::string out;
    std::string first;
    std::string why;
    auto refuse = [&](const std::string& text) {
        out += "refused " + text + "\n";
        if (first.empty()) {
            first = text;
        }
    };
    if (!DumpIniFile(out, "machine", root / "machine.ini", why)) {
        refuse(why);
    }
    // Read here, not through a Machine: a dump records nothing, not even a refusal.
    std::string text;
    for (const auto& [file, name, rootName] :
         {std::tuple{"HKLM.reg", "HKLM", "HKEY_LOCAL_MACHINE"}, std::tuple{"HKU.reg", "HKU", "HKEY_USERS"}}) {
        const std::filesystem::path hive = root / "registry" / file;
        // Made anew for each hive, so a hive that fails to parse leaves nothing behind in the
        // other one's dump.
        RegRoots roots;
        if (!ReadHostFile(hive, kHiveFileLimit, IfMissing::Empty, text, &why)) {
            refuse(why);
        } else if (!ApplyRegText(text, roots, &why)) {
            refuse(hive.string() + ": " + why + "; the hive is not read");
        } else {
            DumpKey(out, name, roots.Root(rootName));
        }
    }
    if (!ReadHostFile(root / "devices.ini", kIniFileLimit, IfMissing::Empty, text, &why)) {
        refuse(why);
    }
    const IniText devices = IniText::Parse(text);
    // A device takes one line with all its keys, unlike the line for each key that DumpIni writes.
    for (const IniText::Section& s : devices.Sections()) {
        std::string line = "device " + s.name;
        for (const IniText::Line* l : s.Keys()) {
            line += " " + l->key + "=" + l->value;
        }
        out += line + "\n";
    }
    std::vector<std::filesystem::path> drives;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root / "fs", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        drives.push_back(it->path());
    }
    std::sort(drives.begin(), drives.end());
    // The folders below fs are named by drive letter, so C is printed as C: and the paths under it
    // read as Windows paths.
    for (const std::filesystem::path& d : drives) {
        DumpFolder(out, d, d.filename().string() + ":");
    }
    if (!DumpIniFile(out, "netcfg", root / "netcfg.ini", why)) {
        refuse(why);
    }
    if (!ReadHostFile(root / "events.log", kHiveFileLimit, IfMissing::Empty, text, &why)) {
        refuse(why);
    }
    std::istringstream events(text);
    for (std::string line; std::getline(events, line);) {
        out += "event " + line + "\n";
    }
    if (refused != nullptr) {
        *refused = first;
    }
    return out;
}

// True means that the restart was carried out, not that each operation succeeded; those results
// are in the machine's events.
bool RestartMachine(const std::filesystem::path& root, const std::filesystem::path& programFolder,
                    std::string* error) {
    if (!Machine::Exists(root)) {
        *error = root.string() + " holds no machine (no machine.ini)";
        return false;
    }
    // Tried on a temporary Machine before Restarter is built, so an unusable machine is turned
    // down before any of the start's steps.
    if (!Machine(root).Usable(error)) {
        return false;
    }
    Restarter restarter(root, programFolder);
    restarter.Run();
    return true;
}

} // namespace winsim
