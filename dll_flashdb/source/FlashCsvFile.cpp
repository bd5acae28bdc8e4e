#include "dll_flashdb/source/FlashCsvFile.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace flashcsv {

CsvLineReader::CsvLineReader(const std::string& path) {
    errno = 0;
    m_file.reset(std::fopen(path.c_str(), "rbe"));
    if (!m_file) {
        throw FileTypeError{CsvFileError::OpenFailed, errno};
    }
    // A folder opens for reading on this system; the first read would fail less clearly.
    struct stat st {};
    if (::fstat(::fileno(m_file.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw FileTypeError{CsvFileError::OpenFailed, EISDIR};
    }
}

std::optional<std::string> CsvLineReader::Next() {
    std::string line;
    bool any = false;
    int c = 0;
    while ((c = std::getc(m_file.get())) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back(static_cast<char>(c));
        if (line.size() > kMaxLineLength) { // room for a CR before the LF
            throw FileTypeError{CsvFileError::InvalidFile, 0};
        }
    }
    if (c == EOF && std::ferror(m_file.get())) {
        throw FileTypeError{CsvFileError::ReadFailed, errno};
    }
    if (!any) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() + 1 > kMaxLineLength) {
        throw FileTypeError{CsvFileError::InvalidFile, 0};
    }
    return line;
}

void CsvLineReader::Close() {
    if (std::fclose(m_file.release()) != 0) {
        throw FileTypeError{CsvFileError::CloseFailed, errno};
    }
}

namespace {

// Deletes the temporary file unless it was renamed into place.
struct TempFile {
    std::string path;
    int fd = -1;
    ~TempFile() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

} // namespace

void ReplaceFileContents(const std::string& path, const std::string& data) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = path;
    // Write through a link to the file it names, so the link stays.
    if (fs::is_symlink(target, ec)) {
        target = fs::weakly_canonical(target, ec);
        if (ec) {
            throw FileTypeError{CsvFileError::OpenFailed, ec.value()};
        }
    }
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw FileTypeError{CsvFileError::OpenFailed, EISDIR};
        }
        // A file the user may not write stays as it is, although its folder would allow a rename.
        if (::access(target.c_str(), W_OK) != 0) {
            throw FileTypeError{CsvFileError::OpenFailed, errno};
        }
        mode = st.st_mode & 07777;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    TempFile temp;
    temp.path = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // Created exclusively with mode 0600: nobody else reads the file while it is written.
    temp.fd = ::mkostemp(temp.path.data(), O_CLOEXEC);
    if (temp.fd < 0) {
        const int err = errno;
        temp.path.clear();
        throw FileTypeError{CsvFileError::OpenFailed, err};
    }
    if (::fchmod(temp.fd, mode) != 0) {
        throw FileTypeError{CsvFileError::OpenFailed, errno};
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(temp.fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileTypeError{CsvFileError::WriteFailed, errno};
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(temp.fd) != 0) {
        throw FileTypeError{CsvFileError::WriteFailed, errno};
    }
    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) {
        throw FileTypeError{CsvFileError::CloseFailed, errno};
    }
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
        throw FileTypeError{CsvFileError::WriteFailed, errno};
    }
    temp.path.clear();
}

} // namespace flashcsv
