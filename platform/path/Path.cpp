/*
 * Cuts, joins and checks path texts without touching the disk; Resolve and ResolveGiven then look
 * for files there. ResolveGiven tries the name as written and falls back on Resolve, which turns
 * '\' into '/', tries the exact path and then walks it part by part. The disk lookups report
 * through an error code, so a folder that cannot be read counts as no match.
 */
#include "platform/path/Path.h"

#include "platform/text/Case.h"

#include <vector>

namespace platform::path {
namespace {

std::size_t LastSeparator(std::string_view p) {
    return p.find_last_of("\\/");
}

} // namespace

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsAbsoluteName(std::string_view name) {
    if (!name.empty() && IsSeparator(name[0])) {
        return true;
    }
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return name.size() >= 2 && name[1] == ':' && letter(name[0]);
}

bool IsContainedName(std::string_view name) {
    if (name.empty() || IsAbsoluteName(name)) {
        return false;
    }
    std::size_t start = 0;
    // Each pass takes one component, and only a whole component equal to ".." is refused: "a/../b"
    // stops at the second, while "a..b" passes. After the last one, end + 1 takes start past
    // size() and ends the loop.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) {
            ++end;
        }
        if (name.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string Join(std::string_view folder, std::string_view name) {
    if (folder.empty()) {
        return std::string(name);
    }
    if (name.empty()) {
        return std::string(folder);
    }
    const char sep = folder.find('\\') != std::string_view::npos && folder.find('/') == std::string_view::npos
                         ? '\\'
                         : '/';
    std::string out(folder);
    // Separators are cut from both sides of the joint: "C:\" and "\x" give "C:\x". A folder of "/"
    // alone becomes empty here and gets its separator back below.
    while (!out.empty() && IsSeparator(out.back())) {
        out.pop_back();
    }
    std::string_view n = name;
    while (!n.empty() && IsSeparator(n.front())) {
        n.remove_prefix(1);
    }
    out += sep;
    out += n;
    return out;
}

std::string BaseName(std::string_view path) {
    std::size_t s = LastSeparator(path);
    return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

std::string Folder(std::string_view path) {
    std::size_t s = LastSeparator(path);
    return s == std::string_view::npos ? std::string() : std::string(path.substr(0, s));
}

std::string Stem(std::string_view path) {
    std::string base = BaseName(path);
    std::size_t dot = base.find_last_of('.');
    // The last dot splits the name, so "a.tar.gz" has the stem "a.tar"; a leading dot, as in
    // ".profile", starts no extension. Extension makes the same test, so the two results together
    // give the base name.
    if (dot == std::string::npos || dot == 0) {
        return base;
    }
    return base.substr(0, dot);
}

std::string Extension(std::string_view path) {
    std::string base = BaseName(path);
    std::size_t dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    return base.substr(dot);
}

std::string ToNative(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

std::filesystem::path Resolve(const std::filesystem::path& folder, std::string_view stored) {
    const std::string native = ToNative(stored);
    std::filesystem::path rel(native);
    std::filesystem::path exact = rel.is_absolute() ? rel : folder / rel;
    std::error_code ec;
    if (std::filesystem::exists(exact, ec)) {
        return exact;
    }
    std::filesystem::path current = rel.is_absolute() ? rel.root_path() : folder;
    for (const auto& part : rel.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") {
            continue;
        }
        // Appended without a search, since a directory listing leaves ".." out.
        if (name == "..") {
            current /= name;
            continue;
        }
        std::filesystem::path candidate = current / name;
        if (std::filesystem::exists(candidate, ec)) {
            current = candidate;
            continue;
        }
        bool found = false;
        // With "Data\LOG.csv" stored and "data/log.csv" on disk, the first pass goes to "data" and
        // the second to "log.csv". When several entries differ only in case, the first one listed
        // is taken.
        for (auto it = std::filesystem::directory_iterator(current, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (platform::text::EqualsNoCase(it->path().filename().string(), name)) {
                current = it->path();
                found = true;
                break;
            }
        }
        if (!found) {
            return exact;
        }
    }
    return current;
}

std::filesystem::path ResolveGiven(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path given{std::string(name)};
    const std::filesystem::path exact = given.is_absolute() ? given : folder / given;
    std::error_code ec;
    if (!name.empty() && std::filesystem::exists(exact, ec)) {
        return exact;
    }
    return Resolve(folder, name);
}

} // namespace platform::path
