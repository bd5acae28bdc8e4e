/*
 * Turns REGEDIT4 text into a tree of keys and values, and such a tree back into text. ApplyRegText
 * joins continued lines, resolves a key line to a node, and hands each value line after it to
 * ParseData, whose result goes into that node. WriteRegText walks one root with WriteKey and forms
 * the data through AppendValueData. Reader and writer mirror each other: a change to quoting, to
 * the NUL of a string or to the hex form on one side needs its match on the other, or saved text
 * no longer reads back as the same bytes.
 */
#include "platform/winsim/RegistryText.h"

#include "platform/text/Hex.h"
#include "platform/text/Lines.h"
#include "platform/text/LittleEndian.h"
#include "platform/winsim/IniText.h"

#include <algorithm>
#include <cstdio>

namespace winsim {

// The map compares names without case, so any spelling finds the key; null when there is none.
// Each key lives in its own heap object, so the pointer holds until that key or one above it is
// erased.
RegKey* RegKey::Subkey(std::string_view subName) const {
    auto it = subkeys.find(subName);
    return it == subkeys.end() ? nullptr : it->second.get();
}

// An existing key is returned as it is and keeps the spelling it was first created with.
RegKey& RegKey::CreateSubkey(std::string_view subName) {
    if (RegKey* k = Subkey(subName)) {
        return *k;
    }
    auto key = std::make_unique<RegKey>();
    key->name = std::string(subName);
    // Taken before the move: afterwards `key` is empty, while the object itself stays where it is.
    RegKey& ref = *key;
    subkeys.emplace(std::string(subName), std::move(key));
    return ref;
}

// A linear search without case. The pointer goes into the `values` vector, so an added or removed
// value may invalidate it.
RegValue* RegKey::Value(std::string_view valueName) {
    auto it = std::find_if(values.begin(), values.end(),
                           [valueName](const RegValue& v) { return EqualsNoCase(v.name, valueName); });
    return it == values.end() ? nullptr : &*it;
}

const RegValue* RegKey::Value(std::string_view valueName) const {
    // The other overload only searches, so casting const away changes nothing in the key.
    return const_cast<RegKey*>(this)->Value(valueName);
}

// Replacing keeps the value's place and the first spelling of its name; only type and data change.
// A new value goes to the end, which keeps the stored order.
void RegKey::SetValue(RegValue value) {
    if (RegValue* v = Value(value.name)) {
        v->type = value.type;
        v->data = std::move(value.data);
        return;
    }
    values.push_back(std::move(value));
}

bool RegKey::RemoveValue(std::string_view valueName) {
    return std::erase_if(values, [valueName](const RegValue& v) { return EqualsNoCase(v.name, valueName); }) >
           0;
}

// Creates the root on first use and accepts whatever name it gets; ApplyRegText passes only names
// that LongRootName returned.
RegKey& RegRoots::Root(std::string_view name) {
    auto it = roots.find(name);
    if (it == roots.end()) {
        it = roots.emplace(std::string(name), RegKey{}).first;
        it->second.name = std::string(name);
    }
    return it->second;
}

// An empty path is valid and gives an empty list, unlike an empty component, which gives none. For
// "A\" the second round starts at the end of the text, finds an empty part and fails.
std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty()) {
        return parts;
    }
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = path.find('\\', pos);
        const std::string_view part =
            path.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        if (part.empty()) {
            return std::nullopt;
        }
        parts.emplace_back(part);
        if (sep == std::string_view::npos) {
            return parts;
        }
        pos = sep + 1;
    }
}

