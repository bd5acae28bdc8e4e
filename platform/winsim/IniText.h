#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// A whole INI file held line by line: the machine's own files (machine.ini, devices.ini, netcfg.ini)
// and profile files on its disks. Section and key names compare without case; a key's value is the
// text after its first '=', blanks trimmed. Comment and blank lines are kept as they stand; a key may
// occur more than once in a section (wininit.ini's "NUL"), Get returns the first. CR LF, LF and a CR
// alone each end a line.
class IniText {
public:
    struct Line {
        std::string text; // as it stands in the file
        bool isKey = false;
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Line> lines;

        const std::string* Get(std::string_view key) const;
        // Rewrites the first line of `key`, or adds one at the section's end.
        void Set(std::string_view key, std::string_view value);
        void Remove(std::string_view key);
        std::vector<const Line*> Keys() const;
    };

    static IniText Parse(std::string_view text);
    // One line of a section as it would be read from a file.
    static Line ParseLine(std::string_view text);
    // Lines end with CRLF, as files written on Windows.
    std::string Write() const;

    const Section* Find(std::string_view name) const;
    Section* Find(std::string_view name);
    // The first section of that name, added at the end when missing.
    Section& Get(std::string_view name);
    void Remove(std::string_view name);
    const std::vector<Section>& Sections() const { return m_sections; }

    // Shorthand for one key of one section.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    void Set(std::string_view section, std::string_view key, std::string_view value);

private:
    std::vector<Line> m_preamble; // lines before the first section
    std::vector<Section> m_sections;
};

// The most the machine reads of one host file: its INI files (machine.ini, devices.ini, netcfg.ini),
// profile and INF files on its disks, and seeds; a registry hive, events.log, and a file a seed copies
// onto a disk.
inline constexpr std::size_t kIniFileLimit = std::size_t{16} << 20;
inline constexpr std::size_t kHiveFileLimit = std::size_t{64} << 20;

enum class IfMissing {
    Empty,  // a file not there yet reads as empty
    Refuse, // ... is an error
};
// A whole regular file of the host of at most `limit` bytes. A FIFO, a device or a folder is refused at
// once, never waited on. False with the reason, naming the file, in `error`.
bool ReadHostFile(const std::filesystem::path& file, std::size_t limit, IfMissing missing, std::string& text,
                  std::string* error);

// Blanks (space, tab) trimmed at both ends.
std::string_view TrimBlanks(std::string_view text);

} // namespace winsim
