#pragma once

#include "app_sequencer/source/SequencerTypes.h"
#include "dll_flashdb/source/KvrDb.h"

#include <functional>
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
    TableSelectionCode selection = TABLES_NONE;
    bool usb = true; // the run's link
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
    CSlotSetup(ISlotWorkers& sequencers, CMainLog& log, IMainView& view, CSlotMachine& machine,
               std::function<FlashDbHandOver()> flashDb);

    static TableSelectionCode TableSelection(bool mainSelected, bool tolvoSelected);
    // The bytes of a page of the target's current location (PAGE_SIZE_512, PAGE_SIZE_2K, PAGE_SIZE_4K);
    // 0 for pages with their spare area, or without a location.
    static int LocationPageSize(const CTargetConfig* target);

    void CreateThread(int slot, const SlotTables& tables);
    // False when the images did not read (reported as the slot's error).
    bool InitSequencer(int slot, CTargetConfig* target, const std::string& workDir,
                       const std::string& logFile);
    // Clears the abort flag, hands over the flash database and the page size of the target's location,
    // posts START; false when START could not be posted. The slot machine enters STARTED.
    bool StartSequencer(int slot, const CTargetConfig* target);
    // The end of a slot's download (the slot in FINISH): its worker frees the buffers of its steps after
    // the one in hand; the images stay for the next phone.
    void ReleaseMemory(int slot);

private:
    ISlotWorkers& m_sequencers;
    CMainLog& m_log;
    IMainView& m_view;
    CSlotMachine& m_machine;
    std::function<FlashDbHandOver()> m_flashDb;
};
