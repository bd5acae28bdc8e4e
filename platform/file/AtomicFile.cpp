#include "platform/file/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::file {

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string WriteTempBeside(const std::filesystem::path& path, std::string_view data, mode_t mode,
                            Sync sync) {
    const std::filesystem::path dir = path.parent_path();
    std::string temp =
        (dir.empty() ? std::string(".") : dir.string()) + "/." + path.filename().string() + ".XXXXXX";
    // mkostemp creates with O_EXCL and mode 0600: nobody else can read the file while it is written.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data.data(), data.size());
    if (ok && sync == Sync::Yes) {
        ok = ::fsync(fd) == 0;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return {};
    }
    return temp;
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view data, int mode, Sync sync,
                 bool followLink) {
    std::filesystem::path target = path;
    std::error_code ec;
    if (followLink && std::filesystem::is_symlink(path, ec)) {
        target = std::filesystem::weakly_canonical(path, ec);
        if (ec) {
            return false;
        }
    }
    mode_t finalMode = 0644;
    if (mode >= 0) {
        finalMode = static_cast<mode_t>(mode);
    } else if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
        finalMode = st.st_mode & 07777;
    }
    const std::string temp = WriteTempBeside(target, data, finalMode, sync);
    if (temp.empty()) {
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace platform::file
