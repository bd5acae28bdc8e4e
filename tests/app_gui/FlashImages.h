#pragma once

// A phone's flash against the image files of the partition tables a run downloaded.

#include "TestSupport.h"

#include "panel/TableSource.h"
#include "phonesim/core/PhoneCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace flashimages {

// The image file of a partition ("images\\loader.bin" in a table made on Windows) in `imagesFolder`.
inline std::vector<unsigned char> ImageOf(const CPartition& p, const std::filesystem::path& imagesFolder) {
    const std::string name = p.path.substr(p.path.find_last_of("\\/") + 1);
    return testsupport::ReadBytes(imagesFolder / name);
}

inline phonesim::Bytes FlashAt(phonesim::PhoneCore& phone, uint64_t offset, uint64_t length,
                               bool raw = false) {
    phonesim::Bytes flash;
    phone.GetChip().Flash()->Read(offset, length, raw, flash);
    return flash;
}

// The selected partitions of the tables (the Tolvo one may be null) that do not hold their image byte for
// byte; a page+spare image (ids 0x71 to 0xFE) on a flash with spare areas in its pages and their spare
// bytes.
inline std::vector<std::string> PartitionsNotOnFlash(phonesim::PhoneCore& phone, const ITableSource& main,
                                                     const ITableSource* tolvo,
                                                     const std::filesystem::path& imagesFolder) {
    std::vector<std::string> differ;
    for (const ITableSource* table : {&main, tolvo}) {
        for (int i = 1; table != nullptr && i <= table->GetPartitionCount(); ++i) {
            const CPartition p = table->GetPartition(i);
            if (p.selected != 1) {
                continue;
            }
            const auto image = ImageOf(p, imagesFolder);
            const phonesim::Memory& memory = *phone.GetChip().Flash();
            const bool raw = p.id >= 0x71 && p.id <= 0xFE && memory.HasSpare();
            const uint64_t offset = static_cast<uint32_t>(p.offset);
            const uint64_t at =
                raw ? offset / memory.PageSize() * (memory.PageSize() + memory.SpareSize()) : offset;
            const phonesim::Bytes flash = FlashAt(phone, at, image.size(), raw);
            if (!std::equal(image.begin(), image.end(), flash.begin(), flash.end())) {
                differ.push_back(p.name);
            }
        }
    }
    return differ;
}

// Each selected partition of the tables holds its image (see PartitionsNotOnFlash).
inline void ExpectOnFlash(phonesim::PhoneCore& phone, const std::string& phoneName, const ITableSource& main,
                          const ITableSource* tolvo, const std::filesystem::path& imagesFolder) {
    for (const std::string& partition : PartitionsNotOnFlash(phone, main, tolvo, imagesFolder)) {
        ADD_FAILURE() << phoneName << " " << partition;
    }
}

} // namespace flashimages
