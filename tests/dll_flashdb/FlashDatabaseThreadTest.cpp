/*
 * Eight reader threads look records up by key in one database while the test's own thread
 * overwrites a single NAND record and appends NOR records. The readers use calls that fill their
 * own variables rather than hold on to a record, and they report wrong answers through one shared
 * atomic counter. That counter is judged only after every reader has been joined.
 */
#include "FlashTestRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace flashtest;

// Download workers look devices up while the editor replaces and adds records on the GUI thread.
TEST(FlashDatabaseThreads, LookUpsWhileRecordsAreReplacedAndAdded) {
    CFlashDatabase db;
    ASSERT_EQ(db.LoadDefaultTable(), 14);
    std::vector<FlashDeviceId> keys;
    for (int i = 0; i < db.GetFlashCount(); ++i) {
        // The list is complete before the first thread starts and is only read afterwards, so the
        // readers need no lock for it.
        keys.push_back(db.GetFlash(i)->Key());
    }
    const FlashDeviceId edited = KeyOf(db, "ORV_N08A");
    const int editedIndex = db.FindFlashIndex(edited);
    // A copy by value, so later edits of the held record do not change the starting point of each
    // round.
    const CNandFlash original = dynamic_cast<const CNandFlash&>(*db.GetFlash(editedIndex));

    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            FlashCommonParams common{};
            NorFlashParams nor{};
            NandFlashParams nand{};
            PellixFlashParams pellix{};
            std::string name;
            for (int round = 0; round < 3000; ++round) {
                // Adding t spreads the threads over the keys: thread 3 in round 12 reads key 15 %
                // 14 = 1.
                const FlashDeviceId& key = keys[static_cast<std::size_t>(round + t) % keys.size()];
                const int type = db.GetFlashType(key);
                const bool named = db.GetFlashName(key, name);
                const bool filled = db.GetEmbeddedParameters(key, common, nor, nand, pellix);
                if (type < 1 || type > 3 || !named || name.empty() || !filled || common.NbBlock == 0) {
                    ++failures;
                }
                // The edited part is seen either before or after an edit, never half-way.
                if (key.DeviceId0 == edited.DeviceId0 && key.DeviceId1 == edited.DeviceId1 &&
                    !(common.EraseBlockTime == 2 && nand.DataWidthTime == 25) &&
                    !(common.EraseBlockTime == 3 && nand.DataWidthTime == 26)) {
                    ++failures;
                }
            }
        });
    }

    int added = 0;
    for (int i = 0; i < 300; ++i) {
        CNandFlash values(original);
        FlashTimings timings = original.Timings();
        NandParams params = original.Nand();
        // Even rounds write the pair 3 and 26, odd rounds put 2 and 25 back. A mixed pair such as
        // 3 and 25 would show a half-made edit.
        if (i % 2 == 0) {
            timings.EraseBlockTime = 3;
            params.DataWidthTime = 26;
        }
        values.SetTimings(timings);
        values.SetNandParams(params);
        ASSERT_EQ(db.ReplaceNandFlash(values, editedIndex), FLASHDB_OK);

        FlashValues v = NorValues();
        // Ids 0x3000 to 0x312B, one per round, so no add is refused for a held key.
        v.identity.DeviceId0 = static_cast<uint16_t>(0x3000 + i);
        if (db.AddNorFlash(MakeNor(v)) == FLASHDB_OK) {
            ++added;
        }
    }
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(added, 300);
    EXPECT_EQ(db.GetFlashCount(), 14 + 300);
}
