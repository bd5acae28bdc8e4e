#pragma once

#include "app_target/source/HeldRelease.h"
#include "app_target/source/Partition.h"

#include <optional>
#include <string>

// What a run takes from a partition table (the main or the Tolvo table): its partitions, the boot file
// and layout version, the files START holds for the run and checks, and the selection START may force off
// and STOP puts back. Every table answers each of them: none has a default that would pass unchecked.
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

    // Takes what START's hold of the release gave this table (HeldRelease.h), on the window's thread: the
    // held files, kept until the run's job takes them; when CRCs were asked for, CRC and CRC length of
    // every entry from its held image (none for an image that is not there); and every entry in use
    // derives its image size, margin and (layouts 1 and 2) protection and shadow from its held copy as
    // the reader does from the file (0 bytes when nothing was held).
    virtual void TakeHold(TableHold hold) = 0;
    // The files the last TakeHold gave; none before, or after DropRelease.
    virtual SharedHeldTable HeldRelease() const = 0;
    virtual void DropRelease() = 0;
    // 0 when the MD5 list beside the table agrees with the files held with their MD5, else -1 (the SW boot
    // file is taken when the table is the main one or `skipBootLoaderSearch` is 0).
    virtual int CheckMd5List(int skipBootLoaderSearch) = 0;
    // Why the last CheckMd5List failed: the list and why, or a line for each file that failed (the SW boot
    // file, the images, the list's lines that name no partition) and why; empty after a check that passed.
    virtual std::string Md5ListProblem() const = 0;
    virtual void DeselectAllPartitions() = 0;
    virtual void RestorePartitionSelection() = 0;
};
