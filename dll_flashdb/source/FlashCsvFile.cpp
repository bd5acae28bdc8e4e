/*
 * Reads a text file line by line within fixed size limits, and replaces a file's contents as a
 * whole. Each failure found here leaves as a FileTypeError that carries the errno or a reason
 * text. A reader is used in order: construct it, call Next until it returns nothing, then call
 * Close once to learn of a failed close.
 */
#include "dll_flashdb/source/FlashCsvFile.h"

#include "platform/file/AtomicFile.h"
#include "platform/file/File.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace flashcsv {

CsvLineReader::CsvLineReader(const std::string& path) {
    struct stat st {};
    platform::file::ReadResult result;
    platform::file::Fd fd = platform::file::OpenRegularFile(path, kMaxCsvFile, st, result);
    switch (result.status) {
    case platform::file::ReadStatus::Ok:
        break;
    case platform::file::ReadStatus::NotAFile:
        // A folder opens for reading on this system; the first read would fail less clearly.
        if (S_ISDIR(st.st_mode)) {
            throw FileTypeError{CsvFileError::OpenFailed, EISDIR};
        }
        throw FileTypeError{CsvFileError::OpenFailed, 0, "not a regular file"};
    case platform::file::ReadStatus::TooLarge:
        throw FileTypeError{CsvFileError::OpenFailed, EFBIG, "larger than 16 MiB"};
    case platform::file::ReadStatus::Missing:
    case platform::file::ReadStatus::Failed:
        throw FileTypeError{CsvFileError::OpenFailed, result.error};
    }
    // fdopen takes over the descriptor only when it succeeds. Until Release, fd still owns it, so
    // a failure here leaks nothing, and releasing earlier would.
    m_file.reset(::fdopen(fd.Get(), "rb"));
    if (!m_file) {
        throw FileTypeError{CsvFileError::OpenFailed, errno};
    }
    fd.Release(); // the stream closes it now
}

std::optional<std::string> CsvLineReader::Next() {
    std::string line;
    // Tells an empty line from the end of the file: a lone LF sets it and gives an empty string,
    // while EOF at once gives nothing. A last line without an LF is still returned.
    bool any = false;
    int c = 0;
    while ((c = std::getc(m_file.get())) != EOF) {
        any = true;
        if (++m_read > kMaxCsvFile) { // grown since it was opened
            throw FileTypeError{CsvFileError::OpenFailed, EFBIG, "larger than 16 MiB"};
        }
        if (c == '\n') {
            break;
        }
        line.push_back(static_cast<char>(c));
        if (line.size() > kMaxLineLength) { // room for a CR before the LF
            throw FileTypeError{CsvFileError::InvalidFile, 0};
        }
    }
    // getc returns EOF for a read error too, so a partly read line is dropped here instead of
    // passing as the last one.
    if (c == EOF && std::ferror(m_file.get())) {
        throw FileTypeError{CsvFileError::ReadFailed, errno};
    }
    if (!any) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // The line end counts as one character: 4094 characters pass with LF or CRLF, while 4095 pass
    // the loop and fail here.
    if (line.size() + 1 > kMaxLineLength) {
        throw FileTypeError{CsvFileError::InvalidFile, 0};
    }
    return line;
}

void CsvLineReader::Close() {
    // release comes first because fclose ends the stream even when it fails, and the deleter must
    // not close it again.
    if (std::fclose(m_file.release()) != 0) {
        throw FileTypeError{CsvFileError::CloseFailed, errno};
    }
}

void ReplaceFileContents(const std::string& path, const std::string& data) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(target, ec)) {
        target = fs::weakly_canonical(target, ec);
        if (ec) {
            throw FileTypeError{CsvFileError::OpenFailed, ec.value()};
        }
    }
    struct stat st {};
    // When stat fails, as for a file not yet created, these checks are skipped and ReplaceFile
    // decides.
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw FileTypeError{CsvFileError::OpenFailed, EISDIR};
        }
        if (!S_ISREG(st.st_mode)) {
            throw FileTypeError{CsvFileError::OpenFailed, 0, "not a regular file"};
        }
        // A file the user may not write stays as it is, although its folder would allow a rename.
        if (::access(target.c_str(), W_OK) != 0) {
            throw FileTypeError{CsvFileError::OpenFailed, errno};
        }
    }
    // The link, when there is one, stays and its file is replaced, with its mode.
    platform::file::WriteFailure failure;
    if (!platform::file::ReplaceFile(path, data, -1, platform::file::Sync::Yes, true, nullptr, &failure)) {
        const CsvFileError error =
            failure.step == platform::file::WriteStep::Create  ? CsvFileError::OpenFailed
            : failure.step == platform::file::WriteStep::Close ? CsvFileError::CloseFailed
                                                               : CsvFileError::WriteFailed;
        throw FileTypeError{error, failure.error};
    }
}

} // namespace flashcsv
