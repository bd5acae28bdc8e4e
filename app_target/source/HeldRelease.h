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

// One file a table names, as START held it.
struct HeldFile {
    std::string path; // where it was found under the table's folder; the name as stored when it leads nowhere
    // Why nothing is held: "missing", "leads out of the table's folder", "cannot be read: <reason>"...;
    // empty when it is held.
    std::string why;
    platform::file::ReadResult result;    // of the open or the copy's read, for a name under the folder
    platform::file::FileIdentity found{}; // of the file START opened at `path`
    platform::file::Fd copy;              // read-only
    std::uint64_t size = 0;               // of the copy
    std::optional<std::string> md5;       // as the MD5 lists hold it, when START asked for it
    std::optional<uint32_t> crc;          // the system's CRC of what goes down, when START asked for it
    int crcLength = -1;                   // the bytes that CRC covers
    // An MD5 check of this START compared the held bytes with its list, and they agreed: a phone calls
    // the file "checked", else "held". Set by the check on the window's thread once the file is shared.
    mutable std::atomic<bool> checked{false};
    // Set by the first phone of the run that finds the name no longer leads to these bytes: the main
    // log names the file once.
    mutable std::atomic<bool> changeLogged{false};

    bool Held() const { return copy.Valid(); }
};
using SharedHeldFile = std::shared_ptr<const HeldFile>;

// What START asks of each file it holds.
struct HoldAsk {
    // The folders a copy may lie in when the file's own folder takes none, in order.
    std::vector<std::filesystem::path> places;
    bool md5 = false;
    // The CRC for a page size of 0, 512, 2048 or 4096 bytes: of a page+spare image (id 0x71 and up) only
    // its pages count, else the whole file.
    std::optional<int> crcPageSize;
};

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
    std::optional<int> crcPageSize;                    // the entries' CRCs, as HoldAsk says
};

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
// The room a folder still lacks for the release: the bytes of its files that would be copied there,
// less its free room once every copy of the hold was let go.
struct RoomLacking {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};

// What the hold took of one entry beside its held file.
struct HeldEntry {
    std::optional<uint32_t> crc; // of the held image, when its table asked for CRCs
    int crcLength = -1;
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
        CrcTooLong,     // the CRC of `file` would cover more than 4 GiB
    };
    End end = End::Held;
    std::string file;
    std::uint64_t size = 0;
    int error = 0;
    std::vector<FolderTried> folders;
    std::vector<RoomLacking> room;
    TableHold main;
    std::optional<TableHold> tolvo;

    bool Held() const { return end == End::Held; }
};

// Holds every file of the release once (a file named twice, by its device and inode, is one HeldFile):
// each entry's image, the SW boot file, and the files of a table's own folder its MD5 check reads
// instead of an image held from the other folder. Opens every file first, so that the total is known
// before the first copy. Nothing stays held unless the end is Held. A pure function of `what`.
ReleaseHold HoldWholeRelease(const ReleaseToHold& what, const HoldProgress& progress = {});

// A line that tells why a hold did not end held (the file, and each folder tried with why), without
// what to do; empty for a release held.
std::string HoldProblem(const ReleaseHold& hold);

// ---- One table, or one file, held alone (each image in `folder`).

// What HoldWholeRelease takes to hold a table alone: its entries in use and, when `bootFile` is given,
// its SW boot file, each found in `folder`, summed as `ask` says.
ReleaseToHold OneTableToHold(const std::string& folder,
                             const std::array<CPartition, kPartitionSlots>& entries,
                             const std::string* bootFile, const HoldAsk& ask);

// Holds the file `stored` names under `folder` (`id`: its partition's, for the CRC). A file that does
// not open is "held" as missing, with its reason: an empty text comes back then as for a file held.
// Otherwise the text says why START cannot hold it.
std::string HoldTableFile(const std::string& folder, const std::string& stored, int id, const HoldAsk& ask,
                          SharedHeldFile& out);
// Every entry 1..20 in use of a table and, when `bootFile` is given, its SW boot file. Why START cannot
// hold them, or empty.
std::string HoldTable(const std::string& folder, const std::array<CPartition, kPartitionSlots>& entries,
                      const std::string* bootFile, const HoldAsk& ask, HeldTable& out);

// The MD5 of an open file from its position to its end, as the lists hold it (32 lower-case hexadecimal
// characters); nothing, with errno in `error`, when a read fails.
std::optional<std::string> Md5OfOpened(int fd, int& error);
