/*
 * Supplies the sample records shared by the flash database tests. A test takes one of the plain
 * value sets, changes the fields it cares about and passes it to the matching Make function, which
 * fills a record through its setters and so runs the validation on the way. KeyOf serves tests
 * that start from a loaded database instead.
 */
#pragma once

// Valid records of each kind, as plain values that a test tweaks before building the record.

#include "dll_flashdb/source/FlashDatabase.h"

#include <memory>
#include <string>

namespace flashtest {

// Holds the parameters of all three kinds side by side, but each Make function reads just the part
// of its own kind; changes to the other two have no effect on the record.
struct FlashValues {
    FlashIdentity identity;
    FlashCapacity capacity;
    FlashTimings timings;
    NorParams nor;
    NandParams nand;
    PellixParams pellix;
};

// Gives consecutive values, so no two timings are equal and a swapped pair can be noticed: Ebi(50)
// sets the first field to 50, the next to 51 and so on. A first value of 1 or more keeps them all
// above zero unless the 16-bit range is exceeded.
inline EbiTimings Ebi(uint16_t first) {
    EbiTimings t;
    for (std::size_t i = 0; i < kEbiTimingCount; ++i) {
        t.*kEbiTimingFields[i] = static_cast<uint16_t>(first + i);
    }
    return t;
}

// A 16-bit NOR part: 255 blocks of 64 K words and four 16 K top parameter blocks.
inline FlashValues NorValues() {
    FlashValues v;
    v.identity = {1, 1, 0x1F, 0x0212, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, "AT52SN2564AT", "ATMEL"};
    v.capacity = {2, 255, 64, 2, 32};
    v.timings = {800, 900, 1};
    // The four parameter blocks of 16 K fill one more block of 64 K, so the array comes to 256 *
    // 64 K words. Tests that change one of these figures usually have to adjust the others.
    v.nor = {0, 0, 4, 0, 16, Ebi(50)};
    return v;
}

inline FlashValues NandValues() {
    FlashValues v;
    v.identity = {2, 4, 0xEC, 0x00A1, 0x0080, 0x0015, 0x0040, 0xFFFF, "ORV_N08A", "ORLAVI"};
    v.capacity = {1, 1024, 128, 2, 2112};
    v.timings = {2, 200, 1};
    v.nand = {2048, 64, 0, 255, 20, 10, 25, 100, 0};
    return v;
}

inline FlashValues PellixValues() {
    FlashValues v;
    v.identity = {3, 3, 0xEC, 0x0024, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, "ORV_PXL_R01A", "ORLAVI"};
    v.capacity = {2, 512, 64, 0, 2048};
    v.timings = {1, 1000, 1};
    // PgsPerBlkForSLC is left out on purpose of this list, since validation works it out from the
    // block and page sizes.
    v.pellix.MuxState = 1;
    v.pellix.NumOfBlksIn1stDie = 512;
    v.pellix.NumOfPlanes = 1;
    v.pellix.SparePerSct = 16;
    v.pellix.SctsPerPG = 2;
    v.pellix.NumOfDies = 1;
    v.pellix.UserOTPScts = 1;
    v.pellix.PageSize = 2048;
    v.pellix.SpareSize = 64;
    v.pellix.PosBBI1 = 0;
    v.pellix.BootRamSize = 1024;
    v.pellix.BootSpareSize = 32;
    v.pellix.DataRam0Size = 2048;
    v.pellix.DataRam1Size = 2048;
    v.pellix.DataSpare0Size = 64;
    v.pellix.DataSpare1Size = 64;
    v.pellix.Ebi = Ebi(82);
    return v;
}

// Has to run before the setter of the kind's own parameters. That last setter performs the full
// validation, which needs identity, capacity and timings in place to find the record valid.
template <class Record>
void FillBase(Record& r, const FlashValues& v) {
    r.SetIdentity(v.identity);
    r.SetCapacity(v.capacity);
    r.SetTimings(v.timings);
}

inline std::unique_ptr<CNorFlash> MakeNor(const FlashValues& v) {
    auto r = std::make_unique<CNorFlash>();
    FillBase(*r, v);
    r->SetNorParams(v.nor);
    return r;
}

inline std::unique_ptr<CNandFlash> MakeNand(const FlashValues& v) {
    auto r = std::make_unique<CNandFlash>();
    FillBase(*r, v);
    r->SetNandParams(v.nand);
    return r;
}

inline std::unique_ptr<CPellixFlash> MakePellix(const FlashValues& v) {
    auto r = std::make_unique<CPellixFlash>();
    FillBase(*r, v);
    r->SetPellixParams(v.pellix);
    return r;
}

// The key of a built-in part by its name.
inline FlashDeviceId KeyOf(const CFlashDatabase& db, const std::string& name) {
    // Scans in table order and stops at the first match. The comparison is exact, and a name that
    // is absent falls through to the default key.
    for (int i = 0; i < db.GetFlashCount(); ++i) {
        if (db.GetFlash(i)->GetFlashName() == name) {
            return db.GetFlash(i)->Key();
        }
    }
    return FlashDeviceId{};
}

} // namespace flashtest
