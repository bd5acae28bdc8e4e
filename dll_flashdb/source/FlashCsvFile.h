#pragma once

// File access of the flash database's CSV reader and writer.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace flashcsv {

enum class CsvFileError : int {
    OutOfMemory = 0,
    InvalidFile = 1,
    OpenFailed = 3,
    ReadFailed = 4,
    WriteFailed = 5,
    CloseFailed = 6,
    EmptyFile = 7,
};

// Raised inside one load or save and caught by it; sysError is the errno behind the failure, `reason`
// the text that stands for it when no errno says it.
struct FileTypeError {
    CsvFileError error;
    int sysError = 0;
    const char* reason = nullptr;
};

// Longest line, with its line end as a text stream reads it (one character).
inline constexpr std::size_t kMaxLineLength = 4095;
// Largest database file read: the built-in table takes a few dozen KiB.
inline constexpr std::size_t kMaxCsvFile = std::size_t{16} << 20;

// Lines of a text file with LF or CRLF ends, handed out without their ends.
class CsvLineReader {
public:
    // Opens the file; raises OpenFailed, also for what is not a regular file (a FIFO is never waited
    // on) and for a file above kMaxCsvFile.
    explicit CsvLineReader(const std::string& path);
    // The next line, or nothing at the end of the file. Raises ReadFailed, and InvalidFile for a line
    // longer than kMaxLineLength.
    std::optional<std::string> Next();
    // Raises CloseFailed.
    void Close();

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> m_file;
    std::size_t m_read = 0;
};

// Writes `data` to a temporary file in the target's folder and renames it into place (the platform's
// atomic file), so that a failed save leaves the old file whole; the file and its folder are flushed to
// the disk, and temporaries that killed saves of the same file left behind are removed first. Raises
// OpenFailed, WriteFailed or CloseFailed.
void ReplaceFileContents(const std::string& path, const std::string& data);

} // namespace flashcsv
