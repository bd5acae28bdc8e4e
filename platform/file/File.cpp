#include "platform/file/File.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <thread>
#include <unistd.h>

namespace platform::file {
namespace {

std::string SizeText(std::size_t bytes) {
    constexpr std::size_t kKiB = 1024;
    if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
        return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
    }
    if (bytes >= kKiB && bytes % kKiB == 0) {
        return std::to_string(bytes / kKiB) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

constexpr std::int64_t kSecond = 1'000'000'000;

// Saturated: ext4 and others keep times up to the year 2446, beyond what nanoseconds since 1970 hold.
std::int64_t Nanoseconds(const timespec& t) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (t.tv_sec >= kMax / kSecond) {
        return kMax;
    }
    if (t.tv_sec < kMin / kSecond) {
        return kMin;
    }
    return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

std::atomic<StatCall> g_cacheStatCall{nullptr};
std::atomic<ReadCall> g_readCall{nullptr};

ssize_t ReadPiece(int fd, void* buffer, std::size_t size) {
    const ReadCall call = g_readCall.load();
    return call != nullptr ? call(fd, buffer, size) : ::read(fd, buffer, size);
}

int StatOf(int fd, struct stat* st) {
    const StatCall call = g_cacheStatCall.load();
    return call != nullptr ? call(fd, st) : ::fstat(fd, st);
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.Release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Fd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Fd OpenRegularFile(const std::filesystem::path& path, std::size_t limit, struct stat& st,
                   ReadResult& result) {
    result = {};
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        result.error = errno;
        result.status = result.error == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
        return fd;
    }
    if (::fstat(fd.Get(), &st) != 0) {
        result = {ReadStatus::Failed, errno};
    } else if (!S_ISREG(st.st_mode)) {
        result.status = ReadStatus::NotAFile;
    } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        result.status = ReadStatus::TooLarge;
    } else {
        // The flag stays: a regular file's read may wait too (a link to /proc/kmsg), and every read of
        // this layer takes EAGAIN as the read error it then is.
        return fd;
    }
    return {};
}

ReadResult ReadOpened(int fd, std::size_t limit, std::string& data) {
    data.clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
    }
    char buffer[65536];
    for (;;) {
        // One byte more tells a file beyond the limit (no limit at all has no byte beyond it).
        const std::size_t left = limit - data.size();
        const std::size_t room = left == std::numeric_limits<std::size_t>::max() ? left : left + 1;
        const ssize_t n = ReadPiece(fd, buffer, std::min(sizeof buffer, room));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            data.clear();
            return {ReadStatus::Failed, errno};
        }
        if (n == 0) {
            return {};
        }
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > limit) {
            data.clear();
            return {ReadStatus::TooLarge, 0};
        }
    }
}

namespace {

// Reads until `limit` bytes came or the file ended, each read by `readFrom`(bytes so far); the count, or
// -1 on a read error. A read a signal broke off is made again.
template <class Read>
long ReadWhole(std::size_t limit, Read readFrom) {
    std::size_t done = 0;
    while (done < limit) {
        const ssize_t n = readFrom(done);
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

} // namespace

long ReadUpTo(int fd, char* buffer, std::size_t limit) {
    return ReadWhole(limit, [&](std::size_t done) { return ::read(fd, buffer + done, limit - done); });
}

long ReadAt(int fd, char* buffer, std::size_t limit, std::uint64_t offset) {
    return ReadWhole(limit, [&](std::size_t done) {
        return ::pread(fd, buffer + done, limit - done, static_cast<off_t>(offset + done));
    });
}

bool ReadUpTo(int fd, std::size_t limit, std::string& data) {
    data.assign(limit, '\0');
    const long n = ReadUpTo(fd, data.data(), limit);
    data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n >= 0;
}

ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t limit, std::string& data) {
    data.clear();
    struct stat st {};
    ReadResult result;
    const Fd fd = OpenRegularFile(path, limit, st, result);
    if (!fd.Valid()) {
        return result;
    }
    return ReadOpened(fd.Get(), limit, data);
}

bool HoldsExactly(const std::filesystem::path& path, std::string_view data) {
    std::string now;
    return ReadRegularFile(path, data.size(), now).Ok() && now == data;
}

std::string Describe(const std::filesystem::path& path, const ReadResult& result, std::size_t limit) {
    const std::string name = path.string();
    switch (result.status) {
    case ReadStatus::Ok:
        return {};
    case ReadStatus::Missing:
        return name + " does not exist";
    case ReadStatus::NotAFile:
        return name + " is not a regular file";
    case ReadStatus::TooLarge:
        return name + " is larger than " + SizeText(limit) + ": it is not read";
    case ReadStatus::Failed:
        break;
    }
    return name + " cannot be read (" + std::strerror(result.error) + ")";
}

std::string NameOfOpened(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

Fd OpenToAppend(const std::filesystem::path& path, Create create, struct stat& st, ReadResult& result) {
    result = {};
    const int flags =
        O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create == Create::Yes ? O_CREAT : 0);
    Fd fd(::open(path.c_str(), flags, 0644));
    if (!fd.Valid()) {
        result.error = errno;
        // A FIFO without a reader (ENXIO), a device without its hardware, a folder: none is a file.
        result.status = result.error == ENOENT                            ? ReadStatus::Missing
                        : result.error == ENXIO || result.error == EISDIR ? ReadStatus::NotAFile
                                                                          : ReadStatus::Failed;
        return fd;
    }
    if (::fstat(fd.Get(), &st) != 0) {
        result = {ReadStatus::Failed, errno};
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        result = {ReadStatus::NotAFile, EPERM};
        return {};
    }
    return fd;
}

FileIdentity FileIdentity::Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::int64_t FileIdentity::Now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return Nanoseconds(t);
}

