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

constexpr std::size_t kCopyPiece = std::size_t{32} << 20;
constexpr std::size_t kBufferPiece = std::size_t{1} << 20;
// How often the copy says how far it is: often enough to move at least once a second at disk speed.
constexpr std::uint64_t kReportPiece = std::uint64_t{32} << 20;
constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// Where a copy failed: the file read, or the copy written. A copy stopped by its progress is a read
// that ended with ECANCELED: no other folder does better.
struct CopyError {
    int error = 0;
    bool read = false;
};

bool FullOrLimit(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Passes the copy's progress on, about every kReportPiece bytes.
class Reporter {
public:
    explicit Reporter(const CopyProgress& progress) : progress_(progress) {}
    // False when the copy is to stop.
    bool At(std::uint64_t covered, bool now = false) {
        if (!progress_ || (!now && covered < last_ + kReportPiece)) {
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

// Copies from `at` up to `end` or the source's end, by read and write: where the kernel copies nothing
// between these two files, and to learn which side an error came from.
CopyError CopyByBuffer(int source, int target, std::uint64_t at, std::uint64_t end, Reporter& reporter) {
    std::vector<char> buffer(kBufferPiece);
    while (at < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        const long n = ReadAt(source, buffer.data(), want, at);
        if (n < 0) {
            return {errno, true};
        }
        if (n == 0) {
            return {};
        }
        if (::lseek(target, static_cast<off_t>(at), SEEK_SET) < 0) {
            return {errno, false};
        }
        errno = 0;
        if (!WriteAll(target, buffer.data(), static_cast<std::size_t>(n))) {
            return {errno != 0 ? errno : EIO, false};
        }
        at += static_cast<std::uint64_t>(n);
        if (!reporter.At(at)) {
            return {ECANCELED, true};
        }
    }
    return {};
}

// One extent by the kernel's copy, what it cannot do through a buffer.
CopyError CopyExtent(int source, int target, const Extent& extent, Reporter& reporter) {
    loff_t in = extent.from;
    loff_t out = extent.from;
    while (in < extent.to) {
        const auto piece = static_cast<std::size_t>(std::min<loff_t>(kCopyPiece, extent.to - in));
        const ssize_t n = ::copy_file_range(source, &in, target, &out, piece, 0);
        if (n > 0) {
            if (!reporter.At(static_cast<std::uint64_t>(in))) {
                return {ECANCELED, true};
            }
            continue;
        }
        if (n == 0) {
            return {}; // the source ended early: what it holds now is copied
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
    return CopyByBuffer(source, target, static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(extent.to),
                        reporter);
}

// Takes the room of the extents in `target` before a byte is written, so that a folder without it
// fails now and is not filled first. Where the file system cannot, its free room is compared instead.
CopyError TakeRoom(int target, const std::filesystem::path& folder, const std::vector<Extent>& extents) {
    std::uint64_t bytes = 0;
    for (const Extent& e : extents) {
        bytes += static_cast<std::uint64_t>(e.to - e.from);
    }
    if (bytes == 0) {
        return {};
    }
    // A look first: a file system that allocates as it goes may fill itself before it fails.
    if (const std::optional<FolderRoom> room = RoomOf(folder); room && room->free < room->Blocks(bytes)) {
        return {ENOSPC, false};
    }
    for (const Extent& e : extents) {
        int result = 0;
        do {
            result = ::fallocate(target, 0, e.from, e.to - e.from);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            return errno == EOPNOTSUPP || errno == ENOSYS ? CopyError{} : CopyError{errno, false};
        }
    }
    return {};
}

// The copy into `target`: a reflink, else the kernel's copy of each data extent, else read and write;
// then what the source's reads give beyond the size it said (a file whose size says 0, as in /proc,
// holds what a read gives).
CopyError Copy(int source, int target, const std::filesystem::path& folder, Reporter& reporter) {
    struct stat st {};
    if (::fstat(source, &st) != 0) {
        return {errno, true};
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (::ioctl(target, FICLONE, source) == 0) {
        struct stat cloned {};
        if (::fstat(target, &cloned) != 0) {
            return {errno, false};
        }
        size = static_cast<std::uint64_t>(cloned.st_size);
        if (!reporter.At(size, true)) {
            return {ECANCELED, true};
        }
    } else {
        const std::vector<Extent> extents = DataExtents(source, st.st_size);
        if (CopyError error = TakeRoom(target, folder, extents); error.error != 0) {
            return error;
        }
        for (const Extent& e : extents) {
            if (CopyError error = CopyExtent(source, target, e, reporter); error.error != 0) {
                return error;
            }
        }
        // Past the data: its holes are covered too.
        if (!reporter.At(size, true)) {
            return {ECANCELED, true};
        }
    }
    if (CopyError error = CopyByBuffer(source, target, size, kToTheEnd, reporter); error.error != 0) {
        return error;
    }
    // A hole at the end is the file's length without data.
    struct stat copied {};
    if (::fstat(target, &copied) != 0) {
        return {errno, false};
    }
    if (static_cast<std::uint64_t>(copied.st_size) < size &&
        ::ftruncate(target, static_cast<off_t>(size)) != 0) {
        return {errno, false};
    }
    return {};
}

// The copy in one folder, read-only; the error when the folder takes none or the source cannot be read.
Fd HoldIn(int source, const std::filesystem::path& folder, const CopyProgress& progress, HoldFailure& failure,
          CopyError& error) {
    // Owner-read only: once written, nobody opens it for writing (but a root).
    Fd writable(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0400));
    if (!writable.Valid()) {
        error = {errno, false};
        failure.noUnnamedFiles = TakesNoUnnamedFile(error.error);
        return {};
    }
    Reporter reporter(progress);
    if (error = Copy(source, writable.Get(), folder, reporter); error.error != 0) {
        return {};
    }
    Fd held(::open(NameOfOpened(writable.Get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!held.Valid()) {
        error = {errno, false};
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

Fd HoldCopy(int source, std::span<const std::filesystem::path> folders, std::vector<HoldFailure>& failures,
            int& readError, const CopyProgress& progress) {
    failures.clear();
    readError = 0;
    for (const std::filesystem::path& folder : folders) {
        HoldFailure failure{folder, 0, false};
        CopyError error;
        if (Fd held = HoldIn(source, folder, progress, failure, error); held.Valid()) {
            failures.clear();
            return held;
        }
        if (error.read) {
            // No other folder reads it better.
            failures.clear();
            readError = error.error;
            return {};
        }
        failure.error = error.error;
        failures.push_back(failure);
    }
    return {};
}

} // namespace platform::file
