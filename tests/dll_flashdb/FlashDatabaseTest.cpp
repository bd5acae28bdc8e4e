#include "FlashTestRecords.h"

#include "dll_flashdb/source/BuiltinFlashTable.h"

#include <gtest/gtest.h>

using namespace flashtest;

namespace {

// A NOR record of manufacturer `manufId` whose key differs from the others by DeviceId0.
std::unique_ptr<CNorFlash> NorWithId(uint16_t manufId, const std::string& manufName, uint16_t deviceId0) {
    FlashValues v = NorValues();
    v.identity.ManufId = manufId;
    v.identity.ManufName = manufName;
    v.identity.DeviceId0 = deviceId0;
    return MakeNor(v);
}

} // namespace

TEST(FlashDatabase, ManufacturerResultsAndPrecedence) {
    CFlashDatabase db;
    ASSERT_EQ(db.AddManufacturer(0x89, "INTEL"), FLASHDB_OK);
    ASSERT_EQ(db.AddManufacturer(0x20, "ST"), FLASHDB_OK);
    struct Case {
        int id;
        std::string name;
        int result;
    } cases[] = {
        {0x89, "INTEL", FLASHDB_MANUF_HELD},
        {0x89, "intel", FLASHDB_MANUF_HELD},   // names compare without regard to case
        {0x89, "ST", FLASHDB_MANUF_NAME_HELD}, // id and name of two different entries: refused
        {0x89, "NEWNAME", FLASHDB_MANUF_ID_HELD},
        {0x30, "st", FLASHDB_MANUF_NAME_HELD},
        {0x00, "ZERO", FLASHDB_MANUF_BAD_ID},
        {0xFF, "ERASED", FLASHDB_MANUF_BAD_ID},
        {0xFFFF, "ABSENT", FLASHDB_MANUF_BAD_ID},
        {0x10000, "WIDE", FLASHDB_MANUF_BAD_ID},
        {-1, "NEG", FLASHDB_MANUF_BAD_ID},
        {0x30, "", FLASHDB_MANUF_BAD_NAME},
        {0x30, "TWO WORDS", FLASHDB_MANUF_BAD_NAME},
        {0x30, "A,B", FLASHDB_MANUF_BAD_NAME},
        {0x30, std::string(65, 'M'), FLASHDB_MANUF_BAD_NAME},
        {0x30, std::string(64, 'M'), FLASHDB_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.AddManufacturer(c.id, c.name), c.result) << c.id << " " << c.name;
    }
    EXPECT_EQ(db.GetManufacturerCount(), 3);
    EXPECT_EQ(db.GetManufacturerName(0x89), "INTEL");
    EXPECT_EQ(db.GetManufacturerName(0x31), "");
    EXPECT_TRUE(db.HasManufacturer(0x20));
    // The look-up by name regards case, the uniqueness test does not.
    EXPECT_EQ(db.FindManufacturerId("INTEL"), 0x89);
    EXPECT_EQ(db.FindManufacturerId("intel"), 0);

    // A full list refuses before the id and name are looked at.
    for (int id = 0x100; db.GetManufacturerCount() < CFlashDatabase::kMaxManufacturers; ++id) {
        ASSERT_EQ(db.AddManufacturer(id, "M" + std::to_string(id)), FLASHDB_OK);
    }
    EXPECT_EQ(db.AddManufacturer(0x200, "FIFTYONE"), FLASHDB_LIST_FULL);
    EXPECT_EQ(db.AddManufacturer(0, ""), FLASHDB_LIST_FULL);
    EXPECT_EQ(db.AddManufacturer(0x89, "INTEL"), FLASHDB_MANUF_HELD);
}

