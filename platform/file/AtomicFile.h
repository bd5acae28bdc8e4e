#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file/File.h"

// Files the program rewrites (settings, the flash database, keys) are written to a temporary file in
// the same folder and renamed into place: a reader sees the old file or the new one, never a part of
// either, and a failed write leaves the old file whole.
namespace platform::file {

// Writes all of `data` at the file's position, retrying short writes; false on an error.
bool WriteAll(int fd, const void* data, std::size_t size);

enum class Sync {
    No,  // enough for the file system to keep the rename atomic (settings)
    Yes, // the data and the rename reach the disk before the call returns (keys and other files that
         // must survive power loss)
};

// Temporaries are ".<name>.kvrtmp-XXXXXX" beside the file (for a name too long for that to fit NAME_MAX,
// its first 231 bytes, '~' and 8 hex digits of a hash of the whole name stand for <name>), created
// exclusively with mode 0600 (never through a symbolic link); the file's own mode is set before it takes the
// file's place. Only a regular file is ever replaced: a name held by a device, a FIFO or a folder (also at
// the end of a followed link) fails the save with EPERM or EISDIR and is left as it is. A save holds a lock
// on its temporary until the rename puts it in place, so that the next save of the same file, which removes
// the temporaries that killed saves left behind, tells them from the one of a save that still runs.

// Which step of a replace failed, and the errno behind it.
enum class WriteStep {
    Create, // the temporary could not be made
    Write,  // its bytes, its mode or its flush
    Close,  // the close reported a write the file system could not keep
    Rename, // it could not take the file's place
    Folder, // in place, but the folder could not be flushed
};
struct WriteFailure {
    WriteStep step = WriteStep::Create;
    int error = 0;
};

// Writes `data` into a temporary beside `path` and renames it over `path`. `mode` < 0 keeps the mode of
// the file replaced (0644 for a new file). A symbolic link at `path` is followed when `followLink` is
// true (the link stays, its target is replaced); otherwise the link itself is replaced. With Sync::Yes
// the file is flushed before and the folder after the rename. `written`, when given, receives the
// status of the new file taken before the rename, so that it describes these bytes whatever another
// program renames into place afterwards. On false, `failure` (when given) says where it failed.
bool ReplaceFile(const std::filesystem::path& path, std::string_view data, int mode = -1,
                 Sync sync = Sync::No, bool followLink = true, struct stat* written = nullptr,
                 WriteFailure* failure = nullptr);

// A file written piece by piece that appears only whole: the pieces go into a temporary beside the
// path, Commit renames it over the path, and a file given up or never committed is removed. A caller
// that puts the file in place itself (with a backup of the old one, say) calls Finish, renames
// TempName(), and then Placed(); the temporary stays locked until then. `Error()` holds the errno of the
// call that failed.
class PendingFile {
public:
    PendingFile();
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary for `path` (0644 unless `mode` says otherwise), first removing the ones
    // killed saves of `path` left; false when it cannot be created.
    bool Open(const std::filesystem::path& path, mode_t mode = 0644);
    bool IsOpen() const;
    bool Append(const void* data, std::size_t size);
    // The temporary closed and renamed over the path; false (and nothing left) when either fails.
    bool Commit();
    // The temporary given its mode, flushed with Sync::Yes and closed, still locked under TempName();
    // false (and nothing left) when one of these fails.
    bool Finish(Sync sync);
    const std::string& TempName() const;
    // The caller renamed the finished temporary: nothing is removed any more.
    void Placed();
    // Removes the temporary; nothing is left of the file.
    void Discard();
    int Error() const { return error_; }
    const std::filesystem::path& Path() const { return path_; }

private:
    struct Temp;
    std::unique_ptr<Temp> temp_;
    std::filesystem::path path_;
    mode_t mode_ = 0644;
    int error_ = 0;
};

// Removes the temporaries killed saves of `path` left (beside the file a followed link names, as
// ReplaceFile writes it), which every save does first; for callers that find nothing to store. The
// temporary of a save that still runs, and any other file, stays.
void RemoveKilledSaveTemporaries(const std::filesystem::path& path, bool followLink = true);

// Flushes the folder holding `path`, so that a rename into it survives power loss; false on an error.
bool SyncFolder(const std::filesystem::path& path);

// Tests only: the call every flush above goes through (fsync by default); nullptr restores fsync.
using SyncCall = int (*)(int fd);
void SetSyncCallForTesting(SyncCall call);

} // namespace platform::file
