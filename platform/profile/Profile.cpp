#include "platform/profile/Profile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::profile {
namespace {

std::mutex g_mutex;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// One line of the file: where it starts, its text without the line end, and where the next one starts.
struct Line {
    std::size_t begin;
    std::size_t textEnd;
    std::size_t end;
};

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;
    std::string_view value;
};

std::vector<Line> SplitLines(const std::string& data) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    // A BOM is not part of the first line's text.
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        pos = 3;
    }
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        std::size_t next = nl == std::string::npos ? data.size() : nl + 1;
        std::size_t textEnd = nl == std::string::npos ? data.size() : nl;
        if (textEnd > pos && data[textEnd - 1] == '\r') {
            --textEnd;
        }
        lines.push_back({pos, textEnd, next});
        pos = next;
    }
    return lines;
}

Parsed ParseLine(std::string_view text) {
    Parsed p;
    std::string_view t = text;
    while (!t.empty() && IsBlank(t.front())) {
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() == ';') {
        return p;
    }
    if (t.front() == '[') {
        std::size_t close = t.find(']');
        if (close == std::string_view::npos) {
            return p;
        }
        p.kind = Kind::Section;
        p.name = Trim(t.substr(1, close - 1));
        return p;
    }
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
        return p;
    }
    p.kind = Kind::Key;
    p.name = Trim(t.substr(0, eq));
    std::string_view v = Trim(t.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    p.value = v;
    return p;
}

std::optional<std::string> ReadWhole(const std::filesystem::path& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::string data;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.append(buf, n);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        return std::nullopt;
    }
    return data;
}

// Where a section is in the file: its header line, and the line after its last key or other
// non-blank line (where a new key goes).
struct SectionPos {
    std::size_t header;
    std::size_t insertAt; // byte offset
    std::optional<std::size_t> keyLine;
};

std::optional<SectionPos> FindSection(const std::string& data, const std::vector<Line>& lines,
                                      std::string_view section, std::string_view key) {
    std::optional<SectionPos> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Parsed p =
            ParseLine(std::string_view(data).substr(lines[i].begin, lines[i].textEnd - lines[i].begin));
        if (!found) {
            if (p.kind == Kind::Section && EqualsNoCase(p.name, section)) {
                found = SectionPos{i, lines[i].end, std::nullopt};
            }
            continue;
        }
        if (p.kind == Kind::Section) {
            break;
        }
        if (lines[i].textEnd > lines[i].begin &&
            !Trim(std::string_view(data).substr(lines[i].begin, lines[i].textEnd - lines[i].begin)).empty()) {
            found->insertAt = lines[i].end;
        }
        if (p.kind == Kind::Key && !found->keyLine && EqualsNoCase(p.name, key)) {
            found->keyLine = i;
        }
    }
    return found;
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// The line end the file uses before `offset`, for text inserted right after a line without one.
void EnsureEndsWithBreak(std::string& data, std::size_t offset) {
    if (offset > 0 && data[offset - 1] != '\n') {
        data.insert(offset, "\r\n");
    }
}

// Writes `data` to a temporary file beside `file` and renames it over the original, so a reader never
// sees a half-written file and a failed write leaves the old one whole.
bool ReplaceFile(const std::filesystem::path& file, const std::string& data) {
    std::filesystem::path target = file;
    std::error_code ec;
    if (std::filesystem::is_symlink(file, ec)) {
        target = std::filesystem::canonical(file, ec);
        if (ec) {
            return false;
        }
    }
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    }
    std::filesystem::path dir = target.parent_path();
    std::string tmpl = (dir.empty() ? std::filesystem::path(".") : dir).string() + "/." +
                       target.filename().string() + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
    }
    return ok;
}

} // namespace

std::string GetString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::size_t bufferSize) {
    std::lock_guard lock(g_mutex);
    std::optional<std::string> data = ReadWhole(file);
    if (!data || bufferSize == 0) {
        return {};
    }
    std::vector<Line> lines = SplitLines(*data);
    std::optional<SectionPos> pos = FindSection(*data, lines, section, key);
    if (!pos || !pos->keyLine) {
        return {};
    }
    const Line& l = lines[*pos->keyLine];
    Parsed p = ParseLine(std::string_view(*data).substr(l.begin, l.textEnd - l.begin));
    return std::string(p.value.substr(0, bufferSize - 1));
}

bool WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
        section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    std::optional<std::string> existing = ReadWhole(file);
    if (!existing) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {
            return false; // present but unreadable: never replace what we could not read
        }
        existing = std::string();
    }
    std::string data = std::move(*existing);
    std::vector<Line> lines = SplitLines(data);
    std::optional<SectionPos> pos = FindSection(data, lines, section, key);
    std::string keyLine = std::string(key) + "=" + std::string(value);

    if (!pos) {
        EnsureEndsWithBreak(data, data.size());
        data += "[" + std::string(section) + "]\r\n" + keyLine + "\r\n";
    } else if (pos->keyLine) {
        const Line& l = lines[*pos->keyLine];
        data.replace(l.begin, l.textEnd - l.begin, keyLine);
    } else {
        std::size_t at = pos->insertAt;
        std::string insert = keyLine + "\r\n";
        if (at > 0 && data[at - 1] != '\n') {
            insert = "\r\n" + insert;
        }
        data.insert(at, insert);
    }
    return ReplaceFile(file, data);
}

bool ClearSection(const std::filesystem::path& file, std::string_view section) {
    if (HasLineBreak(section) || section.find(']') != std::string_view::npos) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    std::optional<std::string> existing = ReadWhole(file);
    if (!existing) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {
            return false;
        }
        existing = std::string();
    }
    std::string data = std::move(*existing);
    std::vector<Line> lines = SplitLines(data);
    std::optional<std::size_t> header;
    std::size_t endOfSection = data.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Parsed p =
            ParseLine(std::string_view(data).substr(lines[i].begin, lines[i].textEnd - lines[i].begin));
        if (p.kind != Kind::Section) {
            continue;
        }
        if (!header && EqualsNoCase(p.name, section)) {
            header = i;
        } else if (header) {
            endOfSection = lines[i].begin;
            break;
        }
    }
    if (!header) {
        EnsureEndsWithBreak(data, data.size());
        data += "[" + std::string(section) + "]\r\n";
    } else {
        const std::size_t from = lines[*header].end;
        data.erase(from, endOfSection - from);
        if (from == data.size() && data[from - 1] != '\n') {
            data += "\r\n";
        }
    }
    return ReplaceFile(file, data);
}

} // namespace platform::profile
