#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// The private-profile functions every settings file of the system is read and written with
// (korvane.ini, pki_data.ini, partition tables), with the rules of the files written on Windows:
//  - section and key names match case-insensitively (ASCII); the first section of a name and the first
//    matching key in it count;
//  - a section header is "[name]" after leading blanks, text after ']' is ignored;
//  - a line whose first non-blank character is ';' is a comment; ';' and '#' inside a value are data;
//  - the value is the text after the first '=', blanks stripped at both ends, then one pair of matching
//    outer quotes removed;
//  - lines split at LF, a trailing CR dropped, a UTF-8 BOM on the first line skipped.
// Writes rewrite one line in place (or add one at the end of the section, or a new section at the end
// of the file), keep every other byte, end new lines with CRLF, and replace the file atomically.
// Every call reads the file afresh; one process-wide mutex serialises all calls.
namespace platform::profile {

// Buffer sizes of the two reads the system uses: at most size - 1 characters are returned.
inline constexpr std::size_t kReadBuffer = 255;
inline constexpr std::size_t kLongReadBuffer = 513;

// The value of `key` in `section`, or the empty text for a missing file, section or key.
std::string GetString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::size_t bufferSize = kReadBuffer);

// Writes `key=value` into `section`, creating the file and the section when missing.
// Returns false when the file cannot be written (the old file is then left whole) or when a name or the
// value would break the file's structure (a CR or LF anywhere, '=' in a key, ']' in a section name).
bool WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value);

// Removes every line of the first section of that name but its header; a missing section is created
// empty. Returns false as WriteString does.
bool ClearSection(const std::filesystem::path& file, std::string_view section);

} // namespace platform::profile