TEST(FlashDatabase, AddResultsAndPrecedence) {
    CFlashDatabase db;
    ASSERT_EQ(db.AddManufacturer(0x20, "ST"), FLASHDB_OK);
    ASSERT_EQ(db.AddNorFlash(NorWithId(0x1F, "ATMEL", 0x0212)), FLASHDB_OK);
    EXPECT_EQ(db.GetManufacturerName(0x1F), "ATMEL"); // entered by the add

    // Manufacturer refused: a new id under a name another id holds, or an id no device has.
    EXPECT_EQ(db.AddNorFlash(NorWithId(0x30, "st", 0x0300)), FLASHDB_MANUF_REFUSED);
    FlashValues bad = NorValues();
    bad.identity.ManufId = 0xFF;
    bad.identity.DeviceId0 = 0;
    EXPECT_EQ(db.AddNorFlash(MakeNor(bad)), FLASHDB_MANUF_REFUSED); // before its own validation
    // Names the file cannot hold are refused, also under a known manufacturer id.
    EXPECT_EQ(db.AddNorFlash(NorWithId(0x1F, "AT MEL", 0x0301)), FLASHDB_MANUF_REFUSED);
    EXPECT_EQ(db.AddNorFlash(NorWithId(0x1F, "", 0x0302)), FLASHDB_MANUF_REFUSED);

    // The key is tested before validity; DeviceId4 is not part of the key.
    FlashValues same = NorValues();
    same.identity.DeviceId4 = 0x0001;
    same.timings.EraseBlockTime = 0;
    EXPECT_EQ(db.AddNorFlash(MakeNor(same)), FLASHDB_KEY_HELD);

    // Not valid; its new manufacturer stays all the same.
    FlashValues invalid = NorValues();
    invalid.identity.ManufId = 0x2C;
    invalid.identity.ManufName = "MICRON";
    invalid.capacity.DataWidth = 1;
    EXPECT_EQ(db.AddNorFlash(MakeNor(invalid)), FLASHDB_NOT_VALID);
    EXPECT_EQ(db.GetManufacturerName(0x2C), "MICRON");

    // A record whose memory type is not its class's kind.
    FlashValues wrongKind = NorValues();
    wrongKind.identity.MemType = 2;
    wrongKind.identity.FlashType = 4;
    wrongKind.identity.DeviceId0 = 0x0400;
    auto mismatched = MakeNor(wrongKind);
    EXPECT_TRUE(mismatched->IsValid());
    EXPECT_EQ(db.AddNorFlash(std::move(mismatched)), FLASHDB_NOT_VALID);

    EXPECT_EQ(db.GetFlashCount(), 1);
    const CFlash* held = db.GetFlash(0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->GetDbIndex(), 0);
    EXPECT_EQ(db.FindFlash(MakeNor(same)->Key()), held); // a key that differs by DeviceId4 only
    EXPECT_EQ(db.GetFlash(1), nullptr);
    EXPECT_EQ(db.GetFlash(-1), nullptr);

    // The caller keeps its record when a copy is added.
    auto own = NorWithId(0x1F, "ATMEL", 0x0213);
    EXPECT_EQ(db.AddNorCopy(*own), FLASHDB_OK);
    EXPECT_EQ(db.AddNorCopy(*own), FLASHDB_KEY_HELD);
    EXPECT_EQ(own->GetDbIndex(), -1);
    EXPECT_EQ(db.GetFlash(1)->GetDbIndex(), 1);
    EXPECT_TRUE(db.FlashExists(*own));
}

TEST(FlashDatabase, FullListRefusesWhateverTheRecord) {
    CFlashDatabase db;
    for (int i = 0; i < CFlashDatabase::kMaxFlashes; ++i) {
        ASSERT_EQ(db.AddNorFlash(NorWithId(0x1F, "ATMEL", static_cast<uint16_t>(0x1000 + i))), FLASHDB_OK);
    }
    EXPECT_EQ(db.AddNorFlash(NorWithId(0x1F, "ATMEL", 0x0212)), FLASHDB_LIST_FULL);
    EXPECT_EQ(db.AddNorFlash(std::make_unique<CNorFlash>()), FLASHDB_LIST_FULL);
    EXPECT_EQ(db.AddNorFlash(NorWithId(0x1F, "ATMEL", 0x1000)), FLASHDB_LIST_FULL);
    EXPECT_EQ(db.GetFlashCount(), CFlashDatabase::kMaxFlashes);
    db.ClearFlashes();
    EXPECT_EQ(db.GetFlashCount(), 0);
    EXPECT_EQ(db.GetManufacturerCount(), 1); // the manufacturers stay
}

