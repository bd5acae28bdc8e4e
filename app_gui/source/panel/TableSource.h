#pragma once

#include "app_target/source/Partition.h"
#include "platform/file/File.h"

#include <optional>
#include <string>

// What a run takes from a partition table (the main or the Tolvo table): its partitions, the boot file
// and layout version, the image checks START makes, and the selection START may force off and STOP puts
// back.
class ITableSource {
public:
    virtual ~ITableSource() = default;

    virtual int GetPartitionCount() const = 0;
    // A copy of entry 0..20; a default partition for any other index.
    virtual CPartition GetPartition(int index) const = 0;
    virtual std::string GetTablePath() const = 0;
    virtual std::string GetTableFolder() const = 0;
    virtual std::string GetBootFileName() const = 0;
    virtual int GetBootMajorVersion() const = 0;
    virtual int GetBootMinorVersion() const = 0;

    // Fills CRC and CRC length of every partition for a page size of 0, 512, 2048 or 4096 bytes; 1 when
    // every image that opens was read in full, else 0.
    virtual int ComputeImageCrcs(int pageSize) = 0;
    // The same for each image that is no longer the file its CRC was taken from; the others keep theirs.
    virtual int UpdateImageCrcs(int) { return 1; }
    // 0 when the MD5 list beside the table agrees with the image files, else -1.
    virtual int CheckMd5List(int skipBootLoaderSearch) = 0;
    // The image of partition `index` (1..20) as the last CheckMd5List that passed read it: its place and
    // the file's identity then. None for an image that check did not read.
    struct CheckedImage {
        std::string path;
        platform::file::FileIdentity identity;
    };
    virtual std::optional<CheckedImage> GetCheckedImage(int) const { return std::nullopt; }
    // The SW boot file as the last CheckMd5List that passed read it; none when that check did not read it.
    virtual std::optional<CheckedImage> GetCheckedBootFile() const { return std::nullopt; }
    // Why the last CheckMd5List failed: the list, the SW boot file, an image or a list line that names no
    // partition, and why; empty after a check that passed.
    virtual std::string Md5ListProblem() const { return {}; }
    virtual void DeselectAllPartitions() = 0;
    virtual void RestorePartitionSelection() = 0;
};
