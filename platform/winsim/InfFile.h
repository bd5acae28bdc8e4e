#pragma once

#include "platform/winsim/WinTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// An INF file read by the INF_STYLE_WIN4 rules:
//  - CR LF, LF and a CR alone each end a line;
//  - ';' outside quotes begins a comment; a '\' ending a line (outside quotes) joins the next one;
//  - "[name]" begins a section; sections of one name (any case) are one section, lines in file order;
//  - a line is "key = field, field, ..." or "field, field, ..."; '=' and ',' count outside quotes;
//  - a field is trimmed of blanks; "..." keeps its text as it stands, "" in it is one quote;
//  - outside quotes %name% becomes the [Strings] value of that name and %% a '%';
//  - [Version] must hold Signature "$Windows NT$", "$Chicago$" or "$Windows 95$".
class InfFile {
public:
    struct Line {
        std::string key; // "" when the line has none
        std::vector<std::string> fields;
    };
    struct Section {
        std::string name;
        std::vector<Line> lines;
    };

    // None, with ERROR_WRONG_INF_STYLE, when the signature is missing; `errorLine` gets its line (0).
    static std::optional<InfFile> Parse(std::string_view text, DWORD* error, UINT* errorLine);

    const Section* Find(std::string_view name) const;
    const std::vector<Section>& Sections() const { return m_sections; }

private:
    std::vector<Section> m_sections;
};

} // namespace winsim