namespace {

// Maps the short and long spellings to the one long name used as the key in RegRoots. An empty
// result means an unknown root, which ApplyRegText reports as an error.
std::string LongRootName(std::string_view name) {
    if (EqualsNoCase(name, "HKEY_LOCAL_MACHINE") || EqualsNoCase(name, "HKLM")) {
        return "HKEY_LOCAL_MACHINE";
    }
    if (EqualsNoCase(name, "HKEY_USERS") || EqualsNoCase(name, "HKU")) {
        return "HKEY_USERS";
    }
    return {};
}

// A quoted REGEDIT4 string at the start of `text`: its content, and `text` moved behind it. The text
// between escapes is taken whole: a hive's value may be tens of MiB.
std::optional<std::string> TakeQuoted(std::string_view& text) {
    // On failure `text` is left untouched; it is moved only once the closing quote is found.
    if (text.empty() || text.front() != '"') {
        return std::nullopt;
    }
    std::string out;
    std::size_t from = 1;
    std::size_t quote = text.find('"', from);
    while (quote != std::string_view::npos) {
        const std::size_t slash = text.find('\\', from);
        // No backslash before the quote, so this quote closes the string. It also holds when there
        // is no backslash left, since npos is larger than any position.
        if (slash > quote) {
            out.append(text.substr(from, quote - from));
            text.remove_prefix(quote + 1);
            return out;
        }
        out.append(text.substr(from, slash - from));
        const bool escape = slash + 1 < text.size() && (text[slash + 1] == '\\' || text[slash + 1] == '"');
        out.push_back(escape ? text[slash + 1] : '\\');
        from = slash + (escape ? 2 : 1);
        if (quote < from) {
            quote = text.find('"', from); // that one was escaped
        }
    }
    return std::nullopt;
}

// Appends `text` quoted, its backslashes and quotes escaped.
void AppendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t from = 0;
    std::size_t slash = text.find('\\');
    std::size_t quote = text.find('"');
    for (;;) {
        // Each position is searched again only after it has been used, so a long text is not
        // rescanned for every escape. npos is the largest value, so min gives the nearer hit, or
        // npos when both have run out.
        const std::size_t next = std::min(slash, quote);
        out.append(text.substr(from, next - from));
        if (next == std::string_view::npos) {
            break;
        }
        out.push_back('\\');
        out.push_back(text[next]);
        from = next + 1;
        if (next == slash) {
            slash = text.find('\\', from);
        } else {
            quote = text.find('"', from);
        }
    }
    out.push_back('"');
}

// Blanks are allowed around bytes and commas, and blank text is a valid empty list. Bytes are
// appended as they are read, so after a failure `out` may hold the first few.
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
    };
    skipBlanks();
    if (i == text.size()) {
        return true;
    }
    while (true) {
        skipBlanks();
        // Also catches a trailing comma: after "41," no two characters are left for the next byte.
        if (i + 2 > text.size()) {
            return false;
        }
        const int byte = platform::text::HexPairValue(text[i], text[i + 1]);
        if (byte < 0) {
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(byte));
        i += 2;
        skipBlanks();
        if (i == text.size()) {
            return true;
        }
        if (text[i] != ',') {
            return false;
        }
        ++i;
    }
}

// `maxDigits` must not exceed 8, or the shift by 16 per digit would drop the upper digits of a
// DWORD.
bool ParseHexNumber(std::string_view text, std::size_t maxDigits, DWORD& value) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    value = 0;
    for (char c : text) {
        const int d = platform::text::HexDigitValue(c);
        if (d < 0) {
            return false;
        }
        value = value * 16 + static_cast<DWORD>(d);
    }
    return true;
}

// The data part of a value line; `remove` for "-".
bool ParseData(std::string_view text, RegValue& value, bool& remove, std::string& why) {
    text = TrimBlanks(text);
    remove = false;
    if (text == "-") {
        remove = true;
        return true;
    }
    if (!text.empty() && text.front() == '"') {
        std::optional<std::string> s = TakeQuoted(text);
        // TakeQuoted has moved `text` behind the closing quote, so whatever is left besides blanks
        // is stray text.
        if (!s || !TrimBlanks(text).empty()) {
            why = "a string value must be one quoted text";
            return false;
        }
        value.type = REG_SZ;
        value.data.assign(s->begin(), s->end());
        // The quoted form leaves the terminating NUL out, but the stored bytes include it;
        // IsOneLineText looks for it when the value is written.
        value.data.push_back(0);
        return true;
    }
    if (StartsWithNoCase(text, "dword:")) {
        DWORD v = 0;
        if (!ParseHexNumber(TrimBlanks(text.substr(6)), 8, v)) {
            why = "dword: takes 1 to 8 hexadecimal digits";
            return false;
        }
        value.type = REG_DWORD;
        value.data.clear();
        platform::text::PutU32Le(value.data, v);
        return true;
    }
    if (StartsWithNoCase(text, "hex")) {
        std::string_view rest = text.substr(3);
        // Plain "hex:" means REG_BINARY; a type in parentheses replaces it. In "(7):41,00" the ')'
        // is at 2, so the one character between is parsed as the type and ":41,00" remains.
        DWORD type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            if (close == std::string_view::npos || !ParseHexNumber(rest.substr(1, close - 1), 8, type)) {
                why = "hex(<type>) takes the type in hexadecimal";
                return false;
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':' || !ParseHexBytes(rest.substr(1), value.data)) {
            why = "hex data is bytes of two hexadecimal digits separated by commas";
            return false;
        }
        value.type = type;
        return true;
    }
    why = "unknown value data";
    return false;
}

