/*
 * Turns the text of a full drive path into a drive letter and a list of components and back,
 * matches names against wildcards, and derives 8.3 names. Path work is purely lexical:
 * ParseWinPath splits and resolves the text without asking the disk, and just ShortNameIn reads a
 * folder. ShortNameIn relies on FitsShortName to tell which names need a generated form and on
 * ShortNameBasis to build and compare those forms.
 */
#include "platform/winsim/WinPath.h"

#include "platform/winsim/WinText.h"

#include <algorithm>

namespace winsim {

namespace {

bool IsSep(char c) {
    return c == '\\' || c == '/';
}

// Separators pass this test, because ParseWinPath has already split the text at them. Without the
// cast, a byte of 0x80 or more would be negative where char is signed and would be refused as a
// control character.
bool IsNameChar(char c, bool wildcards) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) {
        return false;
    }
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
        return false;
    case '*':
    case '?':
        return wildcards;
    default:
        return true;
    }
}

bool IsShortChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && std::string_view("\"*+,./:;<=>?[\\]|").find(c) == std::string_view::npos;
}

} // namespace

std::string WinPath::Text() const {
    std::string out{drive, ':'};
    // The loop below would leave "C:" for the root, a form ParseWinPath refuses, so the backslash
    // is added here.
    if (parts.empty()) {
        return out + "\\";
    }
    for (const std::string& p : parts) {
        out += "\\" + p;
    }
    return out;
}

// The parent of a drive root is the root itself, so a loop that climbs has to stop on IsDriveRoot.
WinPath WinPath::Parent() const {
    WinPath p = *this;
    if (!p.parts.empty()) {
        p.parts.pop_back();
    }
    return p;
}

// Writes *path on success alone, so the caller's value survives a refusal. "c:/A/./B/../C" gives
// drive 'C' and the parts A and C.
DWORD ParseWinPath(std::string_view text, WinPath* path, bool wildcardsInLast) {
    if (text.size() < 3 || !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) ||
        text[1] != ':' || !IsSep(text[2])) {
        return ERROR_INVALID_NAME;
    }
    WinPath out;
    out.drive = ToUpper(text.substr(0, 1))[0];
    std::vector<std::string_view> raw;
    std::size_t pos = 3;
    // The <= lets an empty component follow a trailing separator: "C:\A\" yields "A" and "". That
    // empty one then counts as the last, so "C:\*\" is refused even with wildcardsInLast.
    while (pos <= text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !IsSep(text[end])) {
            ++end;
        }
        raw.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string_view part = raw[i];
        const bool last = i + 1 == raw.size();
        if (part.empty() || part == ".") {
            continue;
        }
        // Components are checked from left to right, so one that a later ".." removes must still
        // be a valid name: "C:\a|b\.." is refused.
        if (part == "..") {
            if (!out.parts.empty()) {
                out.parts.pop_back();
            }
            continue;
        }
        if (!std::all_of(part.begin(), part.end(),
                         [&](char c) { return IsNameChar(c, last && wildcardsInLast); })) {
            return ERROR_INVALID_NAME;
        }
        out.parts.emplace_back(part);
    }
    *path = std::move(out);
    return ERROR_SUCCESS;
}

namespace {

// On a mismatch the last '*' takes one more character and matching resumes after it. For "*ab" and
// "aab", 'b' fails against the second 'a', mark moves to 1, and "ab" then fits. Earlier stars need
// no retry, since the latest one can absorb whatever they could have taken.
bool Glob(std::string_view p, std::string_view n) {
    // Iterative '*' matching with one back-track point.
    std::size_t pi = 0;
    std::size_t ni = 0;
    std::size_t star = std::string_view::npos;
    std::size_t mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || AsciiLower(p[pi]) == AsciiLower(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    // The name is used up here, and what remains of the pattern can match nothing but an empty
    // run.
    while (pi < p.size() && p[pi] == '*') {
        ++pi;
    }
    return pi == p.size();
}

} // namespace

// The second attempt drops the ".*" for names without a dot: "*.*" fails on "README" at first,
// then "*" matches it.
bool MatchWildcard(std::string_view pattern, std::string_view name) {
    if (Glob(pattern, name)) {
        return true;
    }
    return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
           name.find('.') == std::string_view::npos && Glob(pattern.substr(0, pattern.size() - 2), name);
}

bool FitsShortName(std::string_view name) {
    if (name == "." || name == "..") {
        return true;
    }
    // Splitting at the first dot leaves a second one inside ext, where it is refused. "a." fails
    // on its empty extension and ".txt" on its empty base.
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos ||
        (dot != std::string_view::npos && ext.empty())) {
        return false;
    }
    return std::all_of(base.begin(), base.end(), IsShortChar) &&
           std::all_of(ext.begin(), ext.end(), IsShortChar);
}

// Splits at the last dot, unlike FitsShortName, and a leading dot starts no extension. "My
// Long.File.text" with index 1 gives "MYLONG~1.TEX": the blank is skipped and six characters are
// kept.
std::string ShortNameBasis(std::string_view name, int index) {
    const std::size_t dot = name.rfind('.');
    const std::string_view base = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
    std::string b;
    for (char c : base) {
        if (IsShortChar(c) && b.size() < 6) {
            b.push_back(c);
        }
    }
    std::string e;
    for (char c : ext) {
        if (IsShortChar(c) && e.size() < 3) {
            e.push_back(c);
        }
    }
    std::string out = ToUpper(b) + "~" + std::to_string(index);
    if (!e.empty()) {
        out += "." + ToUpper(e);
    }
    return out;
}

std::string ShortNameIn(const std::filesystem::path& folder, const std::string& name) {
    if (FitsShortName(name)) {
        return name;
    }
    std::vector<std::string> siblings;
    std::error_code ec;
    // A read error ends the walk without being reported, and the number is then worked out from
    // the names gathered so far.
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        siblings.push_back(it->path().filename().string());
    }
    // Directory iteration has no specified order, so sorting is what makes the numbers repeatable.
    std::sort(siblings.begin(), siblings.end(), LessNoCase{});
    // Using index 1 on both sides makes the comparison depend on the base and extension alone.
    const std::string basis = ShortNameBasis(name, 1);
    int index = 1;
    for (const std::string& s : siblings) {
        // Counting stops at the name itself, compared with exact case. With "Program Data" and
        // "Program Files" in the folder, both have the basis PROGRA~1, so the second becomes
        // PROGRA~2.
        if (s == name) {
            break;
        }
        if (!FitsShortName(s) && ShortNameBasis(s, 1) == basis) {
            ++index;
        }
    }
    return ShortNameBasis(name, index);
}

} // namespace winsim
