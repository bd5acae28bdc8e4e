#include "dll_flashdb/source/FlashCsvFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flashcsv {

CsvLineReader::CsvLineReader(const std::string& path) {
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throw FileTypeError{CsvFileError::OpenFailed, errno};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxCsvFile) {
        const int err = errno;
        ::close(fd);
        // A folder opens for reading on this system; the first read would fail less clearly.
        if (S_ISDIR(st.st_mode)) {
            throw FileTypeError{CsvFileError::OpenFailed, EISDIR};
        }
        if (!S_ISREG(st.st_mode)) {
            throw FileTypeError{CsvFileError::OpenFailed, err, "not a regular file"};
        }
        throw FileTypeError{CsvFileError::OpenFailed, EFBIG, "larger than 16 MiB"};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_file.reset(::fdopen(fd, "rb"));
    if (!m_file) {
        const int err = errno;
        ::close(fd);
        throw FileTypeError{CsvFileError::OpenFailed, err};
    }
}

std::optional<std::string> CsvLineReader::Next() {
    std::string line;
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

// A temporary of the save being made: deleted unless it was renamed into place; `lock` keeps it locked
// until then, so that another save does not take it for one a killed save left.
struct TempFile {
    std::string path;
    int fd = -1;
    int lock = -1;
    ~TempFile() {
        for (int d : {fd, lock}) {
            if (d >= 0) {
                ::close(d);
            }
        }
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

// ".<name>.XXXXXX" as mkostemp fills it in.
bool IsTemporaryOf(const std::string& entry, const std::string& name) {
    if (entry.size() != name.size() + 8 || entry.compare(0, name.size() + 2, "." + name + ".") != 0) {
        return false;
    }
    return std::all_of(entry.end() - 6, entry.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Temporaries of `name` nobody holds a lock on were left by killed saves.
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& name) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!IsTemporaryOf(it->path().filename().string(), name)) {
            continue;
        }
        const std::string full = it->path().string();
        const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        struct stat now {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(full.c_str(), &now) == 0 &&
            now.st_ino == st.st_ino) {
            ::unlink(full.c_str());
        }
        ::close(fd);
    }
}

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
    RemoveStaleTemporaries(folder, target.filename().string());
    TempFile temp;
    // A cleaner of another save may take a new file for a stale one in the instant before it is
    // locked; such a file is given up and another made.
    for (int attempt = 0; attempt < 3 && temp.lock < 0; ++attempt) {
        temp.path = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        // Created exclusively with mode 0600: nobody else reads the file while it is written.
        temp.fd = ::mkostemp(temp.path.data(), O_CLOEXEC);
        if (temp.fd < 0) {
            const int err = errno;
            temp.path.clear();
            throw FileTypeError{CsvFileError::OpenFailed, err};
        }
        struct stat own {};
        if (::flock(temp.fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(temp.fd, &own) == 0 && own.st_nlink > 0) {
            temp.lock = ::fcntl(temp.fd, F_DUPFD_CLOEXEC, 0);
        } else {
            ::close(temp.fd);
            temp.fd = -1;
            temp.path.clear();
        }
    }
    if (temp.lock < 0) {
        throw FileTypeError{CsvFileError::OpenFailed, errno};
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
    // The rename is a change of the folder: without this it may not outlive a power loss.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = dir >= 0 && ::fsync(dir) == 0;
    const int err = errno;
    if (dir >= 0) {
        ::close(dir);
    }
    if (!flushed) {
        throw FileTypeError{CsvFileError::WriteFailed, err};
    }
}

} // namespace flashcsv
