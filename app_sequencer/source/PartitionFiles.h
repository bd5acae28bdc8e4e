#pragma once

// Where the sequencers write what they read back: the identity text of a phone, upload file names. A
// partition table is input from outside: its names never lead out of its folder. (The images they send
// come from the release START held: HeldRelease.h.)

#include "app_target/source/Partition.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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
