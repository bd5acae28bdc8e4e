#pragma once

// A phone's flash against the image files of the partition tables a run downloaded.

#include "TestSupport.h"

#include "panel/TableSource.h"
#include "phonesim/core/PhoneCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace flashimages {

// The image file of a partition ("images\\loader.bin" in a table made on Windows) in `imagesFolder`.
inline std::vector<unsigned char> ImageOf(const CPartition& p, const std::filesystem::path& imagesFolder) {
    const std::string name = p.path.substr(p.path.find_last_of("\\/") + 1);
    return testsupport::ReadBytes(imagesFolder / name);
}

inline phonesim::Bytes FlashAt(phonesim::PhoneCore& phone, uint64_t offset, uint64_t length) {
    phonesim::Bytes flash;
    phone.GetChip().Flash()->Read(offset, length, false, flash);
    return flash;
}

// Each selected partition of the tables (the Tolvo one may be null) holds its image byte for byte.
inline void ExpectOnFlash(phonesim::PhoneCore& phone, const std::string& phoneName, const ITableSource& main,
                          const ITableSource* tolvo, const std::filesystem::path& imagesFolder) {
    for (const ITableSource* table : {&main, tolvo}) {
        for (int i = 1; table != nullptr && i <= table->GetPartitionCount(); ++i) {
            const CPartition p = table->GetPartition(i);
            if (p.selected != 1) {
                continue;
            }
            const auto image = ImageOf(p, imagesFolder);
            const phonesim::Bytes flash = FlashAt(phone, static_cast<uint64_t>(p.offset), image.size());
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin(), flash.end()))
                << phoneName << " " << p.name;
        }
    }
}

} // namespace flashimages
