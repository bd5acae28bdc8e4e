#pragma once

#include "app_sequencer/source/SequencerTypes.h"
#include "app_target/source/HeldRelease.h"
#include "app_target/source/Partition.h"
#include "dll_flashdb/source/KvrDb.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class WindowChannel;
}

// The flash database the workers look devices up in: the three lookups, called on the worker with the
// database cell.
struct FlashDbHandOver {
    KVRDB_GetFlashType_t getType = nullptr;
    KVRDB_GetFlashName_t getName = nullptr;
    KVRDB_SetEmbeddedFlashParameter_t setParameter = nullptr;
    void** database = nullptr;
};

// A partition table as a run hands it over: entries 0..20, the table's folder and file.
struct SlotJobTable {
    std::array<CPartition, kPartitionSlots> partitions{};
    // The table's files as START held them: every phone of the run is sent these bytes and no others.
    // None: no file of the table reaches a phone (each counts as missing).
    SharedHeldTable release;
    std::string folder;
    std::string file;
};

// The main table with its boot area: the SW boot file (held with the table's files) and the layout version.
struct SlotJobMainTable : SlotJobTable {
    std::string bootFileName;
    int bootMajorVersion = -1;
    // Only NAND and Pellix locations take the minor version; none: the sequencer keeps the one it had.
    std::optional<int> bootMinorVersion;
};

// What one run of a slot's worker runs with, built once at START and taken whole by each slot's
// sequencer while its worker is idle. Everything is held by value but the report window, which outlives
// the workers. The target, the working folder and the log file come with the image read (InitSeq).
struct SlotJob {
    // A table that does not exist is not handed over: the sequencer keeps what it had.
    std::optional<SlotJobMainTable> main;
    std::optional<SlotJobTable> tolvo;
    TableSelectionCode selection = TABLES_NONE;
    bool usb = true; // the run's link: the steps and the images' tag follow it whatever bound last
    // The page size of the target's location (0: pages with their spare area), whatever START summed
    // the CRCs with: the loader is told it as its page size for raw CRCs, and a CRC run stops when it
    // is not the page the loader detected. The loader's verdict decides what it counts.
    int pageSize = 0;
    FlashDbHandOver flashDb;
    std::string appVersion;
    uint32_t startTick = 0;                    // of the main log's times
    platform::WindowChannel* window = nullptr; // receives every report; none: reports are dropped
};
