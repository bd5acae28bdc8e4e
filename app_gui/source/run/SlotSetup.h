#pragma once

#include "app_sequencer/source/RunImages.h"
#include "app_sequencer/source/SequencerTypes.h"
#include "app_sequencer/source/SlotJob.h"

#include <functional>
#include <string>

class CMainLog;
class CSlotMachine;
class CTargetConfig;
class IMainView;
class ISlotWorkers;
class ITableSource;

namespace platform {
class WindowChannel;
}

// What the START press takes from the panel for a run's job.
struct SlotTables {
    const ITableSource* main = nullptr; // null: the sequencer keeps what it had
    const ITableSource* tolvo = nullptr;
    std::string mainFolder, mainFile;
    std::string tolvoFolder, tolvoFile;
    bool nandLocation = false; // the boot minor version goes only to NAND and Pellix locations
    TableSelectionCode selection = TABLES_NONE;
    bool usb = true; // the run's link
};

// Getting a slot's worker ready: the run's job built once and handed to each slot's worker, the thread
// created or re-armed, the target given and the images read (on the GUI thread), and the start. Calls
// are made while the slot's worker is idle.
class CSlotSetup {
public:
    CSlotSetup(ISlotWorkers& sequencers, CMainLog& log, IMainView& view, CSlotMachine& machine,
               std::function<FlashDbHandOver()> flashDb);

    static TableSelectionCode TableSelection(bool mainSelected, bool tolvoSelected);
    // The bytes of a page of the target's current location (PAGE_SIZE_512, PAGE_SIZE_2K, PAGE_SIZE_4K);
    // 0 for pages with their spare area, or without a location.
    static int LocationPageSize(const CTargetConfig* target);
    // The page size of START's CRC pass, and of nothing else: the location's while the page-size list is
    // enabled, else 0 (each image summed whole, its length the bytes that go down). The window leaves
    // the list disabled, so START sums with 0. The slot's job does not take it: the worker gets the
    // location's page size (LocationPageSize) whatever the list says, and tells it the loader as its
    // page size for raw CRCs; the two differ on purpose. A location page that is not the one the loader
    // detected stops a CRC run; what the loader counts for its verdict is the loader's own.
    int RunPageSize(const CTargetConfig* target) const;

    // The workers' reports go to `window` (the job carries it).
    void SetReportWindow(platform::WindowChannel* window) { m_window = window; }
    // The run's job: the tables copied with the files START held of them, the link, the page size of the
    // target's location (whatever the list says), the flash database, the program's version text, the
    // log's start tick and the report window.
    SlotJob BuildJob(const SlotTables& tables, const CTargetConfig* target) const;

    // The slot's worker takes the job, then is created (the first time) or re-armed.
    void CreateThread(int slot, const SlotJob& job);
    // Every idle slot lets the last run go, its images and the release START held for it, so that no
    // slot holds a release while START holds the next one, nor images of two runs; the next
    // InitSequencer reads the images again. START calls it before it holds its release, the end of a run
    // (every slot idle after STOP) and a START that set up no run.
    void DropLastRun();
    // False when the images did not read (reported as the slot's error). The slots of a run share one
    // copy of the images: the first to read them whole hands them to the others.
    bool InitSequencer(int slot, CTargetConfig* target, const std::string& workDir,
                       const std::string& logFile);
    // Clears the abort flag and posts START; false when START could not be posted. The slot machine
    // enters STARTED.
    bool StartSequencer(int slot);
    // The end of a slot's download (the slot in FINISH): its worker frees the buffers of its steps after
    // the one in hand; the images stay for the next phone.
    void ReleaseMemory(int slot);

private:
    ISlotWorkers& m_sequencers;
    CMainLog& m_log;
    IMainView& m_view;
    CSlotMachine& m_machine;
    std::function<FlashDbHandOver()> m_flashDb;
    platform::WindowChannel* m_window = nullptr;
    SharedRunImages m_runImages; // the run's images once a slot read them whole
};
