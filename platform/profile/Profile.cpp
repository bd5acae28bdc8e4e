#include "platform/profile/Profile.h"

#include "platform/file/AtomicFile.h"
#include "platform/text/Case.h"
#include "platform/text/Lines.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform::profile {
namespace {

using platform::text::HoldsLineEnd;
using platform::text::ToLowerAscii;

std::mutex g_mutex;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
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

// A key whose line ParseLine would not give back under the key's own name: its blanks at either end
// are trimmed, and a line that starts with ';' or '[' is a comment or a header (or nothing).
bool ReadsAsAnotherKey(std::string_view key) {
    return !key.empty() &&
           (IsBlank(key.front()) || IsBlank(key.back()) || key.front() == ';' || key.front() == '[');
}

// A section name whose header would not read back as itself: the reader trims the blanks around it,
// so " a " would write a header of section "a" that the name itself never finds again.
bool ReadsAsAnotherSection(std::string_view section) {
    return !section.empty() && (IsBlank(section.front()) || IsBlank(section.back()));
}

bool BreaksHeader(std::string_view section) {
    return HoldsLineEnd(section) || section.find(']') != std::string_view::npos ||
           ReadsAsAnotherSection(section);
}

bool BreaksKeyLine(std::string_view section, std::string_view key, std::string_view value) {
    return BreaksHeader(section) || HoldsLineEnd(key) || HoldsLineEnd(value) ||
           key.find('=') != std::string_view::npos || ReadsAsAnotherKey(key);
}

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

using platform::text::IsLineEnd;
using platform::text::LineSpanAt;

// The text of the line that starts at `begin`, without its line end.
std::string_view LineAt(std::string_view text, std::size_t begin) {
    return text.substr(begin, LineSpanAt(text, begin).end - begin);
}

// A file as parsed, in blocks: what comes before the first section header, then one block per section
// from its header line to the next header, so that a write moves the bytes of its own section only.
// Only the first section of each name is indexed, with the first line of each key name in it.
class Document {
public:
    static Document Parse(std::string_view data) {
        Document d;
        d.blocks_.emplace_back();
        std::size_t pos = data.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0; // a BOM is not text
        std::size_t blockBegin = 0;
        Section* current = nullptr;
        while (pos < data.size()) {
            const std::size_t next = LineSpanAt(data, pos).next;
            const std::string_view text = LineAt(data, pos);
            const Parsed p = ParseLine(text);
            if (p.kind == Kind::Section) {
                d.blocks_.back().assign(data.substr(blockBegin, pos - blockBegin));
                d.blocks_.emplace_back();
                blockBegin = pos;
                auto [it, inserted] = d.sections_.try_emplace(ToLowerAscii(p.name),
                                                              Section{d.blocks_.size() - 1, next - pos, {}});
                current = inserted ? &it->second : nullptr; // a later section of the same name is not read
            } else if (current != nullptr) {
                if (!Trim(text).empty()) {
                    current->insertAt = next - blockBegin;
                }
                if (p.kind == Kind::Key) {
                    current->keys.try_emplace(ToLowerAscii(p.name), pos - blockBegin);
                }
            }
            pos = next;
        }
        d.blocks_.back().assign(data.substr(blockBegin));
        return d;
    }

    std::string Text() const {
        std::string out;
        out.reserve(Size());
        for (const std::string& b : blocks_) {
            out += b;
        }
        return out;
    }

    std::size_t Size() const {
        std::size_t n = 0;
        for (const std::string& b : blocks_) {
            n += b.size();
        }
        return n;
    }

    bool Equals(std::string_view data) const {
        for (const std::string& b : blocks_) {
            if (data.substr(0, b.size()) != b) {
                return false;
            }
            data.remove_prefix(b.size());
        }
        return data.empty();
    }

    std::string Get(std::string_view section, std::string_view key, std::size_t bufferSize) const {
        const auto s = sections_.find(ToLowerAscii(section));
        if (s == sections_.end()) {
            return {};
        }
        const auto k = s->second.keys.find(ToLowerAscii(key));
        if (k == s->second.keys.end()) {
            return {};
        }
        return std::string(
            ParseLine(LineAt(blocks_[s->second.block], k->second)).value.substr(0, bufferSize - 1));
    }

