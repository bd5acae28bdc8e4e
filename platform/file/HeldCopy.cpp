#include "platform/file/HeldCopy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace platform::file {
namespace {

constexpr std::size_t kCopyPiece = std::size_t{64} << 20;
constexpr std::size_t kBufferPiece = std::size_t{1} << 20;

// Copies by read and write, where the kernel copies nothing between these two files; errno or 0.
int CopyByBuffer(int source, int target, std::uint64_t from, std::uint64_t bytes) {
    std::vector<char> buffer(kBufferPiece);
    std::uint64_t at = from;
    while (at < bytes) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - at));
        const ssize_t n = ::pread(source, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0; // it ends sooner
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(target, buffer.data() + done, static_cast<std::size_t>(n - done),
                                       static_cast<off_t>(at) + done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return w < 0 ? errno : EIO;
            }
            done += w;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// The copy into `target`: a reflink, else the kernel's copy, else read and write; errno or 0.
int Copy(int source, int target, std::uint64_t bytes) {
    if (::ioctl(target, FICLONE, source) == 0) {
        return 0;
    }
    loff_t in = 0;
    loff_t out = 0;
    while (static_cast<std::uint64_t>(in) < bytes) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, bytes - static_cast<std::uint64_t>(in)));
        const ssize_t n = ::copy_file_range(source, &in, target, &out, want, 0);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return 0; // it ends sooner
        }
        if (errno == EINTR) {
            continue;
        }
        // No copy in the kernel between these files: what is left goes through a buffer.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            return CopyByBuffer(source, target, static_cast<std::uint64_t>(in), bytes);
        }
        return errno;
    }
    return 0;
}

// The copy in one folder, read-only; errno in `error` when the folder takes none.
Fd HoldIn(int source, std::uint64_t bytes, const std::filesystem::path& folder, int& error) {
    // Owner-read only: once written, nobody opens it for writing (but a root).
    Fd writable(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0400));
    if (!writable.Valid()) {
        error = errno;
        return {};
    }
    if ((error = Copy(source, writable.Get(), bytes)) != 0) {
        return {};
    }
    Fd held(::open(NameOfOpened(writable.Get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!held.Valid()) {
        error = errno;
    }
    return held;
}

} // namespace

Fd HoldCopy(int source, std::uint64_t bytes, std::span<const std::filesystem::path> folders,
            std::vector<HoldFailure>& failures) {
    failures.clear();
    for (const std::filesystem::path& folder : folders) {
        int error = 0;
        if (Fd held = HoldIn(source, bytes, folder, error); held.Valid()) {
            failures.clear();
            return held;
        }
        failures.push_back({folder, error});
    }
    return {};
}

} // namespace platform::file
