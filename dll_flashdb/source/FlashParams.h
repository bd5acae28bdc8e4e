/*
 * Defines plain structs whose memory image is the exchanged record, so a struct can be copied as
 * raw bytes. FlashDeviceId identifies a device, FlashCommonParams holds what the kinds share, and
 * the NOR, NAND and Pellix structs add what is particular to each; MemoryType tells the kinds
 * apart. No packing directive is used: the layout rests on natural alignment plus the named pads,
 * and the assertions after each struct stop the build when an edit moves a checked field or
 * changes the size.
 */
#pragma once

// Byte layouts shared with the phone's loader: the device identification it reports (the key of the
// flash database) and the four flash parameter records sent back to it. Little-endian, every pad byte
// named, every offset pinned.

#include <bit>
#include <cstddef>
#include <cstdint>

// The fields are plain integers with no byte swapping, so the host's own byte order has to match
// the records; a big-endian build stops here.
static_assert(std::endian::native == std::endian::little, "the loader's records are little-endian");

// Memory type codes as the loader reports them and the flash records carry them.
enum class MemoryType : uint8_t {
    // The numbers are part of the exchanged data. They are written out so that adding an entry
    // cannot shift the others.
    Ram = 0,
    // This type and the next two are the ones with a parameter struct of their own below.
    Nor = 1,
    Nand = 2,
    Pellix = 3,
    Emmc = 4,
    SdDram = 5,
    Accepted = 6, // accepted without further handling
    // Also the largest value the underlying byte can hold; KVRDB_GetFlashType returns it when
    // there is no database or no key.
    NotDetected = 255,
};

// The two single bytes put ManufId on an even offset, so no pad is needed: 2 + 5 * 2 = 12 bytes.
struct FlashDeviceId {
    uint8_t MemType;    // not compared by the look-up
    uint8_t Spare;      // not interpreted
    uint16_t ManufId;   // of an eMMC: the card's manufacturer id
    // An eMMC serial number of 0x12345678 is split into 0x1234 here and 0x5678 in DeviceId1.
    uint16_t DeviceId0; // of an eMMC: upper half of the serial number
    uint16_t DeviceId1; // of an eMMC: lower half of the serial number
    uint16_t DeviceId2; // of an eMMC: major revision
    uint16_t DeviceId3; // of an eMMC: minor revision
};
// The offsets are checked besides the size because swapping two fields of different width can
// leave the size unchanged while it moves others.
static_assert(sizeof(FlashDeviceId) == 12);
static_assert(offsetof(FlashDeviceId, ManufId) == 2);
static_assert(offsetof(FlashDeviceId, DeviceId0) == 4);
static_assert(offsetof(FlashDeviceId, DeviceId3) == 10);

// The number in a Pad or Reserved name, here and in the structs below, is the member's byte
// offset. Moving such a member means renaming it too.
struct FlashCommonParams {
    uint8_t FlashType;
    uint8_t Reserved1;
    uint8_t Pad2[2];
    uint32_t Reserved4;
    uint8_t DataWidth; // bytes: 1 or 2
    uint8_t Pad9;
    uint16_t NbBlock;
    uint16_t BlockSize; // units of 1024 bus words
    // Brings the 32-bit field that follows from offset 14 to 16. As a named member it is zeroed
    // when the struct is assigned {}, which is not guaranteed for padding the compiler inserts.
    uint8_t Pad14[2];
    // Needs 32 bits: 128 units on a 2-byte bus are 128 * 1024 * 2 = 262144 bytes, more than a
    // 16-bit field can hold.
    uint32_t BlockSizeBytes;
    uint8_t CacheMode;
    uint8_t Pad21;
    uint16_t BufferSize;
    uint16_t EraseBlockTime;
    uint16_t WriteBuffTime;
    uint16_t ReadBusyTime;
    // The 32-bit members align the struct to four bytes, so its size of 30 would be rounded up to
    // 32 anyway; this names the two bytes.
    uint8_t Pad30[2];
};
static_assert(sizeof(FlashCommonParams) == 32);
static_assert(offsetof(FlashCommonParams, Reserved4) == 4);
static_assert(offsetof(FlashCommonParams, DataWidth) == 8);
static_assert(offsetof(FlashCommonParams, NbBlock) == 10);
static_assert(offsetof(FlashCommonParams, BlockSize) == 12);
static_assert(offsetof(FlashCommonParams, BlockSizeBytes) == 16);
static_assert(offsetof(FlashCommonParams, CacheMode) == 20);
static_assert(offsetof(FlashCommonParams, BufferSize) == 22);
static_assert(offsetof(FlashCommonParams, EraseBlockTime) == 24);
static_assert(offsetof(FlashCommonParams, WriteBuffTime) == 26);
static_assert(offsetof(FlashCommonParams, ReadBusyTime) == 28);

// Four single bytes and eleven 16-bit values make 26 bytes. With no 32-bit member the alignment is
// two, so nothing is added at the end.
struct NorFlashParams {
    uint8_t CdeProgOffset;
    uint8_t MuxState;
    uint8_t NbTopParamBlock;
    uint8_t NbBottomParamBlock;
    uint16_t ParamBlockSize;
    // Ten timings start here, five for reading and then five for writing. The offsets in
    // FlashDlgReport.cpp follow the same order.
    uint16_t EbiReadSetupTime;
    uint16_t EbiReadAccessTime;
    uint16_t EbiReadHoldTime;
    uint16_t EbiReadTurnATime;
    uint16_t EbiRead2ReadTurnATime;
    uint16_t EbiWriteSetupTime;
    uint16_t EbiWriteAccessTime;
    uint16_t EbiWriteHoldTime;
    uint16_t EbiWriteTurnATime;
    uint16_t EbiWrite2WriteTurnATime;
};
static_assert(sizeof(NorFlashParams) == 26);
static_assert(offsetof(NorFlashParams, ParamBlockSize) == 4);
static_assert(offsetof(NorFlashParams, EbiReadSetupTime) == 6);
static_assert(offsetof(NorFlashParams, EbiWriteSetupTime) == 16);
static_assert(offsetof(NorFlashParams, EbiWrite2WriteTurnATime) == 24);