    // The edits below change the bytes exactly as the rules say, and keep the index by hand where that
    // is plain; anything unusual (a name with blanks around it, a key that reads as a comment or a
    // header, a file that did not end with a line break) is indexed by parsing the text again.
    void Write(std::string_view section, std::string_view key, std::string_view value) {
        std::string line(key);
        line += '=';
        line += value;
        const auto s = sections_.find(ToLowerAscii(section));
        if (s == sections_.end()) {
            const bool fixedEnd = EndWithLineBreak();
            const std::string header = "[" + std::string(section) + "]";
            blocks_.push_back(header + "\r\n" + line + "\r\n");
            if (fixedEnd || !IsPlainHeader(header, section) || !IsPlainKey(line, key)) {
                Reindex();
                return;
            }
            sections_.try_emplace(
                ToLowerAscii(section),
                Section{blocks_.size() - 1, blocks_.back().size(), {{ToLowerAscii(key), header.size() + 2}}});
            return;
        }
        Section& sec = s->second;
        std::string& block = blocks_[sec.block];
        if (const auto k = sec.keys.find(ToLowerAscii(key)); k != sec.keys.end()) {
            const std::size_t begin = k->second;
            const std::size_t oldLength = LineAt(block, begin).size();
            block.replace(begin, oldLength, line);
            for (auto& entry : sec.keys) {
                if (entry.second > begin) {
                    entry.second = entry.second - oldLength + line.size();
                }
            }
            sec.insertAt = sec.insertAt - oldLength + line.size();
            return;
        }
        // The last line of a file without a line end gets one first.
        const bool fixedEnd = !IsLineEnd(block[sec.insertAt - 1]);
        const std::string insert = (fixedEnd ? "\r\n" : "") + line + "\r\n";
        block.insert(sec.insertAt, insert);
        if (fixedEnd || !IsPlainKey(line, key)) {
            Reindex();
            return;
        }
        sec.keys.try_emplace(ToLowerAscii(key), sec.insertAt);
        sec.insertAt += insert.size();
    }

    void Clear(std::string_view section) {
        const auto s = sections_.find(ToLowerAscii(section));
        if (s == sections_.end()) {
            const bool fixedEnd = EndWithLineBreak();
            const std::string header = "[" + std::string(section) + "]";
            blocks_.push_back(header + "\r\n");
            if (fixedEnd || !IsPlainHeader(header, section)) {
                Reindex();
                return;
            }
            sections_.try_emplace(ToLowerAscii(section),
                                  Section{blocks_.size() - 1, blocks_.back().size(), {}});
            return;
        }
        Section& sec = s->second;
        std::string& block = blocks_[sec.block];
        block.erase(LineSpanAt(block, 0).next);
        sec.keys.clear();
        if (sec.block + 1 == blocks_.size() && !IsLineEnd(block.back())) {
            block += "\r\n";
            Reindex();
            return;
        }
        sec.insertAt = block.size();
    }

private:
    struct Section {
        std::size_t block;
        std::size_t insertAt; // offset in the block after its last non-blank line
        std::unordered_map<std::string, std::size_t>
            keys; // lower-case name -> offset of its line in the block
    };

    static bool IsPlainHeader(std::string_view header, std::string_view section) {
        const Parsed p = ParseLine(header);
        return p.kind == Kind::Section && p.name == section;
    }
    static bool IsPlainKey(std::string_view line, std::string_view key) {
        const Parsed p = ParseLine(line);
        return p.kind == Kind::Key && p.name == key;
    }

    // A file whose last line has no line end gets one before anything is added after it.
    bool EndWithLineBreak() {
        for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
            if (!it->empty()) {
                if (IsLineEnd(it->back())) {
                    return false;
                }
                *it += "\r\n";
                return true;
            }
        }
        return false;
    }

    void Reindex() { *this = Parse(Text()); }

    std::vector<std::string> blocks_;
    std::unordered_map<std::string, Section> sections_;
};

// Parsed files, so that reading the settings of sixteen targets key by key does not parse the file a
// thousand times. Guarded by g_mutex.
struct CacheEntry {
    file::SeenIdentity seen;
    std::shared_ptr<const Document> doc;
};
std::unordered_map<std::string, CacheEntry> g_cache;
std::size_t g_cachedBytes = 0;
constexpr std::size_t kCachedFiles = 32;
constexpr std::size_t kCachedBytes = std::size_t{64} << 20;

