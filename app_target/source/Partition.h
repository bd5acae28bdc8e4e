#pragma once

#include <array>
#include <cstdint>
#include <string>

// Attribute flags of a partition, as the partition-table reader derives them.
enum PartitionAttribute : uint32_t {
    PARTITION_ATTR_PROTECTED = 0x01,
    PARTITION_ATTR_LOAD = 0x02,
    PARTITION_ATTR_EXEC = 0x04,
    PARTITION_ATTR_HEADER = 0x08,
    PARTITION_ATTR_PARAMETER_VOLUME = 0x10,
    PARTITION_ATTR_SYSTEM_VOLUME = 0x20,
    PARTITION_ATTR_APPLICATION_VOLUME = 0x40,
    PARTITION_ATTR_MANDATORY_VOLUME = 0x80,
    PARTITION_ATTR_READ_ONLY_VOLUME = 0x100,
    PARTITION_ATTR_FORMAT_IF_NOT_MOUNTED_VOLUME = 0x200,
    PARTITION_ATTR_GARBAGE_COLLECTOR_ENABLED_VOLUME = 0x400,
    PARTITION_ATTR_USB_ACCESS_VOLUME = 0x800,
    PARTITION_ATTR_XIP = 0x1000,
    PARTITION_ATTR_MEMDUMP_BUFFERS = 0x1000000,
    PARTITION_ATTR_MTRACE_BUFFERS = 0x2000000,
};

// The page+spare rule: an image of such a partition holds each page followed by its spare bytes. For
// the downloads (the file-system flag) the ids 0x71 to 0xFE; for the image size, the erase, the upload
// and the CRC every id from 0x71 on.
inline constexpr bool IsPageSpareImageForDownload(int id) {
    return id >= 0x71 && id <= 0xFE;
}
inline constexpr bool IsPageSpareImage(int id) {
    return id >= 0x71;
}

// Partitions per table; the sequencer keeps kPartitionSlots copies (entries 0 to 20).
inline constexpr int kMaxPartitions = 20;
inline constexpr int kPartitionSlots = kMaxPartitions + 1;

// One partition of a partition table: a plain value, copied whole (texts by value) into the sequencer.
// -1 marks a number the table did not give or that was not worked out yet.
class CPartition {
public:
    std::string path;        // partition_path: image file, relative to the table's folder
    std::string name;        // partition_name
    int index = -1;          // position in the table; -1 an unused entry
    int id = 0;              // partition_id
    int size = -1;           // partition_size, bytes
    int image_size = -1;     // length of the image file (0 when it cannot be opened)
    int64_t crc_length = -1; // image bytes the CRC covers: up to 4 GiB less one
    int offset = -1;         // partition_offset
    int margin = -1;         // size minus image size
    int protection = -1;     // partition_protected
    int shadow = -1;         // partition_shadow
    int shadow_address = -1; // partition_shadow_address
    int exec_address = -1;   // partition_exec_address
    std::array<uint8_t, 20> reserved = Filled(0xFF);
    int fota = -1;                // partition_fota
    int load = -1;                // partition_load, 1 = on
    int exec = -1;                // partition_exec, 1 = on
    int header = -1;              // partition_header, 1 = on
    uint32_t attribute_flags = 0; // PartitionAttribute bits
    uint32_t crc = 0xFFFFFFFFu;   // CRC-32 register of the image (no final xor)
    int selected = 1;             // takes part in a run
    int critical = 0;             // partition_critical
    int tolvo = 0;                // partition_tolvo: part of the Tolvo package

private:
    static constexpr std::array<uint8_t, 20> Filled(uint8_t b) {
        std::array<uint8_t, 20> a{};
        a.fill(b);
        return a;
    }
};

// An image that is not page+spare for the downloads and holds more bytes than its partition runs into
// the next partition on every phone, whatever the phone's block size: known before any phone is touched.
inline bool ImageOverrunsPartition(const CPartition& p, uint64_t imageBytes) {
    return !IsPageSpareImageForDownload(p.id) && imageBytes > uint64_t{static_cast<uint32_t>(p.size)};
}
