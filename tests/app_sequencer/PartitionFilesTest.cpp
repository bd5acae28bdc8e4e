// The identity text, and upload file names.

#include "app_sequencer/source/PartitionFiles.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Of `five`, only the first 5 bytes are printed, from 0x05 down to 0x01. The text falls back to
// "Thread" and the sequencer's number when the first byte is 0 or the length is neither 5 nor 8,
// as with 6 and 0 here.
TEST(PartitionFiles, IdentityTextIsTheProductIdLastByteFirst) {
    const uint8_t five[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0, 0, 0};
    const uint8_t eight[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const uint8_t zero[] = {0x00, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(ProductIdentityText(five, 5, 3), "0x0504030201");
    EXPECT_EQ(ProductIdentityText(eight, 8, 3), "0x8877665544332211");
    EXPECT_EQ(ProductIdentityText(zero, 8, 3), "Thread3");
    EXPECT_EQ(ProductIdentityText(eight, 6, 3), "Thread3");
    EXPECT_EQ(ProductIdentityText(eight, 0, 7), "Thread7");
}

TEST(PartitionFiles, UploadNamesStayInTheMainFolderExceptACustomRange) {
    const std::string id = "0x0504030201";
    EXPECT_EQ(PlainUploadName("up"), "up");
    // A separator of either kind makes the name empty, so a plain name cannot lead out of the
    // folder.
    EXPECT_EQ(PlainUploadName("dir\\up"), "");
    EXPECT_EQ(PlainUploadName("../up"), "");
    EXPECT_EQ(BinaryUploadName("/m", "", "boot.bin", id), "/m/boot.bin_0x0504030201_upload.bin");
    EXPECT_EQ(BinaryUploadName("/m", "up", "boot.bin", id), "/m/up_boot.bin_0x0504030201_upload.bin");
    // The prefix goes on the file name, not on the folder before it.
    EXPECT_EQ(BinaryUploadName("/m", "up", "img\\boot.bin", id),
              "/m/img/up_boot.bin_0x0504030201_upload.bin");
    EXPECT_EQ(PartitionUploadName("/m", "/m/table.ptt", "", id, 3),
              "/m/table.ptt_0x0504030201_PART_3_upload.bin");
    // A given name replaces the table's file name, extension included, but stays in the table's
    // folder.
    EXPECT_EQ(PartitionUploadName("/m", "/m/table.ptt", "up", id, 3), "/m/up_0x0504030201_PART_3_upload.bin");
    // The table's folder is this machine's own name: a backslash in it is no separator.
    EXPECT_EQ(PartitionUploadName("/m\\x", "/m\\x/table.ptt", "", id, 3),
              "/m\\x/table.ptt_0x0504030201_PART_3_upload.bin");
    EXPECT_EQ(PartitionUploadName("/m\\x", "/m\\x/table.ptt", "up", id, 3),
              "/m\\x/up_0x0504030201_PART_3_upload.bin");
    // A custom range may name folders; an absolute path replaces /w altogether.
    EXPECT_EQ(CustomUploadName("/w", "dir\\range", id), "/w/dir/range_0x0504030201.bin");
    EXPECT_EQ(CustomUploadName("/w", "", id), "/w/_0x0504030201.bin");
    EXPECT_EQ(CustomUploadName("/w", "/tmp/range", id), "/tmp/range_0x0504030201.bin");
}

} // namespace
