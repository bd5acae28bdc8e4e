/*
 * Reads INF text in two passes. The first joins continued lines, strips comments and splits the
 * rest into raw pieces that still carry their quotes, gathered by section. The second builds the
 * table from [Strings] and turns the raw pieces into final keys and fields. Substitution has to
 * wait for the whole text because [Strings] may stand after the lines that use it. The signature
 * is checked last, on the finished sections, and without a valid one the result is dropped.
 */
#include "platform/winsim/InfFile.h"

#include "platform/text/Lines.h"
#include "platform/winsim/IniText.h"
#include "platform/winsim/WinText.h"

#include <algorithm>
#include <map>

namespace winsim {

namespace {

// One physical-and-continued line split into raw pieces: the key part (before an unquoted '='),
// and the fields. Quotes are kept in the pieces, so that substitution knows what was quoted.
struct RawLine {
    // Tells "= x", which has an empty key, from a line without a key.
    bool hasKey = false;
    std::string key;
    std::vector<std::string> fields;
};

// Removes the comment and tells whether the line is continued by a trailing '\'.
std::string StripComment(std::string_view line, bool& continued) {
    // The quote state starts anew on each physical line, so a quote left open does not reach into
    // the next one.
    bool quoted = false;
    std::size_t end = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ';' && !quoted) {
            end = i;
            break;
        }
    }
    std::string_view body = TrimBlanks(line.substr(0, end));
    // The body is already trimmed, so blanks or a comment after the '\' do not stop the joining.
    // After an unclosed quote the '\' counts as text. Blanks before it stay: "a, \" followed by
    // "b" joins to "a, b".
    continued = !body.empty() && body.back() == '\\' && !quoted;
    if (continued) {
        body.remove_suffix(1);
    }
    return std::string(body);
}

RawLine SplitLine(std::string_view text) {
    RawLine out;
    bool quoted = false;
    std::string piece;
    for (char c : text) {
        // Only an unquoted '=' ahead of the first comma ends the key; later ones are data. "a =
        // b=c" gives key "a " and field " b=c", while "x, y=z" has no key and two fields.
        if (c == '"') {
            quoted = !quoted;
            piece.push_back(c);
        } else if (c == '=' && !quoted && !out.hasKey && out.fields.empty()) {
            out.hasKey = true;
            out.key = piece;
            piece.clear();
        } else if (c == ',' && !quoted) {
            out.fields.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    // The last piece has no comma to close it. It is kept even when empty after a comma or a key,
    // so "a,b," has three fields and "key =" has one empty field.
    if (!TrimBlanks(piece).empty() || !out.fields.empty() || out.hasKey) {
        out.fields.push_back(piece);
    }
    return out;
}

// The value of a raw piece: blanks trimmed outside quotes, quotes taken away, substitution outside
// quotes.
std::string FieldValue(std::string_view raw, const std::map<std::string, std::string, LessNoCase>* strings) {
    raw = TrimBlanks(raw);
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            // Inside quotes a doubled quote stands for one, so "a""b" in the file becomes a"b.
            // Outside quotes the same pair merely opens and closes, and adds nothing.
            if (quoted && i + 1 < raw.size() && raw[i + 1] == '"') {
                out.push_back('"');
                ++i;
            } else {
                quoted = !quoted;
            }
            continue;
        }
        if (c == '%' && !quoted && strings != nullptr) {
            // An unknown name is left as it stands: only its first '%' is copied and the scan goes
            // on behind it, so the closing '%' may open another name. With only y defined, %x%y%
            // gives "%x" and then the value of y. Inserted values are not scanned again.
            const std::size_t close = raw.find('%', i + 1);
            if (close != std::string_view::npos) {
                const std::string_view name = raw.substr(i + 1, close - i - 1);
                if (name.empty()) {
                    out.push_back('%');
                    i = close;
                    continue;
                }
                auto it = strings->find(name);
                if (it != strings->end()) {
                    out += it->second;
                    i = close;
                    continue;
                }
            }
        }
        out.push_back(c);
    }
    return out;
}

struct RawSection {
    std::string name;
    std::vector<RawLine> lines;
};

} // namespace

