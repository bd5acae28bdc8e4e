#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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
//  - CR LF, LF and a CR alone each end one line; a UTF-8 BOM on the first line is skipped.
// Writes rewrite one line in place (or add one at the end of the section, or a new section at the end
// of the file), keep every other byte, end new lines with CRLF, and replace the file atomically.
// Every call looks at the file afresh; one process-wide mutex serialises all calls. A file that is not a
// regular file, or is larger than kFileLimit, is never read (it reads as empty) and never replaced; a write
// that would make a file larger than kFileLimit fails and leaves the file as it was.
namespace platform::profile {

// Buffer sizes of the two reads the system uses: at most size - 1 characters are returned.
inline constexpr std::size_t kReadBuffer = 255;
inline constexpr std::size_t kLongReadBuffer = 513;
// Largest settings file read.
inline constexpr std::size_t kFileLimit = std::size_t{16} << 20;

// The value of `key` in `section`, or the empty text for a missing file, section or key.
std::string GetString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::size_t bufferSize = kReadBuffer);

// Writes `key=value` into `section`, creating the file and the section when missing.
// Returns false when the file cannot be written (the old file is then left whole), when the file would
// be larger than kFileLimit, when a name or the value would break the file's structure (a CR or LF anywhere,
// '=' in a key, ']' in a section name), or when a name would not read back as itself (blanks at either end of
// the key or the section name, a key's leading ';' or '[').
bool WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value);

// Removes every line of the first section of that name but its header; a missing section is created
// empty. Returns false as WriteString does.
bool ClearSection(const std::filesystem::path& file, std::string_view section);

// Why a file that exists is not read ("... is larger than 16 MiB: it is not read"), or "" when it can be
// read or does not exist.
std::string ReadProblem(const std::filesystem::path& file);

// Many reads and writes of one file, applied to its text in memory under the rules above and stored by
// Commit() as one replace of the file: all of them reach the file, or none does. The bytes stored are
// the ones the same calls made one by one would leave. Reads see the writes made so far. What other
// callers write to the file before Commit() is kept: the batch's writes are applied to the file as it
// is then. One thread at a time.
class Batch {
public:
    explicit Batch(std::filesystem::path file);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    std::string GetString(std::string_view section, std::string_view key,
                          std::size_t bufferSize = kReadBuffer) const;
    // False for texts that would break the file's structure, when the file could not be read, and for a
    // write that would take the text past kFileLimit: that write is not kept, and Commit() then stores
    // nothing and says why.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool ClearSection(std::string_view section);

    // Replaces the file once with everything written; true also when nothing was written. A commit that
    // stores nothing still removes what killed saves of the file left beside it, as a store does. On
    // false the file is as it was and Error() says why.
    bool Commit();
    const std::string& Error() const;
    const std::filesystem::path& File() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace platform::profile
