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

CSlotSetup::CSlotSetup(ISlotWorkers& sequencers, CMainLog& log, IMainView& view, CSlotMachine& machine,
                       std::function<FlashDbHandOver()> flashDb)
    : m_sequencers(sequencers), m_log(log), m_view(view), m_machine(machine), m_flashDb(std::move(flashDb)) {}

TableSelectionCode CSlotSetup::TableSelection(bool mainSelected, bool tolvoSelected) {
    if (mainSelected) {
        return tolvoSelected ? TABLES_MAIN_AND_TOLVO : TABLES_MAIN_ONLY;
    }
    return tolvoSelected ? TABLES_TOLVO_ONLY : TABLES_NONE;
}

int CSlotSetup::LocationPageSize(const CTargetConfig* target) {
    const CMemoryDevice* location = target != nullptr ? target->GetCurrentMemoryDevice() : nullptr;
    return location != nullptr ? location->GetPageSizeBytes() : 0;
}

void CSlotSetup::CreateThread(int slot, const SlotTables& tables) {
    const std::string line = Format("CKorvaneAppDlg::CreateThread (threadID=%d)\n", slot);
    m_log.Trace("CALL", line);
    ISlotWorker& seq = m_sequencers.Slot(slot);
    if (tables.main != nullptr) {
        for (int i = 0; i < kPartitionSlots; ++i) {
            seq.SetMainPartition(i, tables.main->GetPartition(i));
        }
        seq.SetBootFileName(tables.main->GetBootFileName());
        seq.SetMainFolder(tables.mainFolder);
        seq.SetMainFile(tables.mainFile);
        seq.SetBootMajorVersion(tables.main->GetBootMajorVersion());
        if (tables.nandLocation) {
            seq.SetBootMinorVersion(tables.main->GetBootMinorVersion());
        }
    }
    if (tables.tolvo != nullptr) {
        for (int i = 0; i < kPartitionSlots; ++i) {
            seq.SetTolvoPartition(i, tables.tolvo->GetPartition(i));
        }
        seq.SetTolvoFolder(tables.tolvoFolder);
        seq.SetTolvoFile(tables.tolvoFile);
    }
    seq.SetTableSelection(tables.selection);
    // The steps choose their link by these; they follow the run's link whatever bound last.
    seq.SetLinkSelected(tables.usb);
    if (!seq.HasThread()) {
        // The worker keeps what is posted before its loop runs: no pause is needed.
        seq.CreateThread();
        m_log.Trace("INFO", "CreateThread ok\n");
    } else {
        seq.InitInstance();
    }
    seq.SetSequencerId(slot);
    seq.SetAppVersion(kOstrelVersion);
    seq.SetStartTick(m_log.StartTick());
    m_log.Trace("END CALL", line);
}

bool CSlotSetup::InitSequencer(int slot, CTargetConfig* target, const std::string& workDir,
                               const std::string& logFile) {
    const std::string line = Format("CKorvaneAppDlg::InitSequencer (threadID=%d)\n", slot);
    m_log.Trace("CALL", line);
    ISlotWorker& seq = m_sequencers.Slot(slot);
    const bool ok = seq.SetTarget(target, workDir, logFile) && seq.InitSeq();
    if (!ok) {
        m_machine.OnSetupError(slot, "Error while reading Loader binary or Application file");
    }
    m_log.Trace("END CALL", line);
    return ok;
}

bool CSlotSetup::StartSequencer(int slot, const CTargetConfig* target) {
    const std::string line = Format("CKorvaneAppDlg::StartSequencer (threadID=%d)\n", slot);
    m_log.Trace("CALL", line);
    m_view.InitPageList(slot);
    ISlotWorker& seq = m_sequencers.Slot(slot);
    seq.SetAbort(0);
    const FlashDbHandOver database = m_flashDb ? m_flashDb() : FlashDbHandOver{};
    seq.SetFlashDatabase(database.getType, database.getName, database.setParameter, database.database);
    seq.SetPageSize(LocationPageSize(target));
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
        if (seq.IsWorkerIdle()) {
            seq.ReleaseMemory();
        } else {
            seq.Post(KORVANEAPP_MMITOTHREAD_RELEASE_MEMORY, slot);
        }
    }
    m_log.Trace("END CALL", line);
}