TEST(FlashDatabase, ReplaceKeepsTheHeldObjectAndItsKey) {
    CFlashDatabase db;
    ASSERT_EQ(db.LoadDefaultTable(), 14);
    const FlashDeviceId key = KeyOf(db, "ORV_N08A");
    const int index = db.FindFlashIndex(key);
    ASSERT_EQ(index, 8);
    const CFlash* held = db.GetFlash(index);
    const CNandFlash before = dynamic_cast<const CNandFlash&>(*held);

    CNandFlash values(before);
    FlashIdentity otherKey = before.Identity();
    otherKey.DeviceId2 = 0x16;
    values.SetIdentity(otherKey);
    EXPECT_EQ(db.ReplaceNandFlash(values, index), FLASHDB_KEY_DIFFERS);

    values = before;
    NandParams p = before.Nand();
    p.SpareSize = 32;
    values.SetNandParams(p);
    EXPECT_EQ(db.ReplaceNandFlash(values, index), FLASHDB_NOT_VALID);
    EXPECT_TRUE(dynamic_cast<const CNandFlash&>(*held) == before);

    // Another kind at the index, or no record at all.
    CNorFlash nor(*MakeNor(NorValues()));
    EXPECT_EQ(db.ReplaceNorFlash(nor, index), FLASHDB_KEY_DIFFERS);
    EXPECT_EQ(db.ReplaceNandFlash(before, 99), FLASHDB_KEY_DIFFERS);

    values = before;
    FlashIdentity id = before.Identity();
    id.FlashName = "ORV_N08A_REV2";
    values.SetIdentity(id);
    EXPECT_EQ(db.ReplaceNandFlash(values, index), FLASHDB_OK);
    EXPECT_EQ(db.GetFlash(index), held);
    EXPECT_EQ(held->GetFlashName(), "ORV_N08A_REV2");
    EXPECT_EQ(held->GetDbIndex(), index);
    EXPECT_TRUE(held->IsValid());
}

TEST(FlashDatabase, BuiltInTable) {
    CFlashDatabase db;
    EXPECT_EQ(db.LoadDefaultTable(), 14);
    EXPECT_EQ(db.GetManufacturers(), (std::vector<ManufacturerEntry>{{0x1F, "ATMEL"},
                                                                     {0x89, "INTEL"},
                                                                     {0x2C, "MICRON"},
                                                                     {0x01, "SPANSION"},
                                                                     {0xEC, "ORLAVI"},
                                                                     {0x20, "ST"}}));
    const char* names[] = {"AT52SN2564AT",
                           "SPANSION_S29WS256N",
                           "SPANSION_S29WS158N",
                           "MT28F1284W18T",
                           "SIBLEY_512",
                           "ST_M58PR512J",
                           "ORV_R01A",
                           "ORV_N08C",
                           "ORV_N08A",
                           "ORV_N08B",
                           "ORV_N16A",
                           "ST_NAND01GR3B",
                           "MICRON_MT29F2G08ABD",
                           "ORV_PXL_R01A"};
    for (int i = 0; i < 14; ++i) {
        const CFlash* r = db.GetFlash(i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->GetFlashName(), names[i]);
        EXPECT_TRUE(r->IsValid()) << names[i];
        EXPECT_EQ(r->GetDbIndex(), i);
        EXPECT_EQ(r->GetManufName(), db.GetManufacturerName(r->GetManufId())) << names[i];
        EXPECT_EQ(static_cast<int>(r->Kind()), i < 7 ? 1 : i < 13 ? 2 : 3) << names[i];
    }
    // A second load adds nothing: every row's key is already held.
    EXPECT_EQ(db.LoadDefaultTable(), 14);
    EXPECT_EQ(db.GetManufacturerCount(), 6);

    // The records take the names the list already holds for their ids.
    CFlashDatabase other;
    ASSERT_EQ(other.AddManufacturer(0xEC, "SUPPLIER"), FLASHDB_OK);
    EXPECT_EQ(other.LoadDefaultTable(), 14);
    EXPECT_EQ(other.GetManufacturerCount(), 6);
    EXPECT_EQ(other.GetFlash(7)->GetManufName(), "SUPPLIER");

    // The shared read-only copy for programs that only look devices up.
    const CFlashDatabase& builtin = BuiltinFlashDatabase();
    EXPECT_EQ(&builtin, &BuiltinFlashDatabase());
    EXPECT_EQ(builtin.GetFlashCount(), 14);
    const CFlash* pellix = builtin.FindFlash(KeyOf(builtin, "ORV_PXL_R01A"));
    ASSERT_NE(pellix, nullptr);
    EXPECT_EQ(pellix->GetBlockSizeBytes(), 131072u);
    EXPECT_EQ(dynamic_cast<const CPellixFlash&>(*pellix).Pellix().PgsPerBlkForSLC, 64u);
}

