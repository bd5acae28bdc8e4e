#pragma once

// Where the sequencers find the images a partition table names and where they write what they read
// back: image paths, the identity text of a phone, upload file names, and the errno texts of the files
// they save. A partition table is input from outside: its names never lead out of its folder.

#include "app_target/source/Partition.h"
#include "platform/file/File.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The image of a partition: under the Tolvo folder when the record's Tolvo flag is 1, else under the
// main folder, found as the tables store names (either separator, any letter case). An empty, absolute
// or ".." name counts as a missing file: nullopt.
std::optional<std::string> ResolveImagePath(const std::string& mainFolder, const std::string& tolvoFolder,
                                            const CPartition& partition);

// The image of a partition, opened once: its length is judged and its bytes are sent from this one
// descriptor, whatever takes its name meanwhile.
struct PartitionImage {
    std::string path; // as found; empty for a name that leads nowhere
    platform::file::Fd fd;
    struct stat st {};                 // of the file opened
    platform::file::ReadResult result; // why it did not open
    bool Opened() const { return fd.Valid(); }
};
// Opens the image ResolveImagePath finds, without waiting on a FIFO or a device at its name.
PartitionImage OpenPartitionImage(const std::string& mainFolder, const std::string& tolvoFolder,
                                  const CPartition& partition);
// Opens the SW boot file the main table names under its folder, the same way.
PartitionImage OpenSwBootFile(const std::string& mainFolder, const std::string& bootFileName);
// The identity of the file a descriptor holds, from its status at the open and now: a link lost since
// (its name renamed over or removed) moves its time of change but not a byte the descriptor reads, so
// the time of change of the open stands then.
platform::file::FileIdentity IdentitySinceOpen(const struct stat& opened, const struct stat& now);

// "0x" and the product id's bytes from the last received to the first, when 5 or 8 bytes came and the
// first is not 0; else "Thread" and the slot number.
std::string ProductIdentityText(std::span<const uint8_t> productId, int length, int slot);

// An upload name for the partition and binary options: empty when it holds a separator.
std::string PlainUploadName(const std::string& uploadName);

// Upload file names; `ident` is the identity text. A binary upload goes beside the image, its name
// prefixed with the upload name when there is one. `mainFile` is the table file as found on this
// machine: a partition upload without an upload name goes beside it.
std::string BinaryUploadName(const std::string& mainFolder, const std::string& uploadName,
                             const std::string& partitionPath, const std::string& ident);
std::string PartitionUploadName(const std::string& mainFolder, const std::string& mainFile,
                                const std::string& uploadName, const std::string& ident, int position);
// A custom range goes to the name as given, relative to the working folder.
std::string CustomUploadName(const std::string& workFolder, const std::string& uploadName,
                             const std::string& ident);
