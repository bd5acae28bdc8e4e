#pragma once

// Family of a target. The window files each target under its family and shows none outside 0..5; the
// first type is the one the download treats apart most often.
enum TargetType : int {
    TARGET_TYPE_NONE = -1, // a record that has not been filled
    TARGET_TYPE_DUNARO = 0,
    TARGET_TYPE_TAVIXQ = 1,
    TARGET_TYPE_TAVIXR = 2,
    TARGET_TYPE_SELKA = 3,
    TARGET_TYPE_MEROW = 4,
    TARGET_TYPE_VELBO = 5,
};

// Where a partition table may be used (bits of partition_mode).
enum PartitionMode : int {
    PARTITION_MODE_NAND = 0x1, // on the "NAND Interface" location
    PARTITION_MODE_NOR = 0x2,  // on an external-bus location typed "NOR Flash" or "Pellix Flash"
};
