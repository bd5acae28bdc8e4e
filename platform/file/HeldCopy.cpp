#include "platform/file/HeldCopy.h"

#include "platform/file/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::file {
namespace {

constexpr std::size_t kCopyPiece = std::size_t{64} << 20;
constexpr std::size_t kBufferPiece = std::size_t{1} << 20;

// Where a copy failed: the file read, or the copy written.
struct CopyError {
    int error = 0;
    bool read = false;
};

// Copies from `at` to the source's end by read and write: where the kernel copies nothing between these
// two files, and to learn which side an error came from.
CopyError CopyByBuffer(int source, int target, std::uint64_t at) {
    if (::lseek(target, static_cast<off_t>(at), SEEK_SET) < 0) {
        return {errno, false};
    }
    std::vector<char> buffer(kBufferPiece);
    for (;;) {
        const long n = ReadAt(source, buffer.data(), buffer.size(), at);
        if (n < 0) {
            return {errno, true};
        }
        if (n == 0) {
            return {};
        }
        errno = 0;
        if (!WriteAll(target, buffer.data(), static_cast<std::size_t>(n))) {
            return {errno != 0 ? errno : EIO, false};
        }
        at += static_cast<std::uint64_t>(n);
    }
}

bool FullOrLimit(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The copy into `target`: a reflink, else the kernel's copy, else read and write; each to the source's
// end as it reads then (a file whose size says 0, as in /proc, holds what a read gives).
CopyError Copy(int source, int target) {
    loff_t at = 0;
    if (::ioctl(target, FICLONE, source) == 0) {
        struct stat st {};
        if (::fstat(target, &st) != 0) {
            return {errno, false};
        }
        at = st.st_size;
    } else {
        // Up to the size it says: a call past it fails for a file exactly at the file-size limit.
        struct stat st {};
        if (::fstat(source, &st) != 0) {
            return {errno, true};
        }
        loff_t in = 0;
        while (in < st.st_size) {
            const ssize_t n = ::copy_file_range(source, &in, target, nullptr, kCopyPiece, 0);
            if (n > 0) {
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && FullOrLimit(errno)) {
                return {errno, false};
            }
            // Its end, or no copy in the kernel between these files, or an error the buffer's read and
            // write tell apart: what is left goes through a buffer.
            break;
        }
        at = in;
    }
    return CopyByBuffer(source, target, static_cast<std::uint64_t>(at));
}

// The copy in one folder, read-only; the error when the folder takes none or the source cannot be read.
Fd HoldIn(int source, const std::filesystem::path& folder, CopyError& error) {
    // Owner-read only: once written, nobody opens it for writing (but a root).
    Fd writable(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0400));
    if (!writable.Valid()) {
        error = {errno, false};
        return {};
    }
    if (error = Copy(source, writable.Get()); error.error != 0) {
        return {};
    }
    Fd held(::open(NameOfOpened(writable.Get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!held.Valid()) {
        error = {errno, false};
    }
    return held;
}

} // namespace

Fd HoldCopy(int source, std::span<const std::filesystem::path> folders, std::vector<HoldFailure>& failures,
            int& readError) {
    failures.clear();
    readError = 0;
    for (const std::filesystem::path& folder : folders) {
        CopyError error;
        if (Fd held = HoldIn(source, folder, error); held.Valid()) {
            failures.clear();
            return held;
        }
        if (error.read) {
            // No other folder reads it better.
            failures.clear();
            readError = error.error;
            return {};
        }
        failures.push_back({folder, error.error});
    }
    return {};
}

} // namespace platform::file
