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

// Copies what the open file `source` holds, to the end its reads find, into an unlinked file of the first
// folder of `folders` that takes one, and gives it back read-only. The copy has no name, so nothing is
// left behind when its descriptors close, even after a crash. Where the file system shares blocks between
// files (a reflink) the copy takes no room. An invalid Fd when there is no copy: each folder's failure in
// `failures` when none takes it (no room, the file-size limit, no right to write, a write error), or
// errno in `readError` when `source` cannot be read.
//
// A write past the process's file-size limit raises SIGXFSZ, which ends a process that does not ignore
// it: a program that holds copies ignores it, so that such a write fails with EFBIG instead.
Fd HoldCopy(int source, std::span<const std::filesystem::path> folders, std::vector<HoldFailure>& failures,
            int& readError);

} // namespace platform::file
