#pragma once

#include "platform/file/File.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

// A private copy of a file that nobody can change while it is held: a run keeps the release it checked
// this way, so that what its phones are sent is what was checked, whatever happens to the files' names
// meanwhile.
namespace platform::file {

// How often a hold tells how far it is, in bytes copied or summed: often enough to move at least once a
// second at disk speed.
inline constexpr std::uint64_t kHoldReportPiece = std::uint64_t{32} << 20;

// What a copy takes at most past the size its file states: a file of /proc or /sys states 0 or 4096 and
// holds what its reads give, a few KiB; one whose reads go on (/proc/self/pagemap) ends there.
inline constexpr std::uint64_t kPastStatedSizeMost = std::uint64_t{64} << 20;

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
// The file system `folder` lies in (its st_dev); nothing when it cannot be told.
std::optional<dev_t> FileSystemOf(const std::filesystem::path& folder);

// Room a copy leaves free in a file system, by its st_dev: what others are to write there.
struct KeptRoom {
    dev_t fileSystem = 0;
    std::uint64_t bytes = 0;
};
// The room `keep` keeps in the file system `fileSystem`.
std::uint64_t KeptIn(std::span<const KeptRoom> keep, dev_t fileSystem);

// Told how far a copy is: the bytes of the source it covers so far (its holes too), from 0 in each
// folder tried. False stops the copy.
using CopyProgress = std::function<bool(std::uint64_t covered)>;

// What a copy is asked.
struct CopyAsk {
    CopyProgress progress;
    std::vector<KeptRoom> keep;
    std::uint64_t pastStatedSize = kPastStatedSizeMost;
};

// What a copy made of its source.
struct CopyMade {
    Fd copy;                // read-only; invalid when there is none
    std::uint64_t size = 0; // of the copy: the bytes the source's reads gave
    // The most bytes any folder's copy read of the source (its holes counted), for a refusal.
    std::uint64_t read = 0;
    // The source's reads went on past its stated size by more than the copy takes: no copy.
    bool noEnd = false;
    // Each folder's failure when none took the copy.
    std::vector<HoldFailure> failures;
    // errno when the source cannot be read, ECANCELED when the progress stopped the copy.
    int readError = 0;
};

// Copies what the open file `source` holds, to the end its reads find, into an unlinked file of the first
// folder of `folders` that takes one, and gives it back read-only. The copy has no name, so nothing is
// left behind when its descriptors close, even after a crash. Its length is what the source's reads gave
// (a file that ends before its stated size is copied as far as it goes, never padded); its bytes may mix
// two versions of a source written meanwhile, which its caller tells by the source's identity. Where the
// file system shares blocks between files (a reflink) the copy takes no room; else its room is taken in
// one step before a byte is copied, so that a folder without it (and the room `ask.keep` keeps there) is
// passed over at once, unfilled; bytes the source gives past its stated size take their room as they go,
// under the same rule. A sparse file's holes stay holes. No copy when each folder failed (no room, the
// file-size limit, no right to write, a write error, no unnamed files: `failures`), when the source cannot
// be read, or when its reads go on (`noEnd`).
//
// A write past the process's file-size limit raises SIGXFSZ, which ends a process that does not ignore
// it: a program that holds copies ignores it, so that such a write fails with EFBIG instead.
CopyMade HoldCopy(int source, std::span<const std::filesystem::path> folders, const CopyAsk& ask = {});

} // namespace platform::file
