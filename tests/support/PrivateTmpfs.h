#pragma once

// A tmpfs of a known size for this test process alone, for the cases of a full file system: as root, in a
// mount namespace of its own (made on the first call); anywhere else the test says why it cannot.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

class PrivateTmpfs {
public:
    PrivateTmpfs(const std::filesystem::path& where, std::size_t bytes) : where_(where) {
        why_ = CannotMount();
        if (!why_.empty()) {
            return;
        }
        std::filesystem::create_directories(where);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("korvane-test", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) {
            why_ = std::string("no tmpfs mounted: ") + std::strerror(errno);
        }
    }
    ~PrivateTmpfs() {
        if (mounted_) {
            ::umount2(where_.c_str(), MNT_DETACH);
        }
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    // Why there is none ("" when it is mounted): for GTEST_SKIP.
    const std::string& Why() const { return why_; }

    // Fills the file system to its last page with `file` (created); false when it could not. A file that
    // ends inside a page still takes bytes up to that page's end.
    static bool Fill(const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    static std::string CannotMount() {
        static const std::string why = [] {
            if (::geteuid() != 0) {
                return std::string("not root");
            }
            if (::unshare(CLONE_NEWNS) != 0) {
                return std::string("no mount namespace of its own: ") + std::strerror(errno);
            }
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return std::string("mounts not private: ") + std::strerror(errno);
            }
            return std::string();
        }();
        return why;
    }

    std::filesystem::path where_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace testsupport
