#pragma once

#include "dll_flashdb/source/FlashParams.h"

#include <array>
#include <cstdint>
#include <optional>

// The three families of flash devices the editor shows, each under a root of its own.
enum class FlashFamily : uint8_t { Nor, Nand, Pellix };
inline constexpr std::array<FlashFamily, 3> kFlashFamilies = {FlashFamily::Nor, FlashFamily::Nand,
                                                              FlashFamily::Pellix};

// A record's family by its MemType (1 NOR, 2 NAND, 3 Pellix); none for any other type.
std::optional<FlashFamily> FamilyOfMemType(uint8_t memType);
MemoryType MemTypeOf(FlashFamily family);
// "NOR Flash", "NAND Flash", "PELLIX Flash": the roots' texts.
const char* FamilyRootText(FlashFamily family);
// "Nor", "Nand", "Pellix": the family in the editor's messages.
const char* FamilyWord(FlashFamily family);

// What the flash parameters dialog is opened for; the values are those the dialog and the editor
// exchange (a 32-bit int).
enum FlashDlgMode : int32_t {
    FLASHDLG_DISPLAY = 0,
    FLASHDLG_EDIT_REQUEST = 1, // edit a record whose memory type is none of 1 to 3
    FLASHDLG_EDIT_NOR = 2,
    FLASHDLG_EDIT_NAND = 3,
    FLASHDLG_EDIT_PELLIX = 4,
    FLASHDLG_ADD_MANUF_NOR = 5,
    FLASHDLG_ADD_MANUF_NAND = 6,
    FLASHDLG_ADD_MANUF_PELLIX = 7,
    FLASHDLG_ADD_FLASH_NOR = 8,
    FLASHDLG_ADD_FLASH_NAND = 9,
    FLASHDLG_ADD_FLASH_PELLIX = 10,
    FLASHDLG_PASTE_NOR = 11,
    FLASHDLG_PASTE_NAND = 12,
    FLASHDLG_PASTE_PELLIX = 13,
    FLASHDLG_IDLE = 14, // the editor's resting value; never passed to the dialog
};

FlashDlgMode EditMode(FlashFamily family);
FlashDlgMode AddManufMode(FlashFamily family);
FlashDlgMode AddFlashMode(FlashFamily family);
FlashDlgMode PasteMode(FlashFamily family);

// The family a manufacturer, add or paste mode belongs to.
std::optional<FlashFamily> FamilyOfMode(FlashDlgMode mode);
bool IsManufMode(FlashDlgMode mode);
bool IsAddFlashMode(FlashDlgMode mode);
// Modes that edit or paste a record given to the dialog (1 to 4, 11 to 13).
bool IsRecordCopyMode(FlashDlgMode mode);
