#include "platform/tracefile/TraceFile.h"

#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::tracefile {
namespace {

// A trace file stays open from one line to the next: on this kind of machine every system call is
// dear, and an open and a close per line cost twice the write. Before each line the name is looked up
// again, so a file removed, renamed or replaced meanwhile is opened again by its name, as a fresh open
// would do.
struct OpenFile {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;

    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool Is(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// Only a regular file is traced into. A FIFO at the name would hold every writer, the window's thread
// and each worker alike, in the open until a reader came, and then in a write once the pipe filled:
// the open does not wait, and what it opened is refused unless it is a file. `st` gets its status.
int OpenToAppend(const std::filesystem::path& path, struct stat& st) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EPERM;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Set when the open files go (at exit, or when the library that holds them is unloaded): a line
// traced after that opens and closes its file itself. Constant-initialised and never destroyed.
constinit std::atomic<bool> filesGone{false};

class OpenFiles {
public:
    OpenFiles() = default;
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;
    ~OpenFiles() { filesGone = true; }

    // The open file `path` names now, opened (and created) when it is not open yet; null when it
    // cannot be opened (errno tells why).
    std::shared_ptr<OpenFile> Get(const std::filesystem::path& path) {
        struct stat named {};
        const bool exists = ::stat(path.c_str(), &named) == 0;
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(files_.begin(), files_.end(),
                                     [&](const auto& f) { return f->path == path.native(); });
        if (it != files_.end()) {
            if (exists && (*it)->Is(named)) {
                std::rotate(it, it + 1, files_.end()); // the most recently used goes last
                return files_.back();
            }
            files_.erase(it);
        }
        auto file = std::make_shared<OpenFile>();
        file->path = path.native();
        struct stat opened {};
        file->fd = OpenToAppend(path, opened);
        if (file->fd < 0) {
            return nullptr;
        }
        file->dev = opened.st_dev;
        file->ino = opened.st_ino;
        if (files_.size() == kMost) {
            files_.erase(files_.begin());
        }
        files_.push_back(file);
        return file;
    }

    // After a failed write: the next line opens the file again.
    void Forget(const std::shared_ptr<OpenFile>& file) {
        std::lock_guard lock(mutex_);
        std::erase(files_, file);
    }

private:
    static constexpr std::size_t kMost = 8;
    std::mutex mutex_;
    std::vector<std::shared_ptr<OpenFile>> files_; // the most recently used last
};

OpenFiles* Files() {
    if (filesGone) {
        return nullptr;
    }
    static OpenFiles files;
    return &files;
}

} // namespace

bool AppendLine(const std::filesystem::path& file, std::string_view line) {
    OpenFiles* files = Files();
    if (files == nullptr) {
        struct stat opened {};
        const int fd = OpenToAppend(file, opened);
        if (fd < 0) {
            return false;
        }
        const bool written = platform::file::WriteAll(fd, line.data(), line.size());
        const int writeError = errno;
        ::close(fd);
        errno = writeError;
        return written;
    }
    const std::shared_ptr<OpenFile> open = files->Get(file);
    if (!open) {
        return false;
    }
    if (!platform::file::WriteAll(open->fd, line.data(), line.size())) {
        const int writeError = errno;
        files->Forget(open);
        errno = writeError;
        return false;
    }
    return true;
}

std::string FormatElapsed(uint32_t elapsedMs) {
    const unsigned minutes = elapsedMs / 60000u;
    const unsigned seconds = (elapsedMs / 1000u) % 60u;
    const unsigned millis = elapsedMs % 1000u;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u'%02u\"%03u", minutes, seconds, millis);
    return buf;
}

std::string FormatElapsed(uint32_t startTick, uint32_t nowTick) {
    return FormatElapsed(static_cast<uint32_t>(nowTick - startTick));
}

} // namespace platform::tracefile
