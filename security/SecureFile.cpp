#include "security/SecureFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace security::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int UniqueFd::Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

OpenResult OpenForReading(const std::string& path, UniqueFd& fd, bool& othersCanRead) {
    othersCanRead = false;
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f.Valid()) {
        return OpenResult::NotOpened;
    }
    struct stat st {};
    if (::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return OpenResult::NotOpened;
    }
    const int flags = ::fcntl(f.Get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(f.Get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    othersCanRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    fd = std::move(f);
    return OpenResult::Ok;
}

long ReadUpTo(int fd, char* buffer, std::size_t limit) {
    std::size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::read(fd, buffer + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

bool ReadUpTo(int fd, std::size_t limit, std::string& data) {
    data.assign(limit, '\0');
    const long n = ReadUpTo(fd, data.data(), limit);
    data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n >= 0;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string WriteTempBeside(const std::string& path, const void* data, std::size_t size, mode_t mode) {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    // mkostemp creates with O_EXCL and mode 0600, so nothing else can read the file while it is
    // being written; the final mode is set before the first byte goes in.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        return {};
    }
    bool ok = ::fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), data, size) && ::fsync(fd.Get()) == 0;
    if (::close(fd.Release()) != 0) {
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return {};
    }
    return temp;
}

bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, mode_t mode) {
    const std::string temp = WriteTempBeside(path, data, size, mode);
    if (temp.empty()) {
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

ReplaceResult ReplaceWithBackup(const std::string& temp, const std::string& current, const std::string& path,
                                const std::string& backup) {
    bool movedOld = false;
    if (::rename(current.c_str(), backup.c_str()) == 0) {
        movedOld = true;
    } else if (errno != ENOENT) {
        ::unlink(temp.c_str());
        return ReplaceResult::BackupFailed;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        if (movedOld) {
            ::rename(backup.c_str(), current.c_str());
        }
        return ReplaceResult::RenameFailed;
    }
    return ReplaceResult::Ok;
}

} // namespace security::detail