TEST(FlashDatabase, LookUpsByKey) {
    CFlashDatabase db;
    db.LoadDefaultTable();
    FlashDeviceId key = KeyOf(db, "ORV_N16A");
    key.MemType = 1; // the key's memory type is not compared
    key.Spare = 0x5A;
    EXPECT_EQ(db.GetFlashType(key), 2);
    std::string name = "stale";
    EXPECT_TRUE(db.GetFlashName(key, name));
    EXPECT_EQ(name, "ORV_N16A");

    key.ManufId = 0x20; // ids 0 to 3 match, the manufacturer does not
    EXPECT_EQ(db.GetFlashType(key), 255);
    EXPECT_FALSE(db.GetFlashName(key, name));
    EXPECT_EQ(name, "");
    EXPECT_EQ(db.FindFlash(key), nullptr);
    EXPECT_EQ(db.FindFlashIndex(key), -1);

    // Two built-in parts differ only by DeviceId1: each is found by its own key.
    EXPECT_EQ(db.FindFlashIndex(KeyOf(db, "ORV_N08A")), 8);
    EXPECT_EQ(db.FindFlashIndex(KeyOf(db, "ORV_N08B")), 9);
}

TEST(FlashDatabase, PathsAndEditorState) {
    CFlashDatabase db;
    EXPECT_TRUE(db.IsCurrentPathDefault()); // both empty
    EXPECT_TRUE(db.SetCurrentPath("/data/kvrdb.csv"));
    EXPECT_FALSE(db.IsCurrentPathDefault());
    EXPECT_EQ(db.GetDefaultPath(), "");
    db.SetDefaultPath();
    EXPECT_EQ(db.GetDefaultPath(), "/data/kvrdb.csv");
    EXPECT_TRUE(db.IsDefaultPath("/data/kvrdb.csv"));
    EXPECT_FALSE(db.IsDefaultPath("/data/KVRDB.csv"));
    EXPECT_FALSE(db.SetCurrentPath(std::string(255, 'p')));
    EXPECT_TRUE(db.SetCurrentPath(std::string(254, 'p')));
    EXPECT_EQ(db.GetCurrentPath().size(), 254u);

    struct Seen {
        int calls = 0;
        int state = -1;
    } seen;
    db.NotifyEditorClosed(); // no callback yet
    db.SetClosedCallback(&seen, [](void* context, int state) {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->state = state;
    });
    db.SetEditorOpen(true);
    EXPECT_TRUE(db.IsEditorOpen());
    db.NotifyEditorClosed();
    EXPECT_FALSE(db.IsEditorOpen());
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.state, 0);
}
