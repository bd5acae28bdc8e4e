#include "platform/file/HeldCopy.h"

#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace platform::file {
namespace {

// The kernel copies a piece at a time, the copy telling how far it is after each.
constexpr std::size_t kCopyPiece = kHoldReportPiece;
constexpr std::size_t kBufferPiece = std::size_t{1} << 20;

// Where a copy failed: the file read, or the copy written. A copy stopped by its progress is a read
// that ended with ECANCELED: no other folder does better.
struct CopyError {
    int error = 0;
    bool read = false;
};

bool FullOrLimit(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Passes the copy's progress on, about every kHoldReportPiece bytes.
class Reporter {
public:
    explicit Reporter(const CopyProgress& progress) : progress_(progress) {}
    // False when the copy is to stop.
    bool At(std::uint64_t covered, bool now = false) {
        if (!progress_ || (!now && covered < last_ + kHoldReportPiece)) {
            return true;
        }
        last_ = covered;
        return progress_(covered);
    }

private:
    const CopyProgress& progress_;
    std::uint64_t last_ = 0;
};

// A part of a file that holds data: [from, to).
struct Extent {
    off_t from = 0;
    off_t to = 0;
};

// The data of the first `size` bytes of `fd`, in order; all of it where the file system tells no holes.
std::vector<Extent> DataExtents(int fd, off_t size) {
    std::vector<Extent> extents;
    const off_t kept = ::lseek(fd, 0, SEEK_CUR);
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO) {
                extents.push_back({at, size});
            }
            break;
        }
        if (data >= size) {
            break;
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole <= data || hole > size) {
            hole = size;
        }
        extents.push_back({data, hole});
        at = hole;
    }
    if (kept >= 0) {
        ::lseek(fd, kept, SEEK_SET);
    }
    return extents;
}

// One copy into one folder as it goes.
struct Copying {
    int source = -1;
    int target = -1;
    const std::filesystem::path& folder;
    std::uint64_t keep = 0; // room left free in the folder's file system
    Reporter& reporter;
    std::uint64_t at = 0;   // how far the copy went
    std::uint64_t seen = 0; // how far the source's reads went: a piece that found no room too
    bool ended = false;     // the source ended before the end its copy was asked to reach
};

// Whether `bytes` more of the copy leave the folder's file system the room it keeps.
bool RoomFor(const Copying& c, std::uint64_t bytes) {
    const std::optional<FolderRoom> room = RoomOf(c.folder);
    return !room || room->free >= room->Blocks(bytes) + c.keep;
}

// Copies from `from` up to `end` or the source's end, by read and write: where the kernel copies nothing
// between these two files, to learn which side an error came from, and past the stated size (each piece
// then takes its room as it goes, under the rule of the rest).
CopyError CopyByBuffer(Copying& c, std::uint64_t from, std::uint64_t end, bool takeRoom) {
    std::vector<char> buffer(kBufferPiece);
    c.at = from;
    while (c.at < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - c.at));
        const long n = ReadAt(c.source, buffer.data(), want, c.at);
        if (n < 0) {
            return {errno, true};
        }
        if (n == 0) {
            c.ended = true;
            return {};
        }
        c.seen = std::max(c.seen, c.at + static_cast<std::uint64_t>(n));
        if (takeRoom && !RoomFor(c, static_cast<std::uint64_t>(n))) {
            return {ENOSPC, false};
        }
        if (::lseek(c.target, static_cast<off_t>(c.at), SEEK_SET) < 0) {
            return {errno, false};
        }
        errno = 0;
        if (!WriteAll(c.target, buffer.data(), static_cast<std::size_t>(n))) {
            return {errno != 0 ? errno : EIO, false};
        }
        c.at += static_cast<std::uint64_t>(n);
        if (!c.reporter.At(c.at)) {
            return {ECANCELED, true};
        }
    }
    return {};
}

