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
    // the file "checked", else "held".
    bool checked = false;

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
    // Set by the first phone of the run that finds the folder changed: the main log says it once.
    mutable std::atomic<bool> changeLogged{false};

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

// Holds the file `stored` names under `folder` (`id`: its partition's, for the CRC). A file that does
// not open is "held" as missing, with its reason: an empty text comes back then as for a file held.
// Otherwise the text says why START cannot hold it: which file, which folders, how much room it needs
// and what to do.
std::string HoldTableFile(const std::string& folder, const std::string& stored, int id, const HoldAsk& ask,
                          SharedHeldFile& out);
// Every entry 1..20 in use of a table and, when `bootFile` is given, its SW boot file. The first refusal
// of HoldTableFile, or empty.
std::string HoldTable(const std::string& folder, const std::array<CPartition, kPartitionSlots>& entries,
                      const std::string* bootFile, const HoldAsk& ask, HeldTable& out);

// The MD5 of an open file from its position to its end, as the lists hold it (32 lower-case hexadecimal
// characters); nothing, with errno in `error`, when a read fails.
std::optional<std::string> Md5OfOpened(int fd, int& error);
