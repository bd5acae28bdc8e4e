#pragma once

// The exported interface of libkvrdb.so. The main program links KVRDB_GetDllVersion and binds the
// others by name; the *_t types below are the function-pointer types to bind them into.
//
// Every function but KVRDB_GetDllVersion takes, as its last argument, the address of the caller's cell
// that holds the database. An empty cell (or none) gives 0 (255 for KVRDB_GetFlashType) and empty
// outputs. Output buffers take a NUL-terminated text of at most 254 characters: paths are refused
// beyond that length, flash names beyond 20. No C++ exception leaves these functions.

#include "dll_flashdb/source/FlashParams.h"

#define KVRDB_EXPORT extern "C" __attribute__((visibility("default")))

class CFlashDatabase;

inline constexpr char kKvrDbVersion[] = "1.0.2";

KVRDB_EXPORT int KVRDB_CreateDatabase(CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_DeleteDatabase(CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_InitDefaultDatabase(CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_InitDatabaseFromCsv(const char* path, CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_SaveDatabaseToCsv(const char* path, CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_GetDefaultFlDbPath(char* path, CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_SetDefaultFlDbPath(CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_GetCurrentFlDbPath(char* path, CFlashDatabase** db);
// The record's memory type (1 NOR, 2 NAND, 3 Pellix), or 255 when no record has the key.
KVRDB_EXPORT int KVRDB_GetFlashType(const FlashDeviceId* key, CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_GetFlashName(const FlashDeviceId* key, char* name, CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_SetEmbeddedFlashParameter(const FlashDeviceId* key, FlashCommonParams* common,
                                                 NorFlashParams* nor, NandFlashParams* nand,
                                                 PellixFlashParams* pellix, CFlashDatabase** db);
// parentWindow: the host's window (a QWidget*) or null. 1 opened, 2 already open, 0 not available (no
// QApplication in the process, or not called on its thread). Runs in the host's event loop.
KVRDB_EXPORT int KVRDB_CreateViewer(void* parentWindow, CFlashDatabase** db);
KVRDB_EXPORT unsigned char KVRDB_IsOpened(CFlashDatabase** db);
KVRDB_EXPORT int KVRDB_RegisterSetDbClosedCallback(void* context, CFlashDatabase** db,
                                                   DbClosedCallback callback);
KVRDB_EXPORT const char* KVRDB_GetDllVersion();

using KVRDB_CreateDatabase_t = decltype(&KVRDB_CreateDatabase);
using KVRDB_DeleteDatabase_t = decltype(&KVRDB_DeleteDatabase);
using KVRDB_InitDefaultDatabase_t = decltype(&KVRDB_InitDefaultDatabase);
using KVRDB_InitDatabaseFromCsv_t = decltype(&KVRDB_InitDatabaseFromCsv);
using KVRDB_SaveDatabaseToCsv_t = decltype(&KVRDB_SaveDatabaseToCsv);
using KVRDB_GetDefaultFlDbPath_t = decltype(&KVRDB_GetDefaultFlDbPath);
using KVRDB_SetDefaultFlDbPath_t = decltype(&KVRDB_SetDefaultFlDbPath);
using KVRDB_GetCurrentFlDbPath_t = decltype(&KVRDB_GetCurrentFlDbPath);
using KVRDB_GetFlashType_t = decltype(&KVRDB_GetFlashType);
using KVRDB_GetFlashName_t = decltype(&KVRDB_GetFlashName);
using KVRDB_SetEmbeddedFlashParameter_t = decltype(&KVRDB_SetEmbeddedFlashParameter);
using KVRDB_CreateViewer_t = decltype(&KVRDB_CreateViewer);
using KVRDB_IsOpened_t = decltype(&KVRDB_IsOpened);
using KVRDB_RegisterSetDbClosedCallback_t = decltype(&KVRDB_RegisterSetDbClosedCallback);
using KVRDB_GetDllVersion_t = decltype(&KVRDB_GetDllVersion);
