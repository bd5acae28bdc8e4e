#pragma once

// The copies START holds, as the process holds them: unnamed regular files open in this process whose
// link lies under a folder, each counted once.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace heldcopies {

inline int OpenCopiesUnder(const std::filesystem::path& folder) {
    std::set<std::pair<dev_t, ino_t>> seen;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return -1;
    }
    const std::string prefix = folder.string() + "/";
    while (const dirent* e = ::readdir(fds)) {
        struct stat st {};
        if (e->d_name[0] == '.' || ::fstat(std::atoi(e->d_name), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_nlink != 0) {
            continue;
        }
        char name[4096] = {};
        if (::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), name, sizeof name - 1) < 0 ||
            !std::string(name).starts_with(prefix)) {
            continue;
        }
        seen.insert({st.st_dev, st.st_ino});
    }
    ::closedir(fds);
    return static_cast<int>(seen.size());
}

} // namespace heldcopies
