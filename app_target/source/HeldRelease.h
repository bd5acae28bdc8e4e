#pragma once

// The files of a partition table that a run sends to its phones, held by START as its checks read them:
// each one a private copy (platform/file/HeldCopy.h) shared by every slot of the run until the run ends,
// with the sums START takes of it in the same read. Nothing a phone of the run is sent is read from the
// release folder after START.

#include "app_target/source/Partition.h"
#include "platform/file/File.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Why a table's name leads to no file, as a fact: the words are the window's.
enum class HeldFileName {
    Usable,   // a name under the table's folder: the open's result says the rest
    Empty,    // no file named in the table
    LeadsOut, // it leads out of the table's folder
};

// One file a table names, as START held it.
struct HeldFile {
    std::string path; // where it was found under the table's folder; the name as stored when it leads nowhere
    // Why nothing is held, when it is not: the name, else the result of the open or of the copy's read.
    HeldFileName name = HeldFileName::Usable;
    platform::file::ReadResult result;
    platform::file::FileIdentity found{}; // of the version of the file START copied
    platform::file::Fd copy;              // read-only
    std::uint64_t size = 0;               // of the copy
    std::optional<std::string> md5;       // as the MD5 lists hold it, when START asked for it
    // An MD5 check of this START compared the held bytes with its list, and they agreed: a phone calls
    // the file "checked", else "held". Set by the check on the window's thread once the file is shared.
    mutable std::atomic<bool> checked{false};
    // Set by the first phone of the run that finds the name no longer leads to these bytes: the main
    // log names the file once.
    mutable std::atomic<bool> changeLogged{false};

    bool Held() const { return copy.Valid(); }
};
using SharedHeldFile = std::shared_ptr<const HeldFile>;

// The held files of one table.
struct HeldTable {
    std::array<SharedHeldFile, kPartitionSlots> images{}; // of entries 1..20 in use
    SharedHeldFile boot;                                  // the SW boot file, when START held it

    // Each file held, the SW boot file first.
    std::vector<const HeldFile*> Files() const;

    // What the change check (HeldChange.h) found of each file, by its place: images[i] at i, the SW boot
    // file at 0. The bytes at a file's name are compared with its copy once per run, whichever slot's
    // worker asks first; the others wait for that verdict.
    struct ChangeVerdict {
        std::atomic<int> state{0};               // HeldChangeVerdict
        platform::file::FileIdentity compared{}; // of the file compared, set before the verdict
    };
    mutable std::array<ChangeVerdict, kPartitionSlots> changeVerdicts{};
};
using SharedHeldTable = std::shared_ptr<const HeldTable>;

// ---- The hold of a release, in three steps: what it needs is taken from the tables on the window's
// thread (a plain value), the hold itself runs on any thread (HoldWholeRelease), and its result is given
// back to the tables on the window's thread.

// What START asks of one table's files.
struct TableToHold {
    std::array<CPartition, kPartitionSlots> entries{}; // each entry 1..20 in use is held
    std::optional<std::string> bootFile;               // the SW boot file, found in the main folder
    bool md5 = false;                                  // for the check of the table's MD5 list
    // The CRC for a page size of 0, 512, 2048 or 4096 bytes: of a page+spare image (id 0x71 and up) only
    // its pages count, else the whole file.
    std::optional<int> crcPageSize;
};

// Room the run writes in a folder's file system while its phones go: its own record in the working
// folder, an upload's files beside the release.
struct RoomToKeep {
    std::filesystem::path folder;
    uint64_t bytes = 0;
};

// What a run writes in the working folder besides an upload, whatever its phones: the main log, each
// phone's first-block backup (one block) and reservoir control blocks, and the temporary files.
inline constexpr uint64_t kRunRecordRoom = uint64_t{64} << 20;

class CTargetConfig;
// The room a run of `target` writes: kRunRecordRoom in `workDir` and, for a run that uploads, the files
// one phone's upload writes, of the sizes the main table gives (its selected entries' partition or image
// sizes, by the upload option), beside the main table (`mainFolder`) or, for a custom range, in the
// working folder.
std::vector<RoomToKeep> RoomOfRun(const CTargetConfig& target, const std::filesystem::path& workDir,
                                  const std::string& mainFolder,
                                  const std::array<CPartition, kPartitionSlots>& mainEntries);