// One extent by the kernel's copy, what it cannot do through a buffer.
CopyError CopyExtent(Copying& c, const Extent& extent) {
    loff_t in = extent.from;
    loff_t out = extent.from;
    c.at = static_cast<std::uint64_t>(in);
    while (in < extent.to) {
        const auto piece = static_cast<std::size_t>(std::min<loff_t>(kCopyPiece, extent.to - in));
        const ssize_t n = ::copy_file_range(c.source, &in, c.target, &out, piece, 0);
        if (n > 0) {
            c.at = static_cast<std::uint64_t>(in);
            if (!c.reporter.At(c.at)) {
                return {ECANCELED, true};
            }
            continue;
        }
        if (n == 0) {
            c.ended = true; // the source ended early: what it gave is copied
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        if (FullOrLimit(errno)) {
            return {errno, false};
        }
        // No copy in the kernel between these files, or an error the buffer's read and write tell apart.
        break;
    }
    return CopyByBuffer(c, static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(extent.to), false);
}

// Takes the room of the extents in `target` before a byte is written, so that a folder without it (and
// what it keeps) fails now and is not filled first; the copy's length stays what its writes make it.
// Where the file system cannot, its free room is compared instead.
CopyError TakeRoom(const Copying& c, const std::vector<Extent>& extents) {
    std::uint64_t bytes = 0;
    for (const Extent& e : extents) {
        bytes += static_cast<std::uint64_t>(e.to - e.from);
    }
    if (bytes == 0) {
        return {};
    }
    // A look first: a file system that allocates as it goes may fill itself before it fails.
    if (!RoomFor(c, bytes)) {
        return {ENOSPC, false};
    }
    for (const Extent& e : extents) {
        int result = 0;
        do {
            result = ::fallocate(c.target, FALLOC_FL_KEEP_SIZE, e.from, e.to - e.from);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            return errno == EOPNOTSUPP || errno == ENOSYS ? CopyError{} : CopyError{errno, false};
        }
    }
    return {};
}

// What one folder's copy came to.
struct Copied {
    CopyError error;
    std::uint64_t size = 0; // the copy's, when it was made
    std::uint64_t read = 0;
    bool noEnd = false;
};

// The copy into the target: a reflink, else the kernel's copy of each data extent, else read and write;
// then what the source's reads give beyond the size it said (a file whose size says 0, as in /proc, holds
// what a read gives). Its length is where the reads ended.
Copied Copy(Copying& c, std::uint64_t pastStatedSize) {
    Copied copied;
    struct stat st {};
    if (::fstat(c.source, &st) != 0) {
        copied.error = {errno, true};
        return copied;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t length = size;
    if (::ioctl(c.target, FICLONE, c.source) == 0) {
        struct stat cloned {};
        if (::fstat(c.target, &cloned) != 0) {
            copied.error = {errno, false};
            return copied;
        }
        length = static_cast<std::uint64_t>(cloned.st_size);
        c.at = length;
        if (!c.reporter.At(length, true)) {
            copied.error = {ECANCELED, true};
            return copied;
        }
    } else {
        const std::vector<Extent> extents = DataExtents(c.source, st.st_size);
        if (copied.error = TakeRoom(c, extents); copied.error.error != 0) {
            return copied;
        }
        for (const Extent& e : extents) {
            copied.error = CopyExtent(c, e);
            copied.read = std::max(copied.read, c.at);
            if (copied.error.error != 0) {
                return copied;
            }
            if (c.ended) {
                // Shorter than it said: as far as its reads went.
                length = c.at;
                break;
            }
        }
        // Past the data: its holes are covered too.
        if (!c.ended && !c.reporter.At(size, true)) {
            copied.error = {ECANCELED, true};
            return copied;
        }
    }
    if (!c.ended) {
        const std::uint64_t most = length + pastStatedSize;
        copied.error = CopyByBuffer(c, length, most, true);
        copied.read = std::max({copied.read, c.at, c.seen});
        if (copied.error.error != 0) {
            return copied;
        }
        if (!c.ended) {
            // At the most a copy takes: whether the file ends there, by a read of a whole piece (a file of
            // /proc may take no other).
            std::vector<char> piece(kBufferPiece);
            const long n = ReadAt(c.source, piece.data(), piece.size(), c.at);
            if (n < 0) {
                copied.error = {errno, true};
                return copied;
            }
            if (n > 0) {
                copied.read = c.at + static_cast<std::uint64_t>(n);
                copied.noEnd = true;
                return copied;
            }
        }
        length = c.at;
    }
    copied.read = std::max(copied.read, length);
    // A hole at the end is the file's length without data; a room taken past it goes.
    if (::ftruncate(c.target, static_cast<off_t>(length)) != 0) {
        copied.error = {errno, false};
        return copied;
    }
    copied.size = length;
    return copied;
}

// The copy in one folder, read-only; the error when the folder takes none or the source cannot be read.
Fd HoldIn(int source, const std::filesystem::path& folder, const CopyAsk& ask, HoldFailure& failure,
          Copied& copied) {
    // Owner-read only: once written, nobody opens it for writing (but a root).
    Fd writable(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0400));
    if (!writable.Valid()) {
        copied.error = {errno, false};
        failure.noUnnamedFiles = TakesNoUnnamedFile(copied.error.error);
        return {};
    }
    Reporter reporter(ask.progress);
    const std::optional<dev_t> fileSystem = FileSystemOf(folder);
    Copying c{source, writable.Get(), folder, fileSystem ? KeptIn(ask.keep, *fileSystem) : 0, reporter};
    if (copied = Copy(c, ask.pastStatedSize); copied.error.error != 0 || copied.noEnd) {
        return {};
    }
    Fd held(::open(NameOfOpened(writable.Get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!held.Valid()) {
        copied.error = {errno, false};
    }
    return held;
}

} // namespace

bool TakesNoUnnamedFile(int error) {
    // EISDIR: a kernel or file system that knows no O_TMPFILE takes it for a folder's open.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

std::uint64_t DataBytes(int fd, std::uint64_t size) {
    std::uint64_t bytes = 0;
    for (const Extent& e :
         DataExtents(fd, static_cast<off_t>(std::min<std::uint64_t>(
                             size, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))))) {
        bytes += static_cast<std::uint64_t>(e.to - e.from);
    }
    return bytes;
}

std::optional<FolderRoom> RoomOf(const std::filesystem::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0 || vfs.f_frsize == 0) {
        return std::nullopt;
    }
    FolderRoom room;
    room.free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    room.block = vfs.f_frsize;
    return room;
}

std::optional<dev_t> FileSystemOf(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_dev;
}

std::uint64_t KeptIn(std::span<const KeptRoom> keep, dev_t fileSystem) {
    std::uint64_t bytes = 0;
    for (const KeptRoom& k : keep) {
        if (k.fileSystem == fileSystem) {
            bytes += k.bytes;
        }
    }
    return bytes;
}

CopyMade HoldCopy(int source, std::span<const std::filesystem::path> folders, const CopyAsk& ask) {
    CopyMade made;
    for (const std::filesystem::path& folder : folders) {
        HoldFailure failure{folder, 0, false};
        Copied copied;
        Fd held = HoldIn(source, folder, ask, failure, copied);
        made.read = std::max(made.read, copied.read);
        if (held.Valid()) {
            made.copy = std::move(held);
            made.size = copied.size;
            made.failures.clear();
            return made;
        }
        if (copied.noEnd || copied.error.read) {
            // No other folder reads it better.
            made.noEnd = copied.noEnd;
            made.readError = copied.error.read ? copied.error.error : 0;
            made.failures.clear();
            return made;
        }
        failure.error = copied.error.error;
        made.failures.push_back(failure);
    }
    return made;
}

} // namespace platform::file