void Forget(const std::string& key) {
    if (auto it = g_cache.find(key); it != g_cache.end()) {
        g_cachedBytes -= it->second.doc->Size();
        g_cache.erase(it);
    }
}

void Remember(const std::string& key, CacheEntry entry) {
    Forget(key);
    const std::size_t size = entry.doc->Size();
    if (g_cache.size() >= kCachedFiles || g_cachedBytes + size > kCachedBytes) {
        g_cache.clear();
        g_cachedBytes = 0;
    }
    g_cachedBytes += size;
    g_cache.emplace(key, std::move(entry));
}

enum class Load { Ok, Missing, Failed };

Load LoadDocument(const std::filesystem::path& file, std::shared_ptr<const Document>& doc,
                  file::ReadResult* why = nullptr) {
    const std::string key = file.string();
    file::SeenIdentity seen;
    file::ReadResult result;
    const file::Fd fd = file::OpenToCache(file, kFileLimit, seen, result);
    if (fd.Valid()) {
        const auto it = g_cache.find(key);
        if (it != g_cache.end() && it->second.seen.Holds(seen.identity)) {
            doc = it->second.doc;
            return Load::Ok;
        }
        std::string data;
        result = file::ReadOpened(fd.Get(), kFileLimit, data);
        if (result.Ok()) {
            // A file read again that holds what it held keeps its parsed form.
            if (it != g_cache.end() && it->second.doc->Equals(data)) {
                doc = it->second.doc;
            } else {
                doc = std::make_shared<const Document>(Document::Parse(data));
            }
            Remember(key, {seen, doc});
            return Load::Ok;
        }
    }
    Forget(key);
    if (why != nullptr) {
        *why = result;
    }
    return result.status == file::ReadStatus::Missing ? Load::Missing : Load::Failed;
}

// A file the reads would refuse: stored, every later read of it would be empty and every write fail.
bool PastTheReadLimit(std::size_t bytes) {
    return bytes > kFileLimit;
}

std::string PastTheReadLimitText(const std::filesystem::path& file) {
    return file.string() + " would be larger than " + std::to_string(kFileLimit >> 20) +
           " MiB, more than it is read at: it is left as it was";
}

// Replaces the file and remembers what it now holds, under the identity of the new file as it was
// written: one that another program renames into place afterwards is not taken for ours. A text past
// the read limit is not stored, and the file stays as it was.
bool Store(const std::filesystem::path& file, const std::string& data, std::shared_ptr<const Document> doc) {
    if (PastTheReadLimit(data.size())) {
        return false;
    }
    const int64_t seenAt = file::FileIdentity::Now();
    struct stat written {};
    if (!file::ReplaceFile(file, data, -1, file::Sync::No, true, &written)) {
        Forget(file.string());
        return false;
    }
    Remember(file.string(), {{file::FileIdentity::Of(written), seenAt}, std::move(doc)});
    return true;
}

// The document a write starts from: the file's, or an empty one for a missing file.
Document Editable(const std::shared_ptr<const Document>& doc) {
    return doc ? *doc : Document::Parse({});
}

} // namespace

std::string GetString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::size_t bufferSize) {
    std::lock_guard lock(g_mutex);
    std::shared_ptr<const Document> doc;
    if (bufferSize == 0 || LoadDocument(file, doc) != Load::Ok) {
        return {};
    }
    return doc->Get(section, key, bufferSize);
}

bool WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value) {
    if (BreaksKeyLine(section, key, value)) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    std::shared_ptr<const Document> doc;
    if (LoadDocument(file, doc) == Load::Failed) {
        return false; // present but unreadable: never replace what could not be read
    }
    Document edited = Editable(doc);
    edited.Write(section, key, value);
    const std::string data = edited.Text();
    return Store(file, data, std::make_shared<const Document>(std::move(edited)));
}

bool ClearSection(const std::filesystem::path& file, std::string_view section) {
    if (BreaksHeader(section)) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    std::shared_ptr<const Document> doc;
    if (LoadDocument(file, doc) == Load::Failed) {
        return false;
    }
    Document edited = Editable(doc);
    edited.Clear(section);
    const std::string data = edited.Text();
    return Store(file, data, std::make_shared<const Document>(std::move(edited)));
}

