#pragma once

#include "platform/file/File.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
    // Its file system takes no unnamed file (vfat, exfat, some network file systems): no room or right
    // given there makes it take a copy.
    bool noUnnamedFiles = false;
};

// Whether errno of an unnamed file's open says that the folder's file system takes none.
bool TakesNoUnnamedFile(int error);

// The bytes a copy of the open file `fd` of `size` bytes takes: those of its data, its holes none.
std::uint64_t DataBytes(int fd, std::uint64_t size);
// The room of `folder`'s file system that this process may fill, in bytes, and its block size; nothing
// when it cannot be told.
struct FolderRoom {
    std::uint64_t free = 0;
    std::uint64_t block = 1;
    // `bytes` of data as that file system allocates them, in whole blocks.
    std::uint64_t Blocks(std::uint64_t bytes) const { return (bytes + block - 1) / block * block; }
};
std::optional<FolderRoom> RoomOf(const std::filesystem::path& folder);

// Told how far a copy is: the bytes of the source it covers so far (its holes too), from 0 in each
// folder tried. False stops the copy.
using CopyProgress = std::function<bool(std::uint64_t covered)>;

// Copies what the open file `source` holds, to the end its reads find, into an unlinked file of the first
// folder of `folders` that takes one, and gives it back read-only. The copy has no name, so nothing is
// left behind when its descriptors close, even after a crash. Where the file system shares blocks between
// files (a reflink) the copy takes no room; else its room is taken in one step before a byte is copied,
// so that a folder without it is passed over at once, unfilled. A sparse file's holes stay holes. An
// invalid Fd when there is no copy: each folder's failure in `failures` when none takes it (no room, the
// file-size limit, no right to write, a write error, no unnamed files), errno in `readError` when
// `source` cannot be read, or ECANCELED there when `progress` stopped it.
//
// A write past the process's file-size limit raises SIGXFSZ, which ends a process that does not ignore
// it: a program that holds copies ignores it, so that such a write fails with EFBIG instead.
Fd HoldCopy(int source, std::span<const std::filesystem::path> folders, std::vector<HoldFailure>& failures,
            int& readError, const CopyProgress& progress = {});

} // namespace platform::file