std::optional<InfFile> InfFile::Parse(std::string_view text, DWORD* error, UINT* errorLine) {
    std::vector<RawSection> raw;
    std::size_t pos = 0;
    std::string pending;
    while (pos < text.size() || !pending.empty()) {
        std::string_view physical;
        if (pos < text.size()) {
            physical = platform::text::NextLine(text, pos);
        }
        bool continued = false;
        pending += StripComment(physical, continued);
        // On the last line a '\' has nothing to join, so the line is handled as it is.
        if (continued && pos < text.size()) {
            continue;
        }
        std::string logical = std::move(pending);
        // A moved-from string has no specified content, so it is cleared before the next line is
        // added to it.
        pending.clear();
        const std::string_view t = TrimBlanks(logical);
        if (t.empty()) {
            continue;
        }
        if (t.front() == '[') {
            // A header without ']' takes the rest of the line as its name.
            const std::size_t close = t.find(']');
            const std::string name(TrimBlanks(
                t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
            auto it = std::find_if(raw.begin(), raw.end(),
                                   [&](const RawSection& s) { return EqualsNoCase(s.name, name); });
            if (it == raw.end()) {
                raw.push_back({name, {}});
            } else {
                // Lines of a repeated section go on at its end: move it last.
                RawSection s = std::move(*it);
                // The section is moved out first because erase invalidates the iterator. Keeping
                // the open section last lets lines go to raw.back(); as a result, headers A, B, A
                // leave the order B, A.
                raw.erase(it);
                raw.push_back(std::move(s));
            }
            continue;
        }
        // Lines ahead of the first header belong to no section and are dropped.
        if (!raw.empty()) {
            raw.back().lines.push_back(SplitLine(t));
        }
    }

    std::map<std::string, std::string, LessNoCase> strings;
    for (const RawSection& s : raw) {
        if (EqualsNoCase(s.name, "Strings")) {
            for (const RawLine& l : s.lines) {
                if (l.hasKey && !l.fields.empty()) {
                    // Only the first field counts, so a value with a comma needs quotes. emplace
                    // keeps the first of two equal names. The null table leaves '%' in names and
                    // values as it is.
                    strings.emplace(FieldValue(l.key, nullptr), FieldValue(l.fields.front(), nullptr));
                }
            }
        }
    }

    InfFile inf;
    for (const RawSection& s : raw) {
        // The lines of [Strings] stay unexpanded here too, so they match the table built from
        // them.
        const bool isStrings = EqualsNoCase(s.name, "Strings");
        Section out{s.name, {}};
        for (const RawLine& l : s.lines) {
            Line line;
            if (l.hasKey) {
                line.key = FieldValue(l.key, isStrings ? nullptr : &strings);
            }
            for (const std::string& f : l.fields) {
                line.fields.push_back(FieldValue(f, isStrings ? nullptr : &strings));
            }
            out.lines.push_back(std::move(line));
        }
        inf.m_sections.push_back(std::move(out));
    }

    bool signed_ = false;
    if (const Section* version = inf.Find("Version")) {
        // The loop does not stop at a match, so with several Signature lines the last one decides.
        for (const Line& l : version->lines) {
            if (EqualsNoCase(l.key, "Signature") && !l.fields.empty()) {
                const std::string& sig = l.fields.front();
                signed_ = EqualsNoCase(sig, "$Windows NT$") || EqualsNoCase(sig, "$Chicago$") ||
                          EqualsNoCase(sig, "$Windows 95$");
            }
        }
    }
    if (!signed_) {
        if (error != nullptr) {
            *error = ERROR_WRONG_INF_STYLE;
        }
        if (errorLine != nullptr) {
            *errorLine = 0;
        }
        return std::nullopt;
    }
    return inf;
}

const InfFile::Section* InfFile::Find(std::string_view name) const {
    // Parse has merged sections of one name, so the first match is the only one. The pointer
    // refers into this object.
    auto it = std::find_if(m_sections.begin(), m_sections.end(),
                           [name](const Section& s) { return EqualsNoCase(s.name, name); });
    return it == m_sections.end() ? nullptr : &*it;
}

} // namespace winsim