bool FileIdentity::operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

bool FileIdentity::TrustedAt(std::int64_t seenAt) const {
    static const std::int64_t tick = [] {
        timespec t{};
        ::clock_getres(CLOCK_REALTIME_COARSE, &t);
        return std::max<std::int64_t>(Nanoseconds(t), 1'000'000);
    }();
    const bool wholeSeconds = mtime.tv_nsec == 0 && ctime.tv_nsec == 0;
    const std::int64_t resolution = (wholeSeconds ? 2 * kSecond : 0) + 2 * tick;
    const std::int64_t changed = std::max(Nanoseconds(mtime), Nanoseconds(ctime));
    if (changed >= seenAt) {
        return false;
    }
    // Taken unsigned: the times at either end of the range lie further apart than an int64 holds.
    const std::uint64_t since = static_cast<std::uint64_t>(seenAt) - static_cast<std::uint64_t>(changed);
    return since > static_cast<std::uint64_t>(resolution);
}

bool SeenIdentity::Holds(const FileIdentity& current) const {
    return identity == current && identity.TrustedAt(seenAt);
}

Fd OpenToCache(const std::filesystem::path& path, std::size_t limit, SeenIdentity& seen, ReadResult& result) {
    seen.seenAt = FileIdentity::Now();
    struct stat st {};
    Fd fd = OpenRegularFile(path, limit, st, result);
    if (const StatCall call = g_cacheStatCall.load();
        fd.Valid() && call != nullptr && call(fd.Get(), &st) != 0) {
        result = {ReadStatus::Failed, errno};
        return {};
    }
    seen.identity = FileIdentity::Of(st);
    return fd;
}

void SetCacheStatCallForTesting(StatCall call) {
    g_cacheStatCall.store(call);
}

namespace {

std::int64_t LastChange(const FileIdentity& identity) {
    return std::max(Nanoseconds(identity.mtime), Nanoseconds(identity.ctime));
}

} // namespace

// A write stamps the file with the time of its tick. Once the read began, it moves the identity unless
// the file's last change lies within that tick (not trusted when the read began), or comes after the
// read ended: times ahead of this clock, which a write of now moves back.
bool OneVersionRead(const SeenIdentity& before, const FileIdentity& after, std::int64_t readEnded) {
    return after == before.identity &&
           (before.identity.TrustedAt(before.seenAt) || LastChange(after) > readEnded);
}

bool WaitPastLastChange(const FileIdentity& identity, const std::function<bool()>& going) {
    // Bounds the wait for a tick of the file's times to pass (two seconds and more where they keep whole
    // seconds).
    constexpr std::int64_t kMaxWait = 5 * kSecond;
    constexpr std::int64_t kAskEvery = kSecond / 10;
    const std::int64_t start = FileIdentity::Now();
    for (std::int64_t asked = start;;) {
        const std::int64_t now = FileIdentity::Now();
        if (identity.TrustedAt(now) || LastChange(identity) > now || now - start > kMaxWait) {
            return true;
        }
        if (going && now - asked >= kAskEvery) {
            asked = now;
            if (!going()) {
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

VersionRead ReadOneVersion(const std::filesystem::path& path, std::size_t limit, int tries,
                           std::string& data) {
    VersionRead read;
    for (int attempt = 0; attempt < std::max(tries, 1); ++attempt) {
        data.clear();
        read.changing = false;
        SeenIdentity before;
        const Fd fd = OpenToCache(path, limit, before, read.result);
        read.identity = before.identity;
        if (!fd.Valid()) {
            return read;
        }
        read.result = ReadOpened(fd.Get(), limit, data);
        // Grown beyond the limit while it was read: the next try's open tells its size.
        if (!read.result.Ok() && read.result.status != ReadStatus::TooLarge) {
            return read;
        }
        struct stat st {};
        if (StatOf(fd.Get(), &st) != 0) {
            read.result = {ReadStatus::Failed, errno};
            data.clear();
            return read;
        }
        const FileIdentity after = FileIdentity::Of(st);
        if (read.result.Ok() && OneVersionRead(before, after, FileIdentity::Now())) {
            return read;
        }
        read.changing = true;
        data.clear();
        // Read again once a write within the tick of this change would move the file's times.
        WaitPastLastChange(after);
    }
    return read;
}

void SetReadCallForTesting(ReadCall call) {
    g_readCall.store(call);
}

} // namespace platform::file