// Appends the bytes as two hex digits each, separated by commas.
void AppendHexList(std::string& out, const std::vector<std::uint8_t>& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t at = out.size();
    // Filled with commas first, so the loop sets only the digits: 3 bytes take 3 * 3 - 1 = 8
    // characters, as in 01,02,03. Empty data is handled apart because 0 * 3 - 1 would wrap around.
    out.resize(at + (data.empty() ? 0 : data.size() * 3 - 1), ',');
    char* p = out.data() + at;
    for (const std::uint8_t b : data) {
        p[0] = kDigits[b >> 4];
        p[1] = kDigits[b & 0x0f];
        p += 3;
    }
}

// A REG_SZ's text without its NUL.
std::string_view StringOf(const std::vector<std::uint8_t>& data) {
    // Needs at least one byte, or the size wraps around; IsOneLineText checks that before it calls
    // this.
    return {reinterpret_cast<const char*>(data.data()), data.size() - 1};
}

// Tells whether a string survives the quoted form: a single NUL, at the end, and no line break,
// since ApplyRegText reads by lines.
bool IsOneLineText(const std::vector<std::uint8_t>& data) {
    if (data.empty() || data.back() != 0) {
        return false;
    }
    const std::string_view text = StringOf(data);
    return text.find('\0') == std::string_view::npos && text.find('\r') == std::string_view::npos &&
           text.find('\n') == std::string_view::npos;
}

// Appends the REGEDIT4 form of a value's data (ValueDataText).
void AppendValueData(std::string& out, const RegValue& value) {
    // The short forms are used only where they give back the same bytes. Anything else, such as a
    // REG_DWORD that is not 4 bytes long, falls through to hex with its type.
    if (value.type == REG_SZ && IsOneLineText(value.data)) {
        AppendQuoted(out, StringOf(value.data));
        return;
    }
    char buf[24];
    if (value.type == REG_DWORD && value.data.size() == 4) {
        std::snprintf(buf, sizeof buf, "dword:%08x", platform::text::GetU32Le(value.data.data()));
        out += buf;
        return;
    }
    if (value.type == REG_BINARY) {
        out += "hex:";
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
        out += buf;
    }
    AppendHexList(out, value.data);
}

// Written straight into `out`: a value of tens of MiB is not copied again on its way.
void WriteKey(std::string& out, const std::string& path, const RegKey& key, bool isRoot) {
    // A root with neither ACL nor values gets no key line of its own; reading any of its subkeys
    // creates it again.
    if (!isRoot || key.acl || !key.values.empty()) {
        out += "[" + path + "]\r\n";
        if (key.acl) {
            out += "!acl=";
            AppendQuoted(out, *key.acl);
            out += "\r\n";
        }
        for (const RegValue& v : key.values) {
            // The default value has an empty name and is written as @.
            if (v.name.empty()) {
                out += '@';
            } else {
                AppendQuoted(out, v.name);
            }
            out += '=';
            AppendValueData(out, v);
            out += "\r\n";
        }
        out += "\r\n";
    }
    for (const auto& [name, sub] : key.subkeys) {
        // Uses the key's own name, so the spelling it was created with is what gets saved.
        WriteKey(out, path + "\\" + sub->name, *sub, false);
    }
}

} // namespace

