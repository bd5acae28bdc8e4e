#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Files the program rewrites (settings, the flash database, keys) are written to a temporary file in
// the same folder and renamed into place: a reader sees the old file or the new one, never a part of
// either, and a failed write leaves the old file whole. Files read from outside are opened without
// blocking, only when they are regular files, and only up to a stated size.
namespace platform::file {

// Writes all of `data` at the file's position, retrying short writes; false on an error.
bool WriteAll(int fd, const void* data, std::size_t size);

enum class Sync {
    No,  // enough for the file system to keep the rename atomic (settings)
    Yes, // the data and the rename reach the disk before the call returns (keys and other files that
         // must survive power loss)
};

// Writes `data` into a new file beside `path` (".<name>.XXXXXX", created exclusively, never through a
// symbolic link, with `mode` set before the first byte goes in) and returns its name, or "" when it
// cannot be created or written (nothing is left behind then). Temporaries of `path` that a killed save
// left behind are removed first (a temporary whose writer still runs is locked and stays).
std::string WriteTempBeside(const std::filesystem::path& path, std::string_view data, mode_t mode, Sync sync);

// WriteTempBeside, then renamed over `path`. `mode` < 0 keeps the mode of the file replaced (0644 for a
// new file). A symbolic link at `path` is followed when `followLink` is true (the link stays, its target
// is replaced); otherwise the link itself is replaced. With Sync::Yes the folder is flushed after the
// rename. `written`, when given, receives the status of the new file taken before the rename, so that
// it describes these bytes whatever another program renames into place afterwards.
bool ReplaceFile(const std::filesystem::path& path, std::string_view data, int mode = -1,
                 Sync sync = Sync::No, bool followLink = true, struct stat* written = nullptr);

// A file written piece by piece that appears only whole: the pieces go into a temporary beside the
// path (as WriteTempBeside makes it), Commit renames it over the path, and a file given up or never
// committed is removed. `Error()` holds the errno of the call that failed.
class PendingFile {
public:
    PendingFile();
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary for `path` (0644 unless `mode` says otherwise); false when it cannot be.
    bool Open(const std::filesystem::path& path, mode_t mode = 0644);
    bool IsOpen() const;
    bool Append(const void* data, std::size_t size);
    // The temporary closed and renamed over the path; false (and nothing left) when either fails.
    bool Commit();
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

// Flushes the folder holding `path`, so that a rename into it survives power loss; false on an error.
bool SyncFolder(const std::filesystem::path& path);

// Tests only: the call every flush above goes through (fsync by default); nullptr restores fsync.
using SyncCall = int (*)(int fd);
void SetSyncCallForTesting(SyncCall call);

enum class ReadStatus {
    Ok,
    Missing,  // no file of that name
    NotAFile, // a folder, a FIFO, a device...: never read, never waited on
    TooLarge, // above the limit the caller gave
    Failed,   // no right to read it, or a read error
};
struct ReadResult {
    ReadStatus status = ReadStatus::Ok;
    int error = 0; // errno behind Missing and Failed
    bool Ok() const { return status == ReadStatus::Ok; }
};

// Opens a regular file for reading without blocking on a FIFO or a device, and refuses it when it
// holds more than `limit` bytes. Returns the descriptor (the caller closes it) and its status in `st`,
// or -1 with the reason in `result`.
int OpenRegularFile(const std::filesystem::path& path, std::size_t limit, struct stat& st,
                    ReadResult& result);
// Reads an opened file to its end into `data`; TooLarge when it holds more than `limit` bytes (it may
// have grown since it was opened).
ReadResult ReadOpened(int fd, std::size_t limit, std::string& data);
// Both: the whole of a regular file of at most `limit` bytes.
ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t limit, std::string& data);
// A message for the operator: "<path> is not a regular file", "<path> is larger than 16 MiB"...
std::string Describe(const std::filesystem::path& path, const ReadResult& result, std::size_t limit);

} // namespace platform::file