std::string ReadProblem(const std::filesystem::path& file) {
    struct stat st {};
    file::ReadResult result;
    const file::Fd fd = file::OpenRegularFile(file, kFileLimit, st, result);
    return result.status == file::ReadStatus::Missing ? std::string()
                                                      : file::Describe(file, result, kFileLimit);
}

struct Batch::State {
    struct Edit {
        bool clear = false;
        std::string section;
        std::string key;
        std::string value;
    };

    std::filesystem::path file;
    bool readable = true;
    std::string error;
    std::shared_ptr<const Document> base; // the file as the batch found it (null: missing)
    Document doc;                         // base with the edits
    std::vector<Edit> edits;              // to apply again to a file changed meanwhile

    void Apply(Document& d, const Edit& e) const {
        if (e.clear) {
            d.Clear(e.section);
        } else {
            d.Write(e.section, e.key, e.value);
        }
    }
    void Unreadable(const file::ReadResult& why) {
        readable = false;
        error = file::Describe(file, why, kFileLimit);
    }
    // The edit just made, unless it took the text past the read limit: then it is taken back, the batch
    // stores nothing (it would not be all of its writes) and says why.
    bool Keep() {
        if (!PastTheReadLimit(doc.Size())) {
            return true;
        }
        edits.pop_back();
        doc = Editable(base);
        for (const Edit& e : edits) {
            Apply(doc, e);
        }
        tooLarge = true;
        error = PastTheReadLimitText(file);
        return false;
    }
    bool tooLarge = false;
};

Batch::Batch(std::filesystem::path file) : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
    std::lock_guard lock(g_mutex);
    file::ReadResult why;
    if (LoadDocument(state_->file, state_->base, &why) == Load::Failed) {
        state_->Unreadable(why);
        return;
    }
    state_->doc = Editable(state_->base);
}

Batch::~Batch() = default;

std::string Batch::GetString(std::string_view section, std::string_view key, std::size_t bufferSize) const {
    return bufferSize == 0 ? std::string() : state_->doc.Get(section, key, bufferSize);
}

bool Batch::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    if (BreaksKeyLine(section, key, value) || !state_->readable) {
        return false;
    }
    state_->edits.push_back({false, std::string(section), std::string(key), std::string(value)});
    state_->Apply(state_->doc, state_->edits.back());
    return state_->Keep();
}

bool Batch::ClearSection(std::string_view section) {
    if (BreaksHeader(section) || !state_->readable) {
        return false;
    }
    state_->edits.push_back({true, std::string(section), {}, {}});
    state_->Apply(state_->doc, state_->edits.back());
    return state_->Keep();
}

bool Batch::Commit() {
    State& s = *state_;
    if (!s.readable || s.tooLarge) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    if (s.edits.empty()) {
        // Nothing to store (the exit save of settings left as they were): a killed save's temporary is
        // cleared all the same, or it stays until a save changes something.
        file::RemoveKilledSaveTemporaries(s.file);
        return true;
    }
    std::shared_ptr<const Document> current;
    file::ReadResult why;
    if (LoadDocument(s.file, current, &why) == Load::Failed) {
        s.error = file::Describe(s.file, why, kFileLimit);
        return false;
    }
    if (current != s.base) {
        // Written by someone else since the batch began: its writes go onto the file as it is now.
        s.doc = Editable(current);
        for (const State::Edit& e : s.edits) {
            s.Apply(s.doc, e);
        }
        s.base = current;
    }
    const std::string data = s.doc.Text();
    if (!current || !current->Equals(data)) {
        auto stored = std::make_shared<const Document>(s.doc);
        if (!Store(s.file, data, stored)) {
            s.error = PastTheReadLimit(data.size())
                          ? PastTheReadLimitText(s.file)
                          : s.file.string() + " could not be written; it is left as it was";
            return false;
        }
        s.base = std::move(stored);
    } else {
        file::RemoveKilledSaveTemporaries(s.file);
    }
    s.edits.clear();
    s.error.clear();
    return true;
}

const std::string& Batch::Error() const {
    return state_->error;
}

const std::filesystem::path& Batch::File() const {
    return state_->file;
}

} // namespace platform::profile
