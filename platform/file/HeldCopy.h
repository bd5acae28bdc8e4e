#pragma once

#include "platform/file/File.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// A private copy of a file that nobody can change while it is held: a run keeps the release it checked
// this way, so that what its phones are sent is what was checked, whatever happens to the files' names
// meanwhile.
namespace platform::file {

// Why a folder took no copy: the folder and errno.
struct HoldFailure {
    std::filesystem::path folder;
    int error = 0;
};

// Copies what the open file `source` holds into an unlinked file of the first folder of `folders` that
// takes one, and gives it back read-only. The copy has no name, so nothing is left behind when its
// descriptors close, even after a crash. Where the file system shares blocks between files (a reflink)
// the copy takes no room and the file whole as it is then; else the kernel copies its first `bytes`
// bytes, or fewer where it ends sooner. An invalid Fd, each folder's failure in `failures`, when no
// folder takes it (no room, the file-size limit, no right to write, a read or write error).
//
// A write past the process's file-size limit raises SIGXFSZ, which ends a process that does not ignore
// it: a program that holds copies ignores it, so that such a write fails with EFBIG instead.
Fd HoldCopy(int source, std::uint64_t bytes, std::span<const std::filesystem::path> folders,
            std::vector<HoldFailure>& failures);

} // namespace platform::file
