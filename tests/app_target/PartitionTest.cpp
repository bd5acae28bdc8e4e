/*
 * Pins the values a new CPartition starts with, where -1 or 0xFF bytes fill most fields, and
 * checks that copying and assigning carry the changed fields over.
 */
#include "app_target/source/Partition.h"

#include <gtest/gtest.h>

TEST(Partition, NewRecordAndCopies) {
    const CPartition fresh;
    EXPECT_EQ(fresh.index, -1);
    EXPECT_EQ(fresh.id, 0);
    EXPECT_EQ(fresh.selected, 1);
    EXPECT_EQ(fresh.crc, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.attribute_flags, 0u);
    EXPECT_EQ(fresh.critical + fresh.tolvo, 0);
    EXPECT_EQ(fresh.crc_length, -1);
    for (int v :
         {fresh.size, fresh.image_size, fresh.offset, fresh.margin, fresh.protection, fresh.shadow,
          fresh.shadow_address, fresh.exec_address, fresh.fota, fresh.load, fresh.exec, fresh.header}) {
        EXPECT_EQ(v, -1);
    }
    for (uint8_t b : fresh.reserved) {
        EXPECT_EQ(b, 0xFF);
    }

    CPartition p;
    p.name = "kernel";
    p.path = "img\\kernel.bin";
    p.index = 3;
    // Differs from the 0xFF fill, so a copy that kept its constructor bytes would fail below.
    p.reserved[19] = 0x12;
    p.critical = 1;
    p.tolvo = 1;
    CPartition copy(p);
    CPartition assigned;
    assigned = p;
    // Construction and assignment are separate operations, so both results get the same checks.
    for (const CPartition* c : {&copy, &assigned}) {
        EXPECT_EQ(c->name, "kernel");
        EXPECT_EQ(c->index, 3);
        EXPECT_EQ(c->reserved[19], 0x12);
        EXPECT_EQ(c->critical, 1);
        EXPECT_EQ(c->tolvo, 1);
    }
    // Renaming the copy must not reach the source, so the name text cannot be shared.
    copy.name = "other";
    EXPECT_EQ(p.name, "kernel");
}
