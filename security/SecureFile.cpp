#include "security/SecureFile.h"

#include "platform/file/AtomicFile.h"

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
    return platform::file::WriteAll(fd, data, size);
}

std::unique_ptr<platform::file::PendingFile> WriteTempBeside(const std::string& path, const void* data,
                                                             std::size_t size, mode_t mode) {
    auto temp = std::make_unique<platform::file::PendingFile>();
    if (!temp->Open(path, mode) || !temp->Append(data, size) || !temp->Finish(platform::file::Sync::Yes)) {
        return nullptr;
    }
    return temp;
}

bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, mode_t mode) {
    return platform::file::ReplaceFile(path, std::string_view(static_cast<const char*>(data), size),
                                       static_cast<int>(mode), platform::file::Sync::Yes, false);
}

ReplaceResult ReplaceWithBackup(platform::file::PendingFile& temp, const std::string& current,
                                const std::string& path, const std::string& backup) {
    bool movedOld = false;
    if (::rename(current.c_str(), backup.c_str()) == 0) {
        movedOld = true;
    } else if (errno != ENOENT) {
        temp.Discard();
        return ReplaceResult::BackupFailed;
    }
    if (::rename(temp.TempName().c_str(), path.c_str()) != 0) {
        temp.Discard();
        if (movedOld) {
            ::rename(backup.c_str(), current.c_str());
        }
        return ReplaceResult::RenameFailed;
    }
    temp.Placed();
    return platform::file::SyncFolder(path) ? ReplaceResult::Ok : ReplaceResult::NotFlushed;
}

} // namespace security::detail