struct NandFlashParams {
    uint16_t PageSize;
    uint16_t SpareSize;
    uint8_t PosBBI1;
    uint8_t PosBBI2;
    uint16_t DataSetupTime;
    uint16_t DataHoldTime;
    uint16_t DataWidthTime;
    uint16_t TimeToReadyBusy;
    uint8_t EmbeddedEcc;
    // Makes the size even, as the 16-bit members require.
    uint8_t Pad15;
};
static_assert(sizeof(NandFlashParams) == 16);
static_assert(offsetof(NandFlashParams, PosBBI1) == 4);
static_assert(offsetof(NandFlashParams, DataSetupTime) == 6);
static_assert(offsetof(NandFlashParams, TimeToReadyBusy) == 12);
static_assert(offsetof(NandFlashParams, EmbeddedEcc) == 14);

// Mixes 8, 16 and 32-bit members, so a new or widened field can move much of what follows. The
// 32-bit ones have to stay on multiples of four.
struct PellixFlashParams {
    uint8_t MuxState;
    uint8_t Pad1;
    uint16_t NumOfBlksIn1stDie;
    uint16_t NumOfPlanes;
    uint16_t SparePerSct;
    uint16_t SctsPerPG;
    uint16_t NumOfRsvrInSLC;
    uint32_t PgsPerBlkForSLC;
    uint16_t NumOfDies;
    uint16_t UserOTPScts;
    uint32_t FirstBlkOTP;
    uint32_t Reserved24;
    uint8_t Reserved28;
    uint8_t Reserved29;
    uint16_t Reserved30;
    uint8_t Reserved32;
    uint8_t Pad33;
    uint16_t Reserved34;
    uint16_t Reserved36;
    uint16_t Reserved38;
    uint16_t Reserved40;
    // Fills offsets 42 and 43 so that Reserved44 starts on a multiple of four.
    uint8_t Pad42[2];
    uint32_t Reserved44;
    uint16_t PageSize;
    uint16_t SpareSize;
    uint8_t PosBBI1;
    uint8_t PosBBI2;
    uint16_t BootRamSize;
    uint16_t BootSpareSize;
    uint16_t DataRam0Size;
    uint16_t DataRam1Size;
    uint16_t DataSpare0Size;
    uint16_t DataSpare1Size;
    // The same ten timings in the same order as in NorFlashParams, here at offsets 66 to 84.
    uint16_t EbiReadSetupTime;
    uint16_t EbiReadAccessTime;
    uint16_t EbiReadHoldTime;
    uint16_t EbiReadTurnATime;
    uint16_t EbiRead2ReadTurnATime;
    uint16_t EbiWriteSetupTime;
    uint16_t EbiWriteAccessTime;
    uint16_t EbiWriteHoldTime;
    uint16_t EbiWriteTurnATime;
    uint16_t EbiWrite2WriteTurnATime;
    uint16_t Reserved86;
    uint16_t Reserved88;
    uint16_t Reserved90;
    // The three 16-bit fields before it end at 92, already a multiple of four, so no pad is
    // needed.
    uint32_t Reserved92;
};
static_assert(sizeof(PellixFlashParams) == 96);
static_assert(offsetof(PellixFlashParams, NumOfBlksIn1stDie) == 2);
static_assert(offsetof(PellixFlashParams, SparePerSct) == 6);
static_assert(offsetof(PellixFlashParams, NumOfRsvrInSLC) == 10);
static_assert(offsetof(PellixFlashParams, PgsPerBlkForSLC) == 12);
static_assert(offsetof(PellixFlashParams, NumOfDies) == 16);
static_assert(offsetof(PellixFlashParams, UserOTPScts) == 18);
static_assert(offsetof(PellixFlashParams, FirstBlkOTP) == 20);
static_assert(offsetof(PellixFlashParams, Reserved24) == 24);
static_assert(offsetof(PellixFlashParams, Reserved28) == 28);
static_assert(offsetof(PellixFlashParams, Reserved29) == 29);
static_assert(offsetof(PellixFlashParams, Reserved30) == 30);
static_assert(offsetof(PellixFlashParams, Reserved32) == 32);
static_assert(offsetof(PellixFlashParams, Reserved34) == 34);
static_assert(offsetof(PellixFlashParams, Reserved40) == 40);
static_assert(offsetof(PellixFlashParams, Reserved44) == 44);
static_assert(offsetof(PellixFlashParams, PageSize) == 48);
static_assert(offsetof(PellixFlashParams, SpareSize) == 50);
static_assert(offsetof(PellixFlashParams, PosBBI1) == 52);
static_assert(offsetof(PellixFlashParams, PosBBI2) == 53);
static_assert(offsetof(PellixFlashParams, BootRamSize) == 54);
static_assert(offsetof(PellixFlashParams, DataSpare1Size) == 64);
static_assert(offsetof(PellixFlashParams, EbiReadSetupTime) == 66);
static_assert(offsetof(PellixFlashParams, EbiWrite2WriteTurnATime) == 84);
static_assert(offsetof(PellixFlashParams, Reserved86) == 86);
static_assert(offsetof(PellixFlashParams, Reserved90) == 90);
static_assert(offsetof(PellixFlashParams, Reserved92) == 92);

// Reports the closing of the database editor: (context given at registration, state 0).
using DbClosedCallback = void (*)(void* context, int state);
