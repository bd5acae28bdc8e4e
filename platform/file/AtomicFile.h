#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

// Files the program rewrites (settings, the flash database, keys) are written to a temporary file in
// the same folder and renamed into place: a reader sees the old file or the new one, never a part of
// either, and a failed write leaves the old file whole.
namespace platform::file {

// Writes all of `data` at the file's position, retrying short writes; false on an error.
bool WriteAll(int fd, const void* data, std::size_t size);

enum class Sync {
    No,  // enough for the file system to keep the rename atomic (settings written key by key)
    Yes, // the data reaches the disk before the rename (keys and other files that must survive power loss)
};

// Writes `data` into a new file beside `path` (".<name>.XXXXXX", created exclusively, never through a
// symbolic link, with `mode` set before the first byte goes in) and returns its name, or "" when it
// cannot be created or written (nothing is left behind then).
std::string WriteTempBeside(const std::filesystem::path& path, std::string_view data, mode_t mode, Sync sync);

// WriteTempBeside, then renamed over `path`. `mode` < 0 keeps the mode of the file replaced (0644 for a
// new file). A symbolic link at `path` is followed when `followLink` is true (the link stays, its target
// is replaced); otherwise the link itself is replaced.
bool ReplaceFile(const std::filesystem::path& path, std::string_view data, int mode = -1,
                 Sync sync = Sync::No, bool followLink = true);

} // namespace platform::file
