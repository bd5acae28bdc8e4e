#pragma once

#include "dll_flashdb/source/Flash.h"
#include "dll_flashdb/source/NandFlash.h"
#include "dll_flashdb/source/NorFlash.h"
#include "dll_flashdb/source/PellixFlash.h"

#include <memory>
#include <span>
#include <string>
#include <variant>

class CFlashDatabase;

struct BuiltinManufacturer {
    int Id;
    const char* Name;
};

// One flash device of the built-in table; its manufacturer name comes from the database's list.
struct BuiltinFlashRow {
    FlashIdentity Identity;
    FlashCapacity Capacity;
    FlashTimings Timings;
    std::variant<NorParams, NandParams, PellixParams> Params;
};

std::span<const BuiltinManufacturer> BuiltinManufacturers();
std::span<const BuiltinFlashRow> BuiltinFlashRows();

// A record of the row's kind, filled through the setters (and so validated).
std::unique_ptr<CFlash> MakeBuiltinFlash(const BuiltinFlashRow& row, const std::string& manufName);

// The built-in table in a database of its own, built on first use and never changed: for programs
// that need a built-in device's geometry by its key (the simulated phone).
const CFlashDatabase& BuiltinFlashDatabase();
