#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// What the winsim tool does with a machine: build one from a seed, write down its state, restart it.
//
// A seed is a text of statements, one a line ('#' begins a comment line); a word holding blanks is
// written in double quotes ("C:\Program Files\x"), anywhere in the word (Holder="Network Connections"):
//
//   os <name>                 first: win95 win95osr2 win98 win98se winme winnt4 win2k winxp
//                             win2003-x86|-x64|-ia64 vista-x86|-x64|-ia64 win7-x86|-x64|-ia64 win8 win10;
//                             it lays out the Windows folder and the registry keys every system has;
//   os <key>=<value>...       or raw [os] values ("os Platform=1 Major=4 Minor=10 "ServicePack= A"")
//   machine <section> <key>=<value>   any value of machine.ini, the rest of the line as it stands
//                             (machine os ServicePack=" A", machine os Architecture=none)
//   admin yes|no              [account] Administrator
//   program <path>            [program] Path, and the file itself
//   answers <word>...         [operator] Answers: OK Cancel Retry Yes No Uninstall Close Escape
//   file <path> [from <file>] [readonly]   a file, empty or a copy of <file> (relative to the seed)
//   file <path> <<END         a file holding the lines up to the line END
//   dir <path>                a folder
//   device <instance id> <key>=<value>...  a section of devices.ini
//   netcfg component <id> <key>=<value>... / netcfg lock <key>=<value>...   netcfg.ini
//   REGEDIT4 text             lines beginning with '[', '"', '@' or '!acl', and "REGEDIT4"
namespace winsim {

// Builds a new machine under `root` (which must not hold one yet). False with "line N: ..." when the seed
// does not read; `folder` is where "from" files are found.
bool SeedMachine(std::string_view seed, const std::filesystem::path& folder,
                 const std::filesystem::path& root, std::string* error);

// The machine's state, one fact a line in a fixed order: machine.ini values, registry keys, values and
// DACLs, devices, folders and files (profile files with their lines), network configuration, events.
// A file that is not read (see Machine.h) gives a line "refused <why>"; `refused` receives the first
// such of the machine's own files ("" when none).
std::string DumpMachine(const std::filesystem::path& root, std::string* refused = nullptr);

// What Windows does at a start: the pending file operations (a folder only when empty), wininit.ini's
// [rename] lines, then each RunOnce value is deleted and run. A command naming the machine's program
// runs QuenbyUninstall from `programFolder` with the rest of the command as its command line; "COMMAND.COM
// /C RMDIR <dir>" removes an empty folder; any other command is recorded, not run. Lines of what was done
// go to the machine's events. False when `root` holds no machine.
bool RestartMachine(const std::filesystem::path& root, const std::filesystem::path& programFolder,
                    std::string* error);

// Splits a statement into words (quotes removed, blanks inside quotes kept).
std::vector<std::string> SeedWords(std::string_view line);

} // namespace winsim
