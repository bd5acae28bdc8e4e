/*
 * Decides whether a path, INF name, driver key name or device pair is well-formed and narrow
 * enough to delete by. FullPathParts splits a full path into components, which FolderRefusal and
 * InfPathRefusal then judge; ShortFormRefusal repeats the folder comparisons on 8.3 names, and
 * IsAtOrBelow does the containment test for both. The functions work on text and keep no state;
 * only ShortFormRefusal learns about the disk, through the function its caller passes in.
 */
#include "uninstaller/SafePath.h"

#include "platform/path/Path.h"
#include "platform/text/Hex.h"
#include "platform/winsim/WinText.h"

#include <algorithm>
#include <array>
#include <vector>

using winsim::EndsWithNoCase;
using winsim::EqualsNoCase;
using winsim::StartsWithNoCase;

namespace {

// The components after "X:\", or nothing when `path` is not such a full path with clean components.
std::optional<std::vector<std::string_view>> FullPathParts(std::string_view path, std::string& why) {
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && path[2] == '\\';
    if (!drive) {
        why = "not a full path";
        return std::nullopt;
    }
    std::string_view rest = path.substr(3);
    // One closing backslash is allowed. A second one after a component, as in "C:\Data\\", leaves
    // an empty component and is refused in the loop.
    if (!rest.empty() && rest.back() == '\\') {
        rest.remove_suffix(1);
    }
    std::vector<std::string_view> parts;
    if (rest.empty()) {
        return parts;
    }
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = rest.find('\\', pos);
        const std::string_view part =
            rest.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        // One bad component refuses the whole path: "C:\Data\..\Windows" stops at "..", so the
        // later text comparisons never have to resolve a path.
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of("/<>:\"|?*") != std::string_view::npos) {
            why = "not a plain path";
            return std::nullopt;
        }
        parts.push_back(part);
        if (sep == std::string_view::npos) {
            return parts;
        }
        pos = sep + 1;
    }
}

// "Documents and Settings" holds the users' folders on Windows 2000 and XP, as Users does from Vista on.
constexpr std::array<const char*, 4> kSystemFolders = {"Program Files", "Program Files (x86)", "Users",
                                                       "Documents and Settings"};

} // namespace

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
    // Closing backslashes go from both sides, so that "C:\Windows\" equals "C:\Windows" and the
    // index below lands on the separator.
    while (!folder.empty() && folder.back() == '\\') {
        folder.remove_suffix(1);
    }
    while (!path.empty() && path.back() == '\\') {
        path.remove_suffix(1);
    }
    if (folder.empty()) {
        return false;
    }
    // The character after the prefix must be a backslash: "C:\WindowsOld" begins with "C:\Windows"
    // but has 'O' there, so it is outside. Equal lengths are settled by the first test, which
    // keeps the index inside `path`.
    return EqualsNoCase(path, folder) || (StartsWithNoCase(path, folder) && path[folder.size()] == '\\');
}

std::optional<std::string> FolderRefusal(std::string_view path, std::string_view windowsDir) {
    std::string why;
    const auto parts = FullPathParts(path, why);
    if (!parts) {
        return why;
    }
    if (parts->empty()) {
        return "a drive root";
    }
    // Without a known Windows folder nothing can be ruled out, so an empty windowsDir refuses
    // every path that gets this far.
    if (windowsDir.empty() || IsAtOrBelow(path, windowsDir)) {
        return "the Windows folder";
    }
    // Just the top-level folder itself is refused, on any drive: "D:\Users" is, while
    // "D:\Users\Tool" has two components and passes.
    if (parts->size() == 1) {
        for (const char* f : kSystemFolders) {
            if (EqualsNoCase(parts->front(), f)) {
                return std::string("the ") + f + " folder itself";
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string>
ShortFormRefusal(std::string_view path, std::string_view windowsDir,
                 const std::function<std::optional<std::string>(const std::string&)>& shortForm) {
    const std::optional<std::string> shortPath = shortForm(std::string(path));
    if (!shortPath || path.size() < 3) {
        return std::nullopt;
    }
    if (const auto windows = shortForm(std::string(windowsDir));
        windows && IsAtOrBelow(*shortPath, *windows)) {
        return "the Windows folder";
    }
    // The candidates are built on the path's own drive; one that has no short form there is
    // skipped.
    const std::string drive(path.substr(0, 3));
    for (const char* f : kSystemFolders) {
        if (const auto folder = shortForm(drive + f); folder && EqualsNoCase(*shortPath, *folder)) {
            return std::string("the ") + f + " folder itself";
        }
    }
    return std::nullopt;
}

std::optional<std::string> InfPathRefusal(std::string_view path) {
    std::string why;
    const auto parts = FullPathParts(path, why);
    if (!parts) {
        return why;
    }
    if (parts->empty() || !EndsWithNoCase(parts->back(), ".inf")) {
        return "not an INF file";
    }
    return std::nullopt;
}

bool IsBareInfName(std::string_view name) {
    return name.size() > 4 && name.find_first_of("\\/:") == std::string_view::npos &&
           EndsWithNoCase(name, ".inf");
}

bool IsDriverKeyName(std::string_view name) {
    const std::size_t sep = name.find('\\');
    if (sep == std::string_view::npos || name.find('\\', sep + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view cls = name.substr(0, sep);
    const std::string_view instance = name.substr(sep + 1);
    auto clean = [](std::string_view p) { return !p.empty() && p != "." && p != ".."; };
    return clean(cls) && clean(instance);
}

bool IsDevicePair(std::string_view pair) {
    auto fourHex = [](std::string_view t) {
        return t.size() == 4 &&
               std::all_of(t.begin(), t.end(), [](char c) { return platform::text::HexDigitValue(c) >= 0; });
    };
    // The order guards the indexing: fewer than four characters fail the first test, so pair[4] is
    // read only when there are five or more. "12AB/" fails because nothing follows the slash.
    return fourHex(pair.substr(0, 4)) && (pair.size() == 4 || (pair[4] == '/' && fourHex(pair.substr(5))));
}

std::optional<std::string> PnfCompanion(std::string_view infPath) {
    const std::string extension = platform::path::Extension(infPath);
    if (extension.empty()) {
        return std::nullopt;
    }
    return std::string(infPath.substr(0, infPath.size() - extension.size())) + ".pnf";
}
