#pragma once

#include "dll_flashdb/source/KvrDb.h"

#include <string>

class CMainLog;
class CSlotMachine;
class CTargetConfig;
class IMainView;
class ISlotWorkers;
class ITableSource;

// What a run hands every slot's sequencer of its partition tables.
struct SlotTables {
    const ITableSource* main = nullptr; // null: the sequencer keeps what it had
    const ITableSource* tolvo = nullptr;
    std::string mainFolder, mainFile;
    std::string tolvoFolder, tolvoFile;
    bool nandLocation = false; // the boot minor version goes only to NAND and Pellix locations
    int selection = 4;         // CSlotSetup::TableSelection
    bool usb = true;           // the run's link
};

// The flash database the workers look devices up in.
struct FlashDbHandOver {
    KVRDB_GetFlashType_t getType = nullptr;
    KVRDB_GetFlashName_t getName = nullptr;
    KVRDB_SetEmbeddedFlashParameter_t setParameter = nullptr;
    void** database = nullptr;
};

// Getting a slot's worker ready: the tables and files copied in, the thread created or re-armed, the
// target given and the images read (on the GUI thread), and the start. Calls are made while the slot's
// worker is idle.
class CSlotSetup {
public:
    static constexpr char kAppVersion[] = "7.5.3 Tolvo v0.4 Lite";

    CSlotSetup(ISlotWorkers& sequencers, CMainLog& log, IMainView& view, CSlotMachine& machine);

    // 1 main and Tolvo, 2 main only, 3 Tolvo only, 4 neither.
    static int TableSelection(bool mainSelected, bool tolvoSelected);
    // The bytes of a page-size code: 1 512, 2 2048, 3 4096, else 0.
    static int PageSizeBytes(int code);

    void CreateThread(int slot, const SlotTables& tables);
    // False when the images did not read (reported as the slot's error).
    bool InitSequencer(int slot, CTargetConfig* target, const std::string& workDir,
                       const std::string& logFile);
    // Clears the abort flag, hands over the database and page size, posts START; the slot is STARTED.
    void StartSequencer(int slot, const FlashDbHandOver& database, int pageSize);
    // The end of a slot's download (the slot in FINISH): its worker frees the buffers of its steps after
    // the one in hand; the images stay for the next phone.
    void ReleaseMemory(int slot);

private:
    ISlotWorkers& m_sequencers;
    CMainLog& m_log;
    IMainView& m_view;
    CSlotMachine& m_machine;
};
