/*
 * Answers lookups of built-in targets and their memory locations from two tables fixed at compile
 * time. A target's id is its row position plus one, so a lookup by id is a range check and an
 * index, not a search. Locations take one more step: the id selects a column, which targets with
 * the same memory map share, and the location index selects the row. The lookups hand out pointers
 * or a span into the tables themselves, which are constant and last as long as the program, so
 * callers neither free nor copy them. A bad id, position or index gives null.
 */
#include "app_target/source/BuiltinTargets.h"

#include "app_target/source/MemoryDevice.h"

#include <array>

namespace {

// clang-format off
// Rows: id, name, type,
//   {mainloader_id, two_step_loader, loaderofmainloader_id, fbloader_id, plentryuartloaderofmainloader_id,
//    secondloader_memory},
//   {target_usb, target_uart, bootrom_uart_synchro_mode, target_uartchangeconfig,
//    bootrom_uart_change_stop_parity, bootrom_read_version, bootrom_param_needed, bootrom_loadmaxram},
//   {signature_length, signature_return, target_aes_mode, calcsig_available, aes_supported, pki_supported,
//    semi_protec},
//   {cur_memory, partition_mode, default_bbm_version, ebi_available, sdi_available, nfi_available,
//    nor_available, pellix_available, target_linux, target_morvik},
//   {otp_length, otp_address, loader_read_otp, loader_burn_otp, bootrom_read_otp, bootrom_burn_otp,
//    plentry_otp_lock}
constexpr std::array<BuiltinTarget, kBuiltinTargetCount> kTargets{{
    {1, "TavixQ-1", TARGET_TYPE_TAVIXQ,
     {161, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 1, 0x1F000},
     {20, 32, 0, 1, 1, 0, 1},
     {6, 1, 1, 1, 1, 1, 1, 0, 0, 0},
     {512, 0xC2100000, 1, 0, 0, 1, 0}},
    {2, "TavixQ-2", TARGET_TYPE_TAVIXQ,
     {201, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 1, 0x1F000},
     {20, 32, 0, 1, 1, 0, 1},
     {6, 1, 1, 0, 1, 1, 0, 0, 0, 0},
     {512, 0xC2100000, 1, 0, 0, 1, 0}},
    {3, "TavixR-1", TARGET_TYPE_TAVIXR,
     {168, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 1, 0xF000},
     {16, 16, 0, 1, 1, 0, 0},
     {2, 0, 0, 1, 0, 0, 1, 0, 0, 0},
     {512, 0x5040C000, 1, 0, 0, 1, 0}},
    {4, "TavixR-2", TARGET_TYPE_TAVIXR,
     {183, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 1, 0xF000},
     {16, 16, 0, 1, 1, 0, 1},
     {2, 0, 0, 1, 0, 0, 1, 1, 0, 0},
     {512, 0x5040C000, 1, 0, 0, 1, 0}},
    {5, "Merow-1", TARGET_TYPE_MEROW,
     {197, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 0, 0x1F000},
     {20, 32, 0, 1, 1, 0, 1},
     {6, 1, 2, 0, 1, 1, 0, 0, 0, 0},
     {1024, 0xC3100000, 1, 0, 0, 1, 0}},
    {6, "Merow-2_Linux", TARGET_TYPE_MEROW,
     {226, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 0, 0x1F000},
     {20, 32, 0, 1, 1, 0, 1},
     {6, 1, 3, 0, 1, 1, 0, 0, 1, 0},
     {1024, 0xC3100000, 1, 0, 0, 1, 0}},
    {7, "Selka-1", TARGET_TYPE_SELKA,
     {224, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 0, 0x1F000},
     {20, 77, 1, 1, 1, 0, 1},
     {6, 3, 2, 1, 1, 1, 1, 1, 0, 0},
     {1024, 0xC3100000, 1, 0, 0, 1, 0}},
    {8, "Selka-1_Morvik", TARGET_TYPE_SELKA,
     {247, 1, 224, -1, -1, MEMORY_DEVICE_SDRAM},
     {1, 1, 0, 1, 1, 1, 0, 0x1F000},
     {20, 77, 1, 1, 1, 0, 1},
     {2, 3, 4, 1, 1, 0, 0, 1, 0, 1},
     {1024, 0xC3100000, 1, 0, 0, 1, 0}},
    {9, "Selka-2_Linux", TARGET_TYPE_SELKA,
     {243, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 0, 0x1F000},
     {20, 77, 1, 1, 1, 0, 1},
     {6, 3, 3, 0, 1, 1, 0, 0, 1, 0},
     {1024, 0xC3100000, 1, 0, 0, 1, 0}},
    {10, "Dunaro-1", TARGET_TYPE_DUNARO,
     {187, 1, -1, 198, -1, MEMORY_DEVICE_SCRAM},
     {0, 1, 1, 0, 0, 0, 0, 0x8000},
     {0, 0, -1, 0, 0, 0, 0},
     {3, 0, 0, 1, 0, 0, 1, 0, 0, 0},
     {0, 0x0, 0, 0, 0, 0, 0}},
    {11, "Dunaro-2", TARGET_TYPE_DUNARO,
     {232, 1, 261, 233, 286, MEMORY_DEVICE_SCRAM},
     {1, 1, 1, 1, 1, 1, 0, 0x10000},
     {0, 0, -1, 0, 0, 1, 0},
     {3, 3, 0, 1, 0, 0, 1, 0, 0, 0},
     {2048, 0x100, 1, 1, 0, 0, 1}},
    {12, "Dunaro-3", TARGET_TYPE_DUNARO,
     {227, 1, 260, 228, 287, MEMORY_DEVICE_SCRAM},
     {1, 1, 1, 1, 1, 1, 0, 0x20000},
     {0, 0, -1, 0, 0, 1, 0},
     {6, 3, 2, 1, 1, 1, 1, 0, 0, 0},
     {2048, 0x100, 1, 1, 0, 0, 1}},
    {13, "Dunaro-4", TARGET_TYPE_DUNARO,
     {288, 1, 289, 290, 291, MEMORY_DEVICE_SCRAM},
     {1, 1, 1, 1, 1, 1, 0, 0x10000},
     {0, 0, -1, 0, 0, 1, 0},
     {6, 3, 2, 1, 1, 1, 1, 1, 0, 0},
     {2048, 0x100, 1, 1, 0, 0, 1}},
    {14, "Velbo-1", TARGET_TYPE_VELBO,
     {239, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 0, 0x2D800},
     {20, 77, 1, 1, 1, 1, 1},
     {6, 3, 2, 1, 1, 1, 1, 1, 0, 0},
     {1024, 0xC3100000, 1, 1, 0, 1, 0}},
    {15, "Velbo-1_Morvik", TARGET_TYPE_VELBO,
     {249, 1, 239, -1, -1, MEMORY_DEVICE_SDRAM},
     {1, 1, 0, 1, 1, 1, 0, 0x2D800},
     {20, 77, 1, 1, 1, 1, 1},
     {2, 3, 4, 1, 1, 0, 0, 1, 0, 1},
     {1024, 0xC3100000, 1, 1, 0, 1, 0}},
    {16, "Velbo-2_Linux", TARGET_TYPE_VELBO,
     {244, 0, -1, -1, -1, -1},
     {1, 1, 0, 1, 1, 1, 0, 0x2D800},
     {20, 77, 1, 1, 1, 1, 1},
     {6, 3, 3, 0, 1, 1, 0, 0, 1, 0},
     {1024, 0xC3100000, 1, 0, 0, 1, 0}},
}};

// Checks that position 0 holds id 1, position 1 holds id 2, and so on. FindBuiltinTarget and
// FindBuiltinLocation both index by id minus one, so a row inserted or moved without renumbering
// would hand back another target's data.
constexpr bool IdsFollowPositions() {
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
        if (kTargets[i].target_id != static_cast<int>(i) + 1) {
            return false;
        }
    }
    return true;
}
// Stops the build when the order is broken. It also catches a kBuiltinTargetCount raised without a
// new row, because the row left over is zero-filled and its id 0 does not match. It does not look
// at the location columns.
static_assert(IdsFollowPositions());

