#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Every file the program reads from outside or appends to is opened here: without waiting on a FIFO or a
// device put at its name, only when what opened is a regular file, and (for a read) only up to a stated
// size. The descriptor comes back in an Fd, which closes it.
namespace platform::file {

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // The descriptor, no longer closed here.
    int Release();

private:
    int fd_ = -1;
};

enum class ReadStatus {
    Ok,
    Missing,  // no file of that name
    NotAFile, // a folder, a FIFO, a device...: never read, never waited on
    TooLarge, // above the limit the caller gave
    Failed,   // no right to read it, or a read error
};
// Why an open or a read failed (an append open uses Ok, Missing, NotAFile and Failed too).
struct ReadResult {
    ReadStatus status = ReadStatus::Ok;
    int error = 0; // errno behind Missing and Failed
    bool Ok() const { return status == ReadStatus::Ok; }
};

// Opens a regular file for reading without blocking on a FIFO or a device, and refuses it when it
// holds more than `limit` bytes. The descriptor stays non-blocking: a read that would wait (a regular
// file such as /proc/kmsg) fails with EAGAIN at once, as a read error. Returns the descriptor and its status
// in `st`, or an invalid Fd with the reason in `result`.
Fd OpenRegularFile(const std::filesystem::path& path, std::size_t limit, struct stat& st, ReadResult& result);
// Reads an opened file to its end into `data`; TooLarge when it holds more than `limit` bytes (it may
// have grown since it was opened).
ReadResult ReadOpened(int fd, std::size_t limit, std::string& data);
// Reads at most `limit` bytes from the current position into `buffer` (fewer only at the end of the
// file); the count read, or -1 on a read error.
long ReadUpTo(int fd, char* buffer, std::size_t limit);
// The same into a text; false (and `data` empty) on a read error.
bool ReadUpTo(int fd, std::size_t limit, std::string& data);
// Reads at most `limit` bytes at `offset`, leaving the descriptor's position as it was (fewer only at the
// end of the file); the count read, or -1 on a read error.
long ReadAt(int fd, char* buffer, std::size_t limit, std::uint64_t offset);
// Both: the whole of a regular file of at most `limit` bytes.
ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t limit, std::string& data);
// True when `path` is a regular file holding exactly `data`: a generated file that would not change is
// then left as it is, and nothing built from it is built again.
bool HoldsExactly(const std::filesystem::path& path, std::string_view data);
// A message for the operator: "<path> is not a regular file", "<path> is larger than 16 MiB"...
std::string Describe(const std::filesystem::path& path, const ReadResult& result, std::size_t limit);

// A name that leads to the file `fd` holds open, whatever the file's own name leads to now: for a callee
// in this process that takes a file by its name only.
std::string NameOfOpened(int fd);

enum class Create { No, Yes };
// Opens a file to append to (created with mode 0644 when `create` says so). A FIFO at the name would hold
// the writer in the open until a reader came, and then in a write once the pipe filled: the open does
// not wait, and what it opened is refused (NotAFile) unless it is a regular file. `st` gets its status.
Fd OpenToAppend(const std::filesystem::path& path, Create create, struct stat& st, ReadResult& result);

// What tells one version of a file from another: every write (ours rename a new file into place, an
// editor's change the size or the times) changes at least one of these, unless it comes within the
// resolution of the file's times (see TrustedAt).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileIdentity Of(const struct stat& st);
    // Real time in nanoseconds, as TrustedAt takes it.
    static std::int64_t Now();
    bool operator==(const FileIdentity& o) const;
    // A file changed again within the tick of its last change keeps its times (and a same-size rewrite
    // its identity): an identity taken after the real time `seenAt` is trusted only when the file's last
    // change lies further back than that resolution before `seenAt`. Times without nanoseconds come from a
    // file system that keeps whole seconds (two on some); the others carry the kernel's timer tick, which
    // stamps files a tick late.
    bool TrustedAt(std::int64_t seenAt) const;
};

// What a cache keeps of the version of a file it read: its identity, and the real time just before the
// identity was taken.
struct SeenIdentity {
    FileIdentity identity;
    std::int64_t seenAt = 0;

    // Whether the file, whose identity is `current` now, is still the version seen. The version must have
    // been trusted when it was seen: one seen within the tick of its last change may have been changed
    // again unseen in that tick, however long ago that was, and is read again.
    bool Holds(const FileIdentity& current) const;
};

// Whether a read of a file that began once `before` was seen and ended at the real time `readEnded` read
// one version of it, its identity after the read being `after`: the identity did not move, and no write
// within the tick of the file's last change could have left it as it was (the last change was trusted
// when the read began, or lies ahead of the read's end: times ahead of this clock, which a write of now
// moves back).
bool OneVersionRead(const SeenIdentity& before, const FileIdentity& after, std::int64_t readEnded);
// Waits until a write to a file of `identity` would move its times (its last change trusted, or ahead of
// now), five seconds at most; `going` is asked about every 100 ms and ends the wait early when false.
// False when `going` ended it.
bool WaitPastLastChange(const FileIdentity& identity, const std::function<bool()>& going = {});

// Opens a file as OpenRegularFile does, for a cache of what it holds: `seen` gets the file's identity and
// the real time just before it was taken.
Fd OpenToCache(const std::filesystem::path& path, std::size_t limit, SeenIdentity& seen, ReadResult& result);
// Tests only: the call that gives OpenToCache and ReadOneVersion the status of the file they opened (fstat
// by default), so that a test can fake file times; nullptr restores fstat.
using StatCall = int (*)(int fd, struct stat* st);
void SetCacheStatCallForTesting(StatCall call);

// What ReadOneVersion read: the result of the last try, the identity of the file it opened, and whether
// every try saw the file change (then nothing is kept).
struct VersionRead {
    ReadResult result;
    FileIdentity identity;
    bool changing = false;
};
// Reads the whole of a regular file of at most `limit` bytes as one version of it, for a reader that must
// not take a file rewritten while it reads (a mix of old and new bytes, or a length it only passed
// through). A read counts when the file's identity after it is the one before, and no write within the
// tick of the file's last change could have left that identity as it was; else the file is read again
// once that tick lies behind, `tries` times at most. `data` is empty unless the result is Ok and
// `changing` is false.
VersionRead ReadOneVersion(const std::filesystem::path& path, std::size_t limit, int tries,
                           std::string& data);
// Tests only: the call every read of ReadOpened goes through (read(2) by default), so that a test can
// change a file between two of its pieces; nullptr restores read(2).
using ReadCall = ssize_t (*)(int fd, void* buffer, std::size_t size);
void SetReadCallForTesting(ReadCall call);

} // namespace platform::file
