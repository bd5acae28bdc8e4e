/*
 * Puts real temporaries beside a file, so that code which looks for leftovers of saves can be
 * tested. Both kinds come from one helper and hold the same half-written text; they differ in
 * whether an open, locked descriptor remains. The listing matches by name alone and so does not
 * tell them apart.
 */
#include "SaveTemporaries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Created as a save creates its own: exclusively, beside the file, under the name pattern of saves.
int CreateTemporary(const std::filesystem::path& file, std::filesystem::path& path) {
    // mkostemp writes over the six X in place, so the name must be a mutable string.
    std::string name = (file.parent_path() / ("." + file.filename().string() + ".kvrtmp-XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    path = name;
    const std::string half = "half of what a save writes";
    EXPECT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    return fd;
}

} // namespace

std::filesystem::path PlaceKilledSaveTemporary(const std::filesystem::path& file) {
    std::filesystem::path path;
    // Its writer is gone: the descriptor, and any lock it held, went with it.
    ::close(CreateTemporary(file, path));
    return path;
}

LiveSaveTemporary::LiveSaveTemporary(const std::filesystem::path& file) {
    m_fd = CreateTemporary(file, m_path);
    // An flock lock belongs to this open of the file, so even this process is refused when it
    // opens the file anew and tries to lock it.
    EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0) << m_path;
}

LiveSaveTemporary::~LiveSaveTemporary() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    // The file may be gone already, and a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
}

std::set<std::string> TemporariesOf(const std::filesystem::path& file) {
    const std::string prefix = "." + file.filename().string() + ".kvrtmp-";
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Six is the length of the part mkostemp fills in: for "a.bin" the prefix has 14
        // characters, so a match has exactly 20.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            names.insert(name);
        }
    }
    return names;
}

} // namespace testsupport
