/*
 * Prepares the workers of a download run and releases what they hold afterwards. BuildJob copies
 * the chosen tables and run settings into one job, CreateThread hands that job to a slot's worker,
 * InitSequencer gets the images read, and StartSequencer posts the message that sets the worker
 * going. The image set in m_runImages is shared by the slots: DropLastRun empties it between runs,
 * while ReleaseMemory leaves it alone. The report window must be set before BuildJob, which copies
 * the pointer into the job.
 */
#include "run/SlotSetup.h"

#include "app_sequencer/source/SequencerMessages.h"
#include "app_target/source/MemoryDevice.h"
#include "app_target/source/TargetConfig.h"
#include "core/AppVersion.h"
#include "core/MainLog.h"
#include "core/MainView.h"
#include "panel/TableSource.h"
#include "platform/text/Format.h"
#include "run/SlotMachine.h"
#include "run/SlotWorkers.h"

using platform::text::Format;

// The four references are kept, not copied, so the objects behind them must outlive this one.
CSlotSetup::CSlotSetup(ISlotWorkers& sequencers, CMainLog& log, IMainView& view, CSlotMachine& machine,
                       std::function<FlashDbHandOver()> flashDb)
    : m_sequencers(sequencers), m_log(log), m_view(view), m_machine(machine), m_flashDb(std::move(flashDb)) {}

TableSelectionCode CSlotSetup::TableSelection(bool mainSelected, bool tolvoSelected) {
    if (mainSelected) {
        return tolvoSelected ? TABLES_MAIN_AND_TOLVO : TABLES_MAIN_ONLY;
    }
    return tolvoSelected ? TABLES_TOLVO_ONLY : TABLES_NONE;
}

// A null target and a target without a current memory device both give 0, so callers need no check
// of their own.
int CSlotSetup::LocationPageSize(const CTargetConfig* target) {
    const CMemoryDevice* location = target != nullptr ? target->GetCurrentMemoryDevice() : nullptr;
    return location != nullptr ? location->GetPageSizeBytes() : 0;
}

SlotJob CSlotSetup::BuildJob(const SlotTables& tables, const CTargetConfig* target) const {
    SlotJob job;
    // Without a main table the job's optional stays empty, which is how the worker can tell "keep
    // the old one" from a table with empty entries.
    if (tables.main != nullptr) {
        SlotJobMainTable& main = job.main.emplace();
        for (int i = 0; i < kPartitionSlots; ++i) {
            main.partitions[static_cast<std::size_t>(i)] = tables.main->GetPartition(i);
        }
        main.bootFileName = tables.main->GetBootFileName();
        main.folder = tables.mainFolder;
        main.file = tables.mainFile;
        main.bootMajorVersion = tables.main->GetBootMajorVersion();
        // For other locations the minor version keeps the default of the job's table.
        if (tables.nandLocation) {
            main.bootMinorVersion = tables.main->GetBootMinorVersion();
        }
        main.release = tables.main->HeldRelease();
    }
    if (tables.tolvo != nullptr) {
        SlotJobTable& tolvo = job.tolvo.emplace();
        for (int i = 0; i < kPartitionSlots; ++i) {
            tolvo.partitions[static_cast<std::size_t>(i)] = tables.tolvo->GetPartition(i);
        }
        tolvo.folder = tables.tolvoFolder;
        tolvo.file = tables.tolvoFile;
        tolvo.release = tables.tolvo->HeldRelease();
    }
    job.selection = tables.selection;
    job.usb = tables.usb;
    job.pageSize = LocationPageSize(target);
    // Calling an empty std::function would throw, so without a provider the job gets a default
    // hand-over.
    job.flashDb = m_flashDb ? m_flashDb() : FlashDbHandOver{};
    job.appVersion = kOstrelVersion;
    job.startTick = m_log.StartTick();
    job.window = m_window;
    return job;
}

int CSlotSetup::RunPageSize(const CTargetConfig* target) const {
    return m_view.IsEnabled(mainctl::PageSize) ? LocationPageSize(target) : 0;
}

void CSlotSetup::CreateThread(int slot, const SlotJob& job) {
    const std::string line = Format("CKorvaneAppDlg::CreateThread (threadID=%d)\n", slot);
    m_log.Trace("CALL", line);
    // The worker keeps what is posted before its loop runs: no pause is needed.
    if (m_sequencers.Slot(slot).TakeJob(slot, job)) {
        m_log.Trace("INFO", "CreateThread ok\n");
    }
    m_log.Trace("END CALL", line);
}

void CSlotSetup::DropLastRun() {
    // This drops only the set-up's own hold on the images; the loop then has the idle workers let
    // go of theirs. A busy worker is passed over and keeps what it is using.
    m_runImages.reset();
    for (int slot = 0; slot < ISlotWorkers::kSlots; ++slot) {
        if (ISlotWorker& seq = m_sequencers.Slot(slot); seq.State().idle) {
            seq.DropLastRun();
        }
    }
}

bool CSlotSetup::InitSequencer(int slot, CTargetConfig* target, const std::string& workDir,
                               const std::string& logFile) {
    const std::string line = Format("CKorvaneAppDlg::InitSequencer (threadID=%d)\n", slot);
    m_log.Trace("CALL", line);
    // After DropLastRun the first slot finds m_runImages empty and has to read the files; if slot
    // 0 reads them whole, slot 1 is passed that same set.
    if (!m_sequencers.Slot(slot).InitSeq(target, workDir, logFile, m_runImages)) {
        // The failure is already reported to the slot machine here, so a caller getting false need
        // not report it again.
        m_machine.OnSetupError(slot, "Error while reading Loader binary or Application file");
        m_log.Trace("END CALL", line);
        return false;
    }
    m_log.Trace("END CALL", line);
    return true;
}

bool CSlotSetup::StartSequencer(int slot) {
    const std::string line = Format("CKorvaneAppDlg::StartSequencer (threadID=%d)\n", slot);
    m_log.Trace("CALL", line);
    m_view.InitPageList(slot);
    ISlotWorker& seq = m_sequencers.Slot(slot);
    // Cleared before the post, since the worker may act on START as soon as it is queued and must
    // not meet a flag left from an earlier stop.
    seq.SetAbort(0);
    const bool posted = seq.Post(KORVANEAPP_MMITOTHREAD_START, slot);
    m_log.Trace("END CALL", line);
    return posted;
}

void CSlotSetup::ReleaseMemory(int slot) {
    const std::string line = Format("CKorvaneAppDlg::ReleaseMemory (threadID=%d)\n", slot);
    m_log.Trace("CALL", line);
    // An idle worker's buffers are freed here, so the slot is at once free for the next phone to arrive.
    // A worker that still runs its last step (its FINISH was answered at once) frees them itself once
    // that step is over. The images stay, since the slot's next phone of the run gets them.
    if (m_machine.GetMmiState(slot) == FINISH) {
        ISlotWorker& seq = m_sequencers.Slot(slot);
        if (seq.State().idle) {
            seq.ReleaseMemory();
        } else {
            seq.Post(KORVANEAPP_MMITOTHREAD_RELEASE_MEMORY, slot);
        }
    }
    m_log.Trace("END CALL", line);
}
