#include "platform/tracefile/TraceFile.h"

#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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
// would do. Only a regular file is traced into (a FIFO would hold every writer, the window's thread and
// each worker alike): platform::file::OpenToAppend refuses the rest without waiting.
struct OpenFile {
    std::string path;
    platform::file::Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;

    bool Is(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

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
    // cannot be opened (errno and `why` tell why).
    std::shared_ptr<OpenFile> Get(const std::filesystem::path& path, platform::file::ReadResult& why) {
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
        file->fd = platform::file::OpenToAppend(path, platform::file::Create::Yes, opened, why);
        if (!file->fd.Valid()) {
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

bool AppendLine(const std::filesystem::path& file, std::string_view line,
                platform::file::ReadResult* failure) {
    platform::file::ReadResult why;
    bool written = false;
    if (OpenFiles* files = Files(); files == nullptr) {
        struct stat opened {};
        const platform::file::Fd fd =
            platform::file::OpenToAppend(file, platform::file::Create::Yes, opened, why);
        written = fd.Valid() && platform::file::WriteAll(fd.Get(), line.data(), line.size());
    } else if (const std::shared_ptr<OpenFile> open = files->Get(file, why)) {
        written = platform::file::WriteAll(open->fd.Get(), line.data(), line.size());
        if (!written) {
            const int writeError = errno;
            files->Forget(open);
            errno = writeError;
        }
    }
    if (!written && why.Ok()) {
        why = {platform::file::ReadStatus::Failed, errno};
    }
    if (failure != nullptr) {
        *failure = why;
    }
    if (!written) {
        errno = why.error;
    }
    return written;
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
