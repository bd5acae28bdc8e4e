#include "platform/profile/Profile.h"

#include "platform/file/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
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

std::string LowerText(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = Lower(c);
    }
    return out;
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

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// One line of the file: where it starts, where its text ends (before CR LF) and where the next starts.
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
        const std::size_t close = t.find(']');
        if (close == std::string_view::npos) {
            return p;
        }
        p.kind = Kind::Section;
        p.name = Trim(t.substr(1, close - 1));
        return p;
    }
    const std::size_t eq = t.find('=');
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

// A file as parsed: its bytes, its lines, and where the first section and first key of each name are.
struct Document {
    struct Section {
        std::size_t header;                                // line index of "[name]"
        std::size_t insertAt;                              // byte offset after its last non-blank line
        std::unordered_map<std::string, std::size_t> keys; // lower-case name -> line index
    };
    std::string data;
    std::vector<Line> lines;
    std::unordered_map<std::string, Section> sections; // lower-case name -> first section of that name
    std::vector<std::size_t> headers;                  // line index of every section header, in order

    std::string_view Text(std::size_t line) const {
        return std::string_view(data).substr(lines[line].begin, lines[line].textEnd - lines[line].begin);
    }
    const Section* Find(std::string_view section) const {
        auto it = sections.find(LowerText(section));
        return it == sections.end() ? nullptr : &it->second;
    }
};

std::shared_ptr<const Document> Parse(std::string data) {
    auto doc = std::make_shared<Document>();
    doc->data = std::move(data);
    std::size_t pos = doc->data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; // a BOM is not text
    while (pos < doc->data.size()) {
        const std::size_t nl = doc->data.find('\n', pos);
        const std::size_t next = nl == std::string::npos ? doc->data.size() : nl + 1;
        std::size_t textEnd = nl == std::string::npos ? doc->data.size() : nl;
        if (textEnd > pos && doc->data[textEnd - 1] == '\r') {
            --textEnd;
        }
        doc->lines.push_back({pos, textEnd, next});
        pos = next;
    }
    Document::Section* current = nullptr;
    for (std::size_t i = 0; i < doc->lines.size(); ++i) {
        const std::string_view text = doc->Text(i);
        const Parsed p = ParseLine(text);
        if (p.kind == Kind::Section) {
            doc->headers.push_back(i);
            auto [it, inserted] =
                doc->sections.try_emplace(LowerText(p.name), Document::Section{i, doc->lines[i].end, {}});
            current = inserted ? &it->second : nullptr; // a later section of the same name is not read
            continue;
        }
        if (current == nullptr) {
            continue;
        }
        if (!Trim(text).empty()) {
            current->insertAt = doc->lines[i].end;
        }
        if (p.kind == Kind::Key) {
            current->keys.try_emplace(LowerText(p.name), i);
        }
    }
    return doc;
}

// What tells one version of a file from another: every write (ours rename a new file into place, an
// editor's change the size or the times) changes at least one of these.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Identity IdentityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Parsed files, checked against the file's identity on every call, so that reading the settings of
// sixteen targets key by key does not parse the file a thousand times. Guarded by g_mutex.
struct CacheEntry {
    Identity identity;
    std::shared_ptr<const Document> doc;
};
std::unordered_map<std::string, CacheEntry> g_cache;
constexpr std::size_t kCachedFiles = 32;

enum class Load { Ok, Missing, Failed };

Load LoadDocument(const std::filesystem::path& file, std::shared_ptr<const Document>& doc) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        g_cache.erase(file.string());
        return err == ENOENT ? Load::Missing : Load::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Load::Failed;
    }
    const Identity id = IdentityOf(st);
    if (auto it = g_cache.find(file.string()); it != g_cache.end() && it->second.identity == id) {
        ::close(fd);
        doc = it->second.doc;
        return Load::Ok;
    }
    std::string data;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return Load::Failed;
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    doc = Parse(std::move(data));
    if (g_cache.size() >= kCachedFiles) {
        g_cache.clear();
    }
    g_cache[file.string()] = {id, doc};
    return Load::Ok;
}

// Replaces the file and remembers what it now holds.
bool Store(const std::filesystem::path& file, std::string data) {
    if (!platform::file::ReplaceFile(file, data)) {
        return false;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        g_cache[file.string()] = {IdentityOf(st), Parse(std::move(data))};
    } else {
        g_cache.erase(file.string());
    }
    return true;
}

void EndWithLineBreak(std::string& data) {
    if (!data.empty() && data.back() != '\n') {
        data += "\r\n";
    }
}

} // namespace

std::string GetString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::size_t bufferSize) {
    std::lock_guard lock(g_mutex);
    std::shared_ptr<const Document> doc;
    if (bufferSize == 0 || LoadDocument(file, doc) != Load::Ok) {
        return {};
    }
    const Document::Section* sec = doc->Find(section);
    if (sec == nullptr) {
        return {};
    }
    auto k = sec->keys.find(LowerText(key));
    if (k == sec->keys.end()) {
        return {};
    }
    return std::string(ParseLine(doc->Text(k->second)).value.substr(0, bufferSize - 1));
}

bool WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
        section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    std::shared_ptr<const Document> doc;
    if (LoadDocument(file, doc) == Load::Failed) {
        return false; // present but unreadable: never replace what could not be read
    }
    std::string data = doc ? doc->data : std::string();
    const std::string keyLine = std::string(key) + "=" + std::string(value);
    const Document::Section* sec = doc ? doc->Find(section) : nullptr;
    if (sec == nullptr) {
        EndWithLineBreak(data);
        data += "[" + std::string(section) + "]\r\n" + keyLine + "\r\n";
    } else if (auto k = sec->keys.find(LowerText(key)); k != sec->keys.end()) {
        const Line& l = doc->lines[k->second];
        data.replace(l.begin, l.textEnd - l.begin, keyLine);
    } else {
        std::string insert = keyLine + "\r\n";
        if (sec->insertAt > 0 && data[sec->insertAt - 1] != '\n') {
            insert = "\r\n" + insert;
        }
        data.insert(sec->insertAt, insert);
    }
    return Store(file, std::move(data));
}

bool ClearSection(const std::filesystem::path& file, std::string_view section) {
    if (HasLineBreak(section) || section.find(']') != std::string_view::npos) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    std::shared_ptr<const Document> doc;
    if (LoadDocument(file, doc) == Load::Failed) {
        return false;
    }
    std::string data = doc ? doc->data : std::string();
    const Document::Section* sec = doc ? doc->Find(section) : nullptr;
    if (sec == nullptr) {
        EndWithLineBreak(data);
        data += "[" + std::string(section) + "]\r\n";
    } else {
        std::size_t endOfSection = data.size();
        for (std::size_t h : doc->headers) {
            if (h > sec->header) {
                endOfSection = doc->lines[h].begin;
                break;
            }
        }
        const std::size_t from = doc->lines[sec->header].end;
        data.erase(from, endOfSection - from);
        if (from == data.size()) {
            EndWithLineBreak(data);
        }
    }
    return Store(file, std::move(data));
}

} // namespace platform::profile
