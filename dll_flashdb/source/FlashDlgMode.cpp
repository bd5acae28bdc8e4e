/*
 * Turns dialog modes into flash families and back by arithmetic. This works because each group of
 * three modes follows the order of FlashFamily, so a mode is its group's first value plus the
 * family's position. A new family or another order must be carried into both enums, the name table
 * and the span of 3.
 */
#include "dll_flashdb/source/FlashDlgMode.h"

namespace {

struct FamilyNames {
    const char* root;
    const char* word;
};
// Read by family position, so the rows must keep the order of FlashFamily.
constexpr std::array<FamilyNames, 3> kNames = {{
    {"NOR Flash", "Nor"},
    {"NAND Flash", "Nand"},
    {"PELLIX Flash", "Pellix"},
}};

std::size_t Index(FlashFamily family) {
    return static_cast<std::size_t>(family);
}

FlashDlgMode Offset(FlashDlgMode first, FlashFamily family) {
    return static_cast<FlashDlgMode>(first + static_cast<int32_t>(family));
}

bool InFamilyRange(FlashDlgMode mode, FlashDlgMode first) {
    return mode >= first && mode < first + 3;
}

} // namespace

// MemType 2 gives 2 - 1 = 1, Nand. The range is tested first, as other values would be cast to no
// named family.
std::optional<FlashFamily> FamilyOfMemType(uint8_t memType) {
    if (memType < 1 || memType > 3) {
        return std::nullopt;
    }
    return static_cast<FlashFamily>(memType - 1);
}

MemoryType MemTypeOf(FlashFamily family) {
    return static_cast<MemoryType>(static_cast<uint8_t>(family) + 1);
}

const char* FamilyRootText(FlashFamily family) {
    return kNames[Index(family)].root;
}

const char* FamilyWord(FlashFamily family) {
    return kNames[Index(family)].word;
}

FlashDlgMode EditMode(FlashFamily family) {
    return Offset(FLASHDLG_EDIT_NOR, family);
}

FlashDlgMode AddManufMode(FlashFamily family) {
    return Offset(FLASHDLG_ADD_MANUF_NOR, family);
}

FlashDlgMode AddFlashMode(FlashFamily family) {
    return Offset(FLASHDLG_ADD_FLASH_NOR, family);
}

FlashDlgMode PasteMode(FlashFamily family) {
    return Offset(FLASHDLG_PASTE_NOR, family);
}

// Mode 9 lies in 8 to 10, and 9 - 8 = 1 gives Nand; modes 0, 1 and 14 lie in no group.
std::optional<FlashFamily> FamilyOfMode(FlashDlgMode mode) {
    for (FlashDlgMode first :
         {FLASHDLG_EDIT_NOR, FLASHDLG_ADD_MANUF_NOR, FLASHDLG_ADD_FLASH_NOR, FLASHDLG_PASTE_NOR}) {
        if (InFamilyRange(mode, first)) {
            return static_cast<FlashFamily>(mode - first);
        }
    }
    return std::nullopt;
}

bool IsManufMode(FlashDlgMode mode) {
    return InFamilyRange(mode, FLASHDLG_ADD_MANUF_NOR);
}

bool IsAddFlashMode(FlashDlgMode mode) {
    return InFamilyRange(mode, FLASHDLG_ADD_FLASH_NOR);
}

bool IsRecordCopyMode(FlashDlgMode mode) {
    return (mode >= FLASHDLG_EDIT_REQUEST && mode <= FLASHDLG_EDIT_PELLIX) ||
           InFamilyRange(mode, FLASHDLG_PASTE_NOR);
}