// Location entries: a plain address, or one that also types the location (NOR, Pellix with page size
// "Page+Spare") or only sets the page size "Page+Spare".
constexpr BuiltinLocation At(uint32_t a) { return {a, LOCATION_TYPE_NONE, -1}; }
// Sets the type but leaves the page size at -1, unlike Pellix, which sets both.
constexpr BuiltinLocation Nor(uint32_t a) { return {a, LOCATION_TYPE_NOR_FLASH, -1}; }
constexpr BuiltinLocation Pellix(uint32_t a) { return {a, LOCATION_TYPE_PELLIX_FLASH, PAGE_SIZE_PAGE_SPARE}; }
// The reverse of Nor: the page size is set while the type stays LOCATION_TYPE_NONE, so the entry
// alone does not tell a caller what kind of memory is there.
constexpr BuiltinLocation Pg0(uint32_t a) { return {a, LOCATION_TYPE_NONE, PAGE_SIZE_PAGE_SPARE}; }
// Marks a location the target does not have. It replaces only the address: Pellix(kNo) still
// carries a type and a page size, so absence has to be tested on the address, not on the type.
constexpr uint32_t kNo = kLocationAbsent;

// Targets that share a memory map share a column.
constexpr std::array<int, kBuiltinTargetCount> kLocationColumnOfId{0, 1, 2, 2, 1, 1, 3, 3, 3, 4, 5, 6, 7, 8, 8, 8};

