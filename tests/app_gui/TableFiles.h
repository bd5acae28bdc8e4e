#pragma once

#include "TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tablefiles {

using Keys = std::vector<std::pair<std::string, std::string>>;

// A partition of a table written for a test: the keys every partition has, and any others.
struct PartitionRow {
    PartitionRow(std::string name_, std::string path_, uint32_t offset_ = 0, uint32_t size_ = 0x10000,
                 int id_ = 0x10, Keys extra_ = {})
        : name(std::move(name_)), path(std::move(path_)), offset(offset_), size(size_), id(id_),
          extra(std::move(extra_)) {}
    std::string name;
    std::string path;
    uint32_t offset;
    uint32_t size;
    int id;
    Keys extra;
};

inline std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Writes a .ptt with the given header keys (number_of_partition first, from the parts unless the
// header gives it) and returns its path.
inline std::filesystem::path WriteTable(const std::filesystem::path& file,
                                        const std::vector<PartitionRow>& parts, const Keys& header = {},
                                        bool countFromParts = true) {
    std::string text = "[partition_table_config_start]\r\n";
    if (countFromParts) {
        text += "number_of_partition=" + std::to_string(parts.size()) + "\r\n";
    }
    for (const auto& [k, v] : header) {
        text += k + "=" + v + "\r\n";
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        char section[48];
        std::snprintf(section, sizeof section, "[partition#%02zu]\r\n", i + 1);
        const PartitionRow& p = parts[i];
        text += section;
        text += "partition_name=" + p.name + "\r\npartition_path=" + p.path + "\r\n";
        text += "partition_id=" + Hex(static_cast<uint32_t>(p.id)) + "\r\n";
        text += "partition_offset=" + Hex(p.offset) + "\r\npartition_size=" + Hex(p.size) + "\r\n";
        for (const auto& [k, v] : p.extra) {
            text += k + "=" + v + "\r\n";
        }
    }
    std::filesystem::create_directories(file.parent_path());
    testsupport::WriteFile(file, text);
    return file;
}

// A copy of the NAND fixture set (tables, lists, boot file, images) in a folder of the test's own.
inline std::filesystem::path CopyNandSet(const std::filesystem::path& into) {
    std::filesystem::copy(testsupport::Fixture("app_gui/nand"), into,
                          std::filesystem::copy_options::recursive);
    return into;
}

} // namespace tablefiles