// Everything the hold of a release needs.
struct ReleaseToHold {
    // An image is found in the Tolvo folder when its entry has the Tolvo flag, else in the main folder,
    // in either table; the SW boot file in the main folder.
    std::string mainFolder;
    std::string tolvoFolder;
    TableToHold main;
    std::optional<TableToHold> tolvo; // when the Tolvo table takes part
    // The folders a copy may lie in when the file's own folder takes none, in order.
    std::vector<std::filesystem::path> places;
    // What the run writes beside the release (RoomOfRun): the hold leaves it free in each folder's file
    // system.
    std::vector<RoomToKeep> keep;
};

// Told at each file's start and as it is copied and summed: the file's shown name and how much of the
// release is done, in bytes of the release (its copy and its sums both count). Called on the hold's
// thread; false cancels the hold.
using HoldProgress = std::function<bool(const std::string& file, std::uint64_t done, std::uint64_t total)>;

// A folder that took no copy of the file the hold was refused for.
struct FolderTried {
    std::filesystem::path folder;
    int error = 0;
    bool noUnnamedFiles = false; // its file system takes no unnamed file
};
// The room a file system still lacks for the release: the bytes of its files that would be copied there
// and the room the run keeps there, less its free room once every copy of the hold was let go. The
// folders the refused file tried there name it.
struct RoomLacking {
    std::vector<std::filesystem::path> folders;
    std::uint64_t bytes = 0;
    // A file gave more than its stated size and was cut short: it may need more.
    bool atLeast = false;
};

// What the hold took of one entry beside its held file.
struct HeldEntry {
    std::optional<uint32_t> crc; // of the held image, when its table asked for CRCs
    uint32_t crcLength = 0;      // the bytes it covers
    // What the table's MD5 list is compared with: the held file; or, for an entry held from the other
    // table's folder, the file of the same name in this table's own folder (its MD5 only, no copy).
    SharedHeldFile listFile;
};

// What the hold gives one table, with what was asked of it.
struct TableHold {
    SharedHeldTable release;
    std::array<HeldEntry, kPartitionSlots> entries{};
    bool md5 = false;
    std::optional<int> crcPageSize; // the entries' CRCs were taken with it
    bool boot = false;              // its SW boot file was asked for
};

struct ReleaseHold {
    enum class End {
        Held,
        NoRoom,         // no folder took a copy of `file`: `folders` and `room` say why
        Cancelled,      // the progress asked to stop
        CopyUnreadable, // the copy of `file` did not read back (`error`)
        CrcTooLong,     // the CRC of `file` would cover more than 4 GiB: told by its size, nothing read
        Changed,        // `file` changed while it was copied, each of `copies` times
        NoEnd,          // the reads of `file` go on past its stated size by more than a copy takes
    };
    End end = End::Held;
    std::string file;
    std::uint64_t size = 0; // the size `file` states
    std::uint64_t read = 0; // the most bytes a copy read of it
    int error = 0;
    int copies = 0;
    std::vector<FolderTried> folders;
    std::vector<RoomLacking> room;
    TableHold main;
    std::optional<TableHold> tolvo;

    bool Held() const { return end == End::Held; }
};

// Holds every file of the release once (a file named twice, by its device and inode, is one HeldFile):
// each entry's image, the SW boot file, and the files of a table's own folder its MD5 check reads
// instead of an image held from the other folder. Opens every file first, so that the total is known
// before the first copy. Each copy is one version of its file: one whose identity moved while it was
// copied is copied again, a few times. Nothing stays held unless the end is Held. A pure function of
// `what`.
ReleaseHold HoldWholeRelease(const ReleaseToHold& what, const HoldProgress& progress = {});

// The MD5 of an open file from its position to its end, as the lists hold it (32 lower-case hexadecimal
// characters); nothing, with errno in `error`, when a read fails.
std::optional<std::string> Md5OfOpened(int fd, int& error);