// Rows: location index 0..9. Columns: id 1 | ids 2, 5, 6 | ids 3, 4 | ids 7, 8, 9 | id 10 | id 11 |
// id 12 | id 13 | ids 14, 15, 16.
constexpr std::array<std::array<BuiltinLocation, 9>, kMemoryDeviceCount> kLocations{{
    {At(0x00000000), At(0x00000000), At(0x1C000000), At(0x00000000), At(0x00000000), At(0x2FFE1000), At(0x2FFE1000), At(0x30001000), At(0x00000000)},
    {At(0x80000000), At(0x80000000), At(0x20000000), At(0x80000000), At(0x00000000), At(0x00000000), At(0x00000000), At(0x00000000), At(0x80000000)},
    {Nor(0x80000000), At(kNo), Nor(0x20000000), Pellix(0x80000000), Nor(0x80000000), Nor(0x80000000), Nor(0x80000000), Nor(0x80000000), Pellix(0x80000000)},
    {Nor(0x90000000), At(kNo), Nor(0x30000000), Pellix(0x90000000), Nor(0x90000000), Nor(0x90000000), Nor(0x90000000), Nor(0x90000000), Pellix(0x90000000)},
    {Nor(0xA0000000), At(kNo), Nor(0x40000000), Pellix(0xA0000000), Nor(0xA0000000), Nor(0xA0000000), Nor(0xA0000000), Nor(0xA0000000), Pellix(kNo)},
    {Nor(0xB0000000), At(kNo), Nor(0x44000000), Pellix(0xA4000000), At(kNo), At(kNo), At(kNo), At(kNo), Pellix(kNo)},
    {Pg0(0xC1300000), Pg0(0xC1300000), At(kNo), Pg0(0xC1300000), At(kNo), At(kNo), Pg0(0x74002000), Pg0(0x74002000), Pg0(0xC1300000)},
    {At(0x20000000), At(0x20000000), At(kNo), At(0x20000000), At(kNo), At(kNo), At(0xC0000000), At(0xC0000000), At(0x20000000)},
    {At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(0xC3008000)},
    {At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(kNo), At(0xC3007000)},
}};
// clang-format on

} // namespace

// The span follows id order, and its element 0 is id 1.
std::span<const BuiltinTarget> BuiltinTargets() {
    return kTargets;
}

// Accepts ids 1 to 16; 0, negative ids and 17 give null. The range is checked while the id is
// still signed, before the cast to an unsigned index. Id 5 reads position 4, which is "Merow-1".
const BuiltinTarget* FindBuiltinTarget(int targetId) {
    if (targetId < 1 || targetId > static_cast<int>(kBuiltinTargetCount)) {
        return nullptr;
    }
    return &kTargets[static_cast<std::size_t>(targetId - 1)];
}

// Takes a position counted from 0, not an id: position 4 is the target with id 5. It suits walking
// the table until null comes back, and being unsigned it needs no lower bound check.
const BuiltinTarget* BuiltinTargetAt(std::size_t position) {
    return position < kTargets.size() ? &kTargets[position] : nullptr;
}

// Null means an unknown target or an index outside the table. A location the target lacks still
// gives a valid pointer, to an entry whose address is kLocationAbsent, so callers have two cases
// to check. For id 12 and index 6, the column is kLocationColumnOfId[11] = 6, and row 6 there
// holds 0x74002000 with the page size set.
const BuiltinLocation* FindBuiltinLocation(int targetId, int index) {
    // The target lookup serves here only as the id's range check, which makes targetId - 1 a valid
    // index into the column list below.
    if (FindBuiltinTarget(targetId) == nullptr || index < 0 || index >= kMemoryDeviceCount) {
        return nullptr;
    }
    // Ids 14, 15 and 16 all map to column 8 and get the very same entries, so changing one cell
    // changes it for each target of that column. A new target needs its own number in this list:
    // an entry left out is zero-filled and would quietly give it the locations of id 1.
    const auto column = static_cast<std::size_t>(kLocationColumnOfId[static_cast<std::size_t>(targetId - 1)]);
    return &kLocations[static_cast<std::size_t>(index)][column];
}
