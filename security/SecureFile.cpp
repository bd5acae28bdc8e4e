#include "security/SecureFile.h"

#include "platform/file/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace security::detail {
namespace {

std::atomic<StepHook> g_stepHook{nullptr};

void Stepped() {
    if (const StepHook hook = g_stepHook.load()) {
        hook();
    }
}

// Copies the open file `from` into a new file that replaces `backup`, with `mode`; on false `error` is
// the errno of the step that failed.
bool CopyOver(int from, mode_t mode, const std::string& backup, int& error) {
    platform::file::PendingFile copy;
    if (!copy.Open(backup, mode)) {
        error = copy.Error();
        return false;
    }
    char buffer[16384];
    bool copied = true;
    for (;;) {
        const long n = platform::file::ReadUpTo(from, buffer, sizeof buffer);
        if (n < 0 || (n > 0 && !copy.Append(buffer, static_cast<std::size_t>(n)))) {
            error = n < 0 ? errno : copy.Error();
            copied = false;
            break;
        }
        if (static_cast<std::size_t>(n) < sizeof buffer) {
            break;
        }
    }
    // The old file may be a private key: no copy of it stays in memory.
    ::explicit_bzero(buffer, sizeof buffer);
    if (!copied || !copy.Finish(platform::file::Sync::Yes)) {
        error = copied ? copy.Error() : error;
        return false;
    }
    Stepped();
    if (::rename(copy.TempName().c_str(), backup.c_str()) != 0) {
        error = errno;
        return false; // the copy's temporary goes with it
    }
    copy.Placed();
    Stepped();
    return true;
}

} // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
    return platform::file::WriteAll(fd, data, size);
}

std::unique_ptr<platform::file::PendingFile> WriteTempBeside(const std::string& path, const void* data,
                                                             std::size_t size, mode_t mode, int* error) {
    auto temp = std::make_unique<platform::file::PendingFile>();
    if (!temp->Open(path, mode) || !temp->Append(data, size) || !temp->Finish(platform::file::Sync::Yes)) {
        if (error != nullptr) {
            *error = temp->Error();
        }
        return nullptr;
    }
    return temp;
}

bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, mode_t mode) {
    return platform::file::ReplaceFile(path, std::string_view(static_cast<const char*>(data), size),
                                       static_cast<int>(mode), platform::file::Sync::Yes, false);
}

ReplaceResult ReplaceWithBackup(platform::file::PendingFile& temp, const std::string& current,
                                const std::string& path, const std::string& backup, int* error) {
    int failed = 0;
    const auto fail = [&](ReplaceResult result) {
        if (error != nullptr) {
            *error = failed;
        }
        temp.Discard();
        return result;
    };
    // The old file is copied to the backup and the new one renamed over it: the name holds a whole
    // file at every moment, whenever the save is killed.
    struct stat old {};
    bool hadOld = false;
    {
        platform::file::ReadResult opened;
        const platform::file::Fd fd =
            platform::file::OpenRegularFile(current, std::numeric_limits<std::size_t>::max(), old, opened);
        if (fd.Valid()) {
            if (!CopyOver(fd.Get(), old.st_mode & 07777, backup, failed)) {
                return fail(ReplaceResult::BackupFailed);
            }
            hadOld = true;
        } else if (opened.status != platform::file::ReadStatus::Missing) {
            failed = opened.error;
            return fail(ReplaceResult::BackupFailed);
        }
    }
    if (::rename(temp.TempName().c_str(), path.c_str()) != 0) {
        failed = errno;
        return fail(ReplaceResult::RenameFailed);
    }
    temp.Placed();
    Stepped();
    // The old file under a name in another letter case lives on as the backup only; on a file system
    // that ignores case that name is the new file now, and stays.
    if (struct stat now{}; hadOld && current != path && ::stat(current.c_str(), &now) == 0 &&
                           now.st_dev == old.st_dev && now.st_ino == old.st_ino) {
        ::unlink(current.c_str());
    }
    return platform::file::SyncFolder(path) ? ReplaceResult::Ok : ReplaceResult::NotFlushed;
}

void SetReplaceStepHookForTesting(StepHook hook) {
    g_stepHook.store(hook);
}

} // namespace security::detail
