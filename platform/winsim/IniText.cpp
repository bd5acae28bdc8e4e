/*
 * Keeps INI text as a list of lines that can be looked up, edited and written back. Parse sorts
 * lines into a preamble and sections, the lookups and edits work on the parsed key and value, and
 * Write puts out the stored text of the lines. Untouched lines therefore keep their spacing and
 * comments, while headers are rebuilt from the section name. Sections of one name are not merged:
 * lookups see the first. ReadHostFile and TrimBlanks serve as helpers for reading such text.
 */
#include "platform/winsim/IniText.h"

#include "platform/file/AtomicFile.h"
#include "platform/text/Lines.h"
#include "platform/winsim/WinText.h"

#include <algorithm>
#include <utility>

namespace winsim {

bool ReadHostFile(const std::filesystem::path& file, std::size_t limit, IfMissing missing, std::string& text,
                  std::string* error) {
    const platform::file::ReadResult r = platform::file::ReadRegularFile(file, limit, text);
    // A missing file counts as success only when the caller chose Empty; other failures are
    // reported either way. `error` may be null and is not touched on success.
    if (r.Ok() || (r.status == platform::file::ReadStatus::Missing && missing == IfMissing::Empty)) {
        return true;
    }
    if (error != nullptr) {
        *error = platform::file::Describe(file, r, limit);
    }
    return false;
}

std::string_view TrimBlanks(std::string_view text) {
    // The result is a view into the caller's text and must not outlive it. Text of blanks alone
    // becomes empty.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

namespace {

IniText::Line ParseRawLine(std::string_view text) {
    IniText::Line line;
    line.text = std::string(text);
    const std::string_view t = TrimBlanks(text);
    // Comments, blank lines and lines without '=' keep isKey false, so key lookups pass over them
    // but Write still puts them out.
    if (t.empty() || t.front() == ';' || t.front() == '#') {
        return line;
    }
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
        return line;
    }
    line.isKey = true;
    line.key = std::string(TrimBlanks(t.substr(0, eq)));
    line.value = std::string(TrimBlanks(t.substr(eq + 1)));
    return line;
}

IniText::Line KeyLine(std::string_view key, std::string_view value) {
    IniText::Line line;
    // Write uses only `text` while Get uses `value`, so both must be built from the same input.
    line.text = std::string(key) + "=" + std::string(value);
    line.isKey = true;
    line.key = std::string(key);
    line.value = std::string(value);
    return line;
}

} // namespace

const std::string* IniText::Section::Get(std::string_view key) const {
    for (const Line& l : lines) {
        if (l.isKey && EqualsNoCase(l.key, key)) {
            // Points into the line; a later Set or Remove on this section can make it invalid.
            return &l.value;
        }
    }
    return nullptr;
}

void IniText::Section::Set(std::string_view key, std::string_view value) {
    for (Line& l : lines) {
        if (l.isKey && EqualsNoCase(l.key, key)) {
            // Passing l.key keeps the spelling found in the file, but the spacing goes: setting
            // PATH to b turns "Path = a" into "Path=b". The new line is complete before the old
            // one is overwritten, so reading from l.key is fine.
            l = KeyLine(l.key, value);
            return;
        }
    }
    // After the last line that is not blank, so a blank line before the next section stays there.
    auto at = lines.end();
    // With "a=1" and two blank lines, `at` steps back to just behind "a=1". In a section of blank
    // lines alone it reaches the start.
    while (at != lines.begin() && TrimBlanks((at - 1)->text).empty()) {
        --at;
    }
    lines.insert(at, KeyLine(key, value));
}

void IniText::Section::Remove(std::string_view key) {
    // Takes out all lines of that key, whereas Set rewrites only the first.
    std::erase_if(lines, [key](const Line& l) { return l.isKey && EqualsNoCase(l.key, key); });
}

std::vector<const IniText::Line*> IniText::Section::Keys() const {
    std::vector<const Line*> keys;
    for (const Line& l : lines) {
        if (l.isKey) {
            keys.push_back(&l);
        }
    }
    return keys;
}

IniText::Line IniText::ParseLine(std::string_view text) {
    return ParseRawLine(text);
}

IniText IniText::Parse(std::string_view text) {
    IniText ini;
    // Drops a UTF-8 byte order mark, which would otherwise stand before a '[' on the first line
    // and hide that header.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view raw = platform::text::NextLine(text, pos);
        const std::string_view t = TrimBlanks(raw);
        if (!t.empty() && t.front() == '[') {
            const std::size_t close = t.find(']');
            // Text after the ']' is not kept. A line with '[' but no ']' is stored as an ordinary
            // line of the section before it, or of the preamble.
            if (close != std::string_view::npos) {
                ini.m_sections.push_back({std::string(TrimBlanks(t.substr(1, close - 1))), {}});
                continue;
            }
        }
        (ini.m_sections.empty() ? ini.m_preamble : ini.m_sections.back().lines).push_back(ParseRawLine(raw));
    }
    return ini;
}

std::string IniText::Write() const {
    std::string out;
    for (const Line& l : m_preamble) {
        out += l.text + "\r\n";
    }
    for (const Section& s : m_sections) {
        out += "[" + s.name + "]\r\n";
        for (const Line& l : s.lines) {
            out += l.text + "\r\n";
        }
    }
    return out;
}

const IniText::Section* IniText::Find(std::string_view name) const {
    auto it = std::find_if(m_sections.begin(), m_sections.end(),
                           [name](const Section& s) { return EqualsNoCase(s.name, name); });
    return it == m_sections.end() ? nullptr : &*it;
}

IniText::Section* IniText::Find(std::string_view name) {
    // The const_cast is sound because this overload runs only on a non-const object.
    return const_cast<Section*>(std::as_const(*this).Find(name));
}

IniText::Section& IniText::Get(std::string_view name) {
    if (Section* s = Find(name)) {
        return *s;
    }
    // The reference holds until sections are added or removed, which may move the vector's
    // elements.
    return m_sections.emplace_back(Section{std::string(name), {}});
}

void IniText::Remove(std::string_view name) {
    // Removes repeated sections of that name as well, not just the one Find returns.
    std::erase_if(m_sections, [name](const Section& s) { return EqualsNoCase(s.name, name); });
}

std::optional<std::string> IniText::Value(std::string_view section, std::string_view key) const {
    const Section* s = Find(section);
    const std::string* v = s != nullptr ? s->Get(key) : nullptr;
    // Returns a copy, so it outlasts later edits. A key with an empty value gives an empty string,
    // a missing key or section gives nullopt.
    return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
}

void IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
    // Creates the section when it is missing, so setting a key in a new section needs no earlier
    // call.
    Get(section).Set(key, value);
}

} // namespace winsim
