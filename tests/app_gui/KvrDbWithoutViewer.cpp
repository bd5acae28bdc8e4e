// A flash-database library that lacks one export (KVRDB_CreateViewer): the main program must stop its
// start-up on it. Every function answers failure.

#include "dll_flashdb/source/KvrDb.h"

// None of the functions here writes through its CFlashDatabase** argument, so a caller's database
// pointer keeps the value it had before the call.
KVRDB_EXPORT int KVRDB_CreateDatabase(CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT int KVRDB_DeleteDatabase(CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT int KVRDB_InitDefaultDatabase(CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT int KVRDB_InitDatabaseFromCsv(const char*, CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT int KVRDB_SaveDatabaseToCsv(const char*, CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT int KVRDB_GetDefaultFlDbPath(char* path, CFlashDatabase**) {
    // The buffer is ended before the failure is returned, so a caller that shows the path whatever
    // the result reads an empty text, not leftover bytes. The buffer must have room for at least
    // one character.
    path[0] = '\0';
    return 0;
}
KVRDB_EXPORT int KVRDB_SetDefaultFlDbPath(CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT int KVRDB_GetCurrentFlDbPath(char* path, CFlashDatabase**) {
    path[0] = '\0';
    return 0;
}
KVRDB_EXPORT int KVRDB_GetFlashType(const FlashDeviceId*, CFlashDatabase**) {
    // The one answer in this library that is a number other than 0.
    return 255;
}
KVRDB_EXPORT int KVRDB_GetFlashName(const FlashDeviceId*, char* name, CFlashDatabase**) {
    name[0] = '\0';
    return 0;
}
KVRDB_EXPORT int KVRDB_SetEmbeddedFlashParameter(const FlashDeviceId*, FlashCommonParams*, NorFlashParams*,
                                                 NandFlashParams*, PellixFlashParams*, CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT unsigned char KVRDB_IsOpened(CFlashDatabase**) {
    return 0;
}
KVRDB_EXPORT int KVRDB_RegisterSetDbClosedCallback(void*, CFlashDatabase**, DbClosedCallback) {
    return 0;
}
KVRDB_EXPORT const char* KVRDB_GetDllVersion() {
    // A string literal lives as long as the library is loaded, so the caller must not free it.
    return "0.0.0";
}
