#pragma once

#include "dll_flashdb/source/Flash.h"
#include "dll_flashdb/source/NandFlash.h"
#include "dll_flashdb/source/NorFlash.h"
#include "dll_flashdb/source/PellixFlash.h"

#include <string>

// The codes a refused record carries, as the dialog keeps them.
struct FlashDlgCodes {
    FlashBaseCodes base{};
    NorCodes nor{};
    NandCodes nand{};
    PellixCodes pellix{};
    bool operator==(const FlashDlgCodes&) const = default;
};

// The codes of a validated record; the kinds it is not of stay OK.
FlashDlgCodes CodesOf(const CFlash& record);

// The report of a refused record: one line per faulty parameter, base lines first, then those of the
// record's kind (memory type 1 NOR, 2 NAND, 3 Pellix), each naming its code.
std::string BuildFlashReport(const FlashDlgCodes& codes, uint8_t memType);