std::vector<std::string> MultiStrings(const std::vector<std::uint8_t>& data) {
    std::vector<std::string> out;
    std::size_t end = data.size();
    // Drops just the NUL that closes the list; each one before it ends a string, even an empty
    // one. 41 00 00 gives "A", and 41 00 00 00 gives "A" and "".
    if (end > 0 && data[end - 1] == 0) {
        --end;
    }
    std::string current;
    for (std::size_t i = 0; i < end; ++i) {
        if (data[i] == 0) {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // Keeps a last string that has no NUL of its own, as in data cut short: 41 00 still gives "A".
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

// An empty list becomes a single NUL, which MultiStrings reads back as an empty list.
std::vector<std::uint8_t> MultiStringBytes(const std::vector<std::string>& strings) {
    std::vector<std::uint8_t> out;
    for (const std::string& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

std::string ValueDataText(const RegValue& value) {
    std::string out;
    AppendValueData(out, value);
    return out;
}

bool ApplyRegText(std::string_view text, RegRoots& roots, std::string* error) {
    // The key that value and !acl lines apply to; null until a key line is read and again after a
    // removal. Blank and comment lines leave it as it is.
    RegKey* current = nullptr;
    int lineNo = 0;
    std::size_t pos = 0;
    auto fail = [&](int at, const std::string& why) {
        if (error != nullptr) {
            *error = "line " + std::to_string(at) + ": " + why;
        }
        return false;
    };
    while (pos < text.size()) {
        // One logical line: a line ending in '\' goes on in the next (long hex lists).
        std::string logical;
        // Errors name the line on which a continued value starts, not the one where it ends.
        const int first = lineNo + 1;
        while (pos < text.size()) {
            std::string_view raw = platform::text::NextLine(text, pos);
            ++lineNo;
            raw = TrimBlanks(raw);
            if (!raw.empty() && raw.back() == '\\' && raw.front() != '[') {
                logical += raw.substr(0, raw.size() - 1);
                continue;
            }
            logical += raw;
            break;
        }
        std::string_view line = TrimBlanks(logical);
        if (line.empty() || line.front() == ';' || line == "REGEDIT4") {
            continue;
        }
        if (line.front() == '[') {
            // The last ']' closes the line, so a key name may itself contain one.
            const std::size_t close = line.rfind(']');
            if (close == std::string_view::npos || !TrimBlanks(line.substr(close + 1)).empty()) {
                return fail(first, "a key line is [<root>\\<path>]");
            }
            std::string_view path = line.substr(1, close - 1);
            const bool remove = !path.empty() && path.front() == '-';
            if (remove) {
                path.remove_prefix(1);
            }
            const std::optional<std::vector<std::string>> parts = SplitKeyPath(path);
            // Both a malformed path and an empty one, as in "[]", end up with an empty root and
            // fail below.
            const std::string root = parts && !parts->empty() ? LongRootName(parts->front()) : std::string();
            if (root.empty()) {
                return fail(first, "the key must begin with HKEY_LOCAL_MACHINE or HKEY_USERS and have no "
                                   "empty component");
            }
            RegKey* key = &roots.Root(root);
            if (remove) {
                // The old key may lie inside the tree about to be erased, so keeping the pointer
                // could leave it dangling. Values after a removal need a new key line.
                current = nullptr;
                for (std::size_t i = 1; key != nullptr && i < parts->size(); ++i) {
                    // The last component is erased from its parent and takes its subtree with it.
                    // A key missing on the way ends the loop, and that is no error.
                    if (i + 1 == parts->size()) {
                        auto it = key->subkeys.find((*parts)[i]);
                        if (it != key->subkeys.end()) {
                            key->subkeys.erase(it);
                        }
                    } else {
                        key = key->Subkey((*parts)[i]);
                    }
                }
                continue;
            }
            // Missing keys are created along the path and existing ones keep their contents, so
            // several texts can be applied on top of each other.
            for (std::size_t i = 1; i < parts->size(); ++i) {
                key = &key->CreateSubkey((*parts)[i]);
            }
            current = key;
            continue;
        }
        if (current == nullptr) {
            return fail(first, "a value needs a key line before it");
        }
        if (StartsWithNoCase(line, "!acl=")) {
            std::string_view rest = line.substr(5);
            std::optional<std::string> acl = TakeQuoted(rest);
            if (!acl || !TrimBlanks(rest).empty()) {
                return fail(first, "!acl takes one quoted SDDL text");
            }
            // Stored as text without being parsed; only the quoting is checked here.
            current->acl = *acl;
            continue;
        }
        RegValue value;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            std::optional<std::string> name = TakeQuoted(line);
            if (!name) {
                return fail(first, "a value line is \"<name>\"=<data> or @=<data>");
            }
            value.name = *name;
        }
        // Either branch has moved `line` behind the name, so '=' must come next, with blanks
        // allowed before it.
        line = TrimBlanks(line);
        if (line.empty() || line.front() != '=') {
            return fail(first, "'=' expected after the value name");
        }
        bool remove = false;
        std::string why;
        if (!ParseData(line.substr(1), value, remove, why)) {
            return fail(first, why);
        }
        if (remove) {
            // The result is ignored: removing a value that is not there is fine.
            current->RemoveValue(value.name);
        } else {
            current->SetValue(std::move(value));
        }
    }
    return true;
}

// `rootName` is written as given; for ApplyRegText to read the text back it must be a name
// LongRootName knows.
std::string WriteRegText(std::string_view rootName, const RegKey& root) {
    std::string out = "REGEDIT4\r\n\r\n";
    WriteKey(out, std::string(rootName), root, true);
    return out;
}

} // namespace winsim
