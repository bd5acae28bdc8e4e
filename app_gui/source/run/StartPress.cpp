#include "run/StartPress.h"

#include "app_sequencer/source/FirstBlock.h"
#include "app_sequencer/source/FlashGeometry.h"
#include "app_target/source/MemoryDevice.h"
#include "app_target/source/Scenario.h"
#include "app_target/source/TargetConfig.h"
#include "core/MainLog.h"
#include "core/WaitBox.h"
#include "panel/TableSource.h"
#include "platform/file/File.h"
#include "platform/text/Format.h"
#include "platform/ui/Dialogs.h"
#include "run/HoldWords.h"
#include "run/SlotDisplay.h"
#include "run/SlotMachine.h"
#include "run/SlotSetup.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using platform::text::Format;

namespace {

constexpr char kPressLine[] = "CKorvaneAppDlg::OnButtonStart()\n";

// Each line of a refusal a record of its own, so that every one carries its time and tag.
void LogLines(CMainLog& log, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) {
            log.TraceInfo(text.substr(at, end - at) + "\n");
        }
        at = end + 1;
    }
}
constexpr int kError = 2;
constexpr int kWarning = 4;

// Whole mask values a run refuses, first match only.
struct MaskRefusal {
    int mask;
    const char* message;
};
constexpr MaskRefusal kMaskRefusals[] = {
    {0, "One command must be at least selected"},
    {CMD_TYPE_ERASE | CMD_TYPE_CALCSIG, "Command Erase & CalcSign only not allowed"},
    {CMD_TYPE_ERASE | CMD_TYPE_EXEC, "Command Erase & Exec only not allowed"},
    {CMD_TYPE_VERIFY, "Command Verify not allowed, must be used with Erase and/or Write"},
    {CMD_TYPE_CRC, "Command Crc Partition not allowed, must be used with Write"},
};

// The leading decimal digits of an edit's text; 0 without any (and for more than fit).
int LeadingNumber(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = std::min<long long>(value * 10 + (c - '0'), 1000000);
    }
    return static_cast<int>(value);
}

// Block 0 holds the SW boot. Its size is the phone's, known only to the sequencer (which checks it again):
// a partition that starts within the smallest first block any phone has reaches into it on every phone.
std::string BlockZeroRefusal(const ITableSource& table) {
    std::array<CPartition, kPartitionSlots> partitions;
    for (int i = 0; i < kPartitionSlots; ++i) {
        partitions[static_cast<std::size_t>(i)] = table.GetPartition(i);
    }
    const std::optional<int> i = FindPartitionInBlockZero(partitions, kMinFirstBlockBytes);
    if (!i) {
        return {};
    }
    return Format("Partition %d (%s) of %s lies in block 0, which holds the SW boot: place it after block 0",
                  *i, partitions[static_cast<std::size_t>(*i)].name.c_str(), table.GetTablePath().c_str());
}

// The hold threw `what`: what it held went with it.
std::string HoldFailureWords(const std::string& what) {
    return "START could not hold the release: " + what + ". Nothing is held for a run: press START again.";
}

// Only a regular file is a log: the open does not wait for the reader a FIFO would need, and what
// opened is then refused unless it is a file.
bool CanAppend(const std::string& path) {
    struct stat st {};
    platform::file::ReadResult result;
    return platform::file::OpenToAppend(path, platform::file::Create::No, st, result).Valid();
}

} // namespace

CStartPress::CStartPress(RunControlServices& services, RunFacts& run)
    : m_s(services), m_run(run),
      m_hold([this](std::function<void()> call) { m_s.postToWindow(std::move(call)); }) {}

CStartPress::~CStartPress() {
    m_hold.Cancel();
}

bool CStartPress::CheckMmiParameters(CTargetConfig& target) {
    const CScenario& scenario = *target.GetScenario();
    const int mask = scenario.GetCmdType();
    const int option = scenario.GetEraseUploadOption();
    const bool write = (mask & CMD_TYPE_WRITE) != 0;
    const bool upload = (mask & CMD_TYPE_UPLOAD) != 0;
    const bool erase = (mask & CMD_TYPE_ERASE) != 0;
    bool ok = true;
    auto add = [&](const char* line) {
        m_s.view->AddTrace(0, line, kError);
        ok = false;
    };
    if (m_s.panel->AppFile().empty() &&
        (write ||
         ((upload || erase) && (option == ERASE_UPLOAD_BINARY || option == ERASE_UPLOAD_PARTITION)))) {
        add("Application binary file is missing");
    }
    if (upload && option == ERASE_UPLOAD_CUSTOM && target.GetUploadFile().empty()) {
        add("Upload file is missing (in advanced settings)");
    }
    const CMemoryDevice* location = target.GetCurrentMemoryDevice();
    if (location == nullptr || location->GetBaseAddress() == kLocationAbsent) {
        add("Address location Not Applicable");
    }
    return ok;
}

void CStartPress::Refuse(const std::string& message) {
    m_s.wait->Close();
    m_s.dialogs->ShowMessage(message);
    m_bFailed = true;
}

void CStartPress::Begin() {
    m_bInFlight = true;
    m_bFailed = false;
    m_taken = {};
    CTargetConfig* target = m_s.panel->CurrentTarget();
    IMainView& view = *m_s.view;
    if (target == nullptr) {
        End();
        return;
    }
    const int mask = target->GetScenario()->GetCmdType();
    const bool erase = view.IsChecked(mainctl::Erase);
    const bool write = view.IsChecked(mainctl::Write);
    const bool burnOtp = view.IsChecked(mainctl::BurnOtp);
    m_taken.erase = erase;
    m_taken.write = write;
    if (!m_run.mainSelected && !m_run.tolvoSelected && (erase || write)) {
        return End("Please check main or tolvo checkbox");
    }
    if (!m_s.panel->MainTableValid()) {
        return End("Please select main partition table..");
    }
    if (!m_s.panel->TolvoTableChosen()) {
        return End("Please select tolvo partition table..");
    }
    m_s.panel->IsPartitionTableMode();
    const bool crc = (mask & CMD_TYPE_CRC) != 0 && m_s.panel->MainTable() != nullptr;
    for (const MaskRefusal& r : kMaskRefusals) {
        if (mask == r.mask) {
            Refuse(r.message);
            break;
        }
    }
    if (!CheckMmiParameters(*target)) {
        Refuse("Check MMI Parameters : see status below");
    }
    if (!m_bFailed && burnOtp &&
        !m_s.dialogs->AskYesNo("BurnOtp",
                               "Are you sure you want to burn One Time Programmable (OTP) registers?")) {
        m_bFailed = true;
    }
    // The release of the run: held as the checks read it, the CRCs taken from it. A press that failed
    // holds it only for the checks, which still tell the operator what to mend.
    if (m_bFailed && !erase && !write) {
        AfterHold({});
        return;
    }
    // No slot holds a release while START holds the next: two would need room for both.
    m_s.setup->DropLastRun();
    DropReleases();
    if (m_bFailed) {
        // A refusal put the box away: the hold for the checks that follow shows how far it is all the
        // same, so that the window never sits still with START disabled.
        m_s.wait->Show("Wait...");
    }
    m_s.wait->SetText(crc ? "Computing CRC for Partitions..." : "Holding the release for the run...");
    const std::optional<int> page = crc ? std::optional<int>(m_s.setup->RunPageSize(target)) : std::nullopt;
    LockForHold();
    m_hold.Start([what = TakeReleaseToHold(page, erase || write)](
                     const HoldProgress& progress) { return HoldWholeRelease(what, progress); },
                 m_s.holdRunner, [this](const StartHoldProgress& p) { m_s.wait->SetText(HoldText(p)); },
                 [this](ReleaseHold hold) { AfterHold(GiveHeldRelease(std::move(hold))); },
                 [this](const std::string& what) { HoldFailed(what); });
    // The box stays until the hold's end: Escape or its close button cancel START, as the operator means.
    m_s.wait->SetCancel([this] { CancelByOperator(); });
}

void CStartPress::LockForHold() {
    IMainView& view = *m_s.view;
    m_taken.locked = true;
    m_taken.boxesEnabled = view.IsEnabled(mainctl::MainSelected);
    m_taken.countReadOnly = view.IsReadOnly(mainctl::DeviceCount);
    m_s.setStartAllowed(false);
    LockControls(m_s, m_run);
    view.SetEnabled(mainctl::MainSelected, false);
    view.SetEnabled(mainctl::TolvoSelected, false);
    // The steps after the hold read the count; the box over the window is modeless.
    view.SetReadOnly(mainctl::DeviceCount, true);
}

void CStartPress::End(const std::string& message) {
    // The run's job holds the release now, when a run started, and only it: the run's end lets it go.
    DropReleases();
    if (!message.empty()) {
        m_s.dialogs->ShowMessage(message);
    }
    m_s.wait->Close();
    m_bInFlight = false;
    if (!m_taken.locked) {
        return;
    }
    m_taken.locked = false;
    if (m_run.running) {
        return; // the run keeps the panel locked, and STOP may be pressed (StartRun)
    }
    UnlockControls(m_s, m_run);
    if (!m_taken.logChecked) {
        m_s.view->SetEnabled(mainctl::MainSelected, m_taken.boxesEnabled);
        m_s.view->SetEnabled(mainctl::TolvoSelected, m_taken.boxesEnabled);
    }
    if (!m_taken.countTaken) {
        m_s.view->SetReadOnly(mainctl::DeviceCount, m_taken.countReadOnly);
    }
    m_s.setStartAllowed(true);
}

void CStartPress::CancelByOperator() {
    if (!m_hold.Running()) {
        return;
    }
    m_hold.Cancel();
    m_s.log->TraceInfo("START cancelled while it held the release: nothing is held, no run started\n");
    End();
}

void CStartPress::Cancel() {
    m_hold.Cancel();
    if (!m_bInFlight) {
        return;
    }
    m_bInFlight = false;
    m_taken.locked = false;
    DropReleases();
    m_s.wait->Close();
}

void CStartPress::HoldFailed(const std::string& what) {
    m_s.wait->SetCancel(nullptr);
    const std::string words = HoldFailureWords(what);
    LogLines(*m_s.log, words);
    End(words);
}

void CStartPress::AfterHold(const std::string& refusal) {
    m_s.wait->SetCancel(nullptr); // the steps from here on run at once
    CTargetConfig* target = m_s.panel->CurrentTarget();
    IMainView& view = *m_s.view;
    if (!refusal.empty()) {
        LogLines(*m_s.log, refusal);
        return End(refusal);
    }
    if (target == nullptr) {
        End();
        return;
    }
    ITableSource* main = m_s.panel->MainTable();
    ITableSource* tolvo = m_s.panel->TolvoTable();
    if (m_taken.erase || m_taken.write) {
        // The list or image that failed is named (in the log too), so that the operator knows what to mend.
        auto crashed = [this](const char* message, ITableSource& table) {
            const std::string why = table.Md5ListProblem();
            if (why.empty()) {
                return std::string(message);
            }
            LogLines(*m_s.log, why);
            return std::string(message) + "\n" + why;
        };
        if (m_run.mainSelected && main != nullptr) {
            if (main->CheckMd5List(0) != 0) {
                return End(crashed("Binary is crashed!", *main));
            }
        }
        if (m_run.tolvoSelected && tolvo != nullptr) {
            if (tolvo->CheckMd5List(1) != 0) {
                return End(crashed("Tolvo is crashed!", *tolvo));
            }
        }
        // The main table always reaches the phone (forced in when not selected).
        for (ITableSource* table : {main, m_run.tolvoSelected ? tolvo : nullptr}) {
            if (table != nullptr) {
                if (const std::string blockZero = BlockZeroRefusal(*table); !blockZero.empty()) {
                    return End(blockZero);
                }
            }
        }
        if (const std::string unheld = RefuseUnheldImages(m_taken.write); !unheld.empty()) {
            return End(unheld);
        }
        if (const std::string overrun = RefuseOverrunImages(m_taken.write); !overrun.empty()) {
            return End(overrun);
        }
    }
    if (!m_run.mainSelected) {
        // The workers get the main table with no partition selected.
        m_run.mainTableForced = true;
        m_run.mainSelected = true;
        if (main != nullptr) {
            main->DeselectAllPartitions();
        }
        ShowTableBoxes(view, m_run);
    }
    view.SetEnabled(mainctl::MainSelected, false);
    view.SetEnabled(mainctl::TolvoSelected, false);
    m_taken.logChecked = true;
    m_s.wait->SetText("Check log file...");
    const std::string logPath = m_s.log->Path().string();
    if (CanAppend(logPath)) {
        m_s.log->SetOpened(true);
    } else {
        m_s.log->SetOpened(false);
        Refuse(Format(
            "Cannot open LOG file in write access (already opened or read-only)\n   %s\n  -> Try to fix "
            "file access before Download",
            logPath.c_str()));
    }
    m_run.running = !m_bFailed;
    if (m_run.running) {
        m_run.running = TakeDeviceCount();
    }
    if (m_run.running) {
        LogUncheckedFiles();
        StartRun(*target);
    }
    m_s.log->Trace("END CALL", kPressLine);
    End();
}

ReleaseToHold CStartPress::TakeReleaseToHold(std::optional<int> crcPageSize, bool check) const {
    ITableSource* main = m_s.panel->MainTable();
    ITableSource* tolvo = m_s.panel->TolvoTable();
    const auto take = [](const ITableSource& table, TableToHold& ask) {
        for (int i = 0; i < kPartitionSlots; ++i) {
            ask.entries[static_cast<std::size_t>(i)] = table.GetPartition(i);
        }
    };
    ReleaseToHold what;
    what.places = {m_s.workDir};
    if (tolvo != nullptr) {
        what.tolvoFolder = tolvo->GetTableFolder();
    }
    if (main != nullptr) {
        what.mainFolder = main->GetTableFolder();
        if (what.tolvoFolder.empty()) {
            // No Tolvo table chosen: no folder of its own to look in but the main one.
            what.tolvoFolder = what.mainFolder;
        }
        take(*main, what.main);
        what.main.bootFile = main->GetBootFileName();
        what.main.md5 = check && m_run.mainSelected;
        what.main.crcPageSize = crcPageSize;
        if (const CTargetConfig* target = m_s.panel->CurrentTarget(); target != nullptr) {
            what.keep = RoomOfRun(*target, m_s.workDir, what.mainFolder, what.main.entries);
        }
    }
    if (tolvo != nullptr && m_run.tolvoSelected) {
        // Its CRCs are not taken: its entries keep what their table says.
        TableToHold& ask = what.tolvo.emplace();
        take(*tolvo, ask);
        ask.md5 = check;
    }
    return what;
}

std::string CStartPress::GiveHeldRelease(ReleaseHold hold) {
    DropReleases();
    if (!hold.Held()) {
        return HoldRefusalWords(hold);
    }
    if (ITableSource* main = m_s.panel->MainTable()) {
        main->TakeHold(std::move(hold.main));
    }
    if (ITableSource* tolvo = m_s.panel->TolvoTable(); tolvo != nullptr && hold.tolvo) {
        tolvo->TakeHold(std::move(*hold.tolvo));
    }
    return {};
}

void CStartPress::DropReleases() {
    for (ITableSource* table : {m_s.panel->MainTable(), m_s.panel->TolvoTable()}) {
        if (table != nullptr) {
            table->DropRelease();
        }
    }
}

void CStartPress::LogUncheckedFiles() {
    std::set<const HeldFile*> named;
    for (ITableSource* table :
         {m_s.panel->MainTable(), m_run.tolvoSelected ? m_s.panel->TolvoTable() : nullptr}) {
        const SharedHeldTable held = table != nullptr ? table->HeldRelease() : nullptr;
        if (!held) {
            continue;
        }
        for (const HeldFile* file : held->Files()) {
            if (!file->checked && named.insert(file).second) {
                m_s.log->TraceInfo("  " + file->path + " is held for the run without an MD5 check\n");
            }
        }
    }
}

std::string CStartPress::FirstSelectedImageRefusal(
    const std::function<std::string(const ITableSource&, int, const CPartition&, const HeldFile*)>& refusal) {
    const std::pair<ITableSource*, bool> tables[] = {{m_s.panel->MainTable(), m_run.mainSelected},
                                                     {m_s.panel->TolvoTable(), m_run.tolvoSelected}};
    for (const auto& [table, selected] : tables) {
        if (table == nullptr || !selected) {
            continue;
        }
        const SharedHeldTable held = table->HeldRelease();
        for (int i = 1; i < kPartitionSlots; ++i) {
            const CPartition p = table->GetPartition(i);
            if (p.index == -1 || p.selected != 1) {
                continue;
            }
            const HeldFile* image = held ? held->images[static_cast<std::size_t>(i)].get() : nullptr;
            if (std::string words = refusal(*table, i, p, image); !words.empty()) {
                m_s.log->TraceInfo(words + "\n");
                return words;
            }
        }
    }
    return {};
}

std::string CStartPress::RefuseUnheldImages(bool write) {
    if (!write) {
        return {};
    }
    return FirstSelectedImageRefusal([](const ITableSource& table, int i, const CPartition& p,
                                        const HeldFile* image) -> std::string {
        if (image != nullptr && image->Held()) {
            return {};
        }
        const std::string file = image != nullptr ? image->path : p.path;
        const std::string why = image != nullptr ? HeldFileWhy(*image) : std::string("not held by START");
        const std::string partition = Format("partition %d (%s)", i, p.name.c_str());
        return "START cannot write " + (file.empty() ? partition : file + " of " + partition) + " of " +
               table.GetTablePath() + ": " + why +
               ". Put the file in place and its line in the MD5 list, or deselect the partition, then press "
               "START again.";
    });
}

std::string CStartPress::RefuseOverrunImages(bool write) {
    if (!write) {
        return {};
    }
    return FirstSelectedImageRefusal([](const ITableSource& table, int i, const CPartition& p,
                                        const HeldFile* image) -> std::string {
        if (image == nullptr || !image->Held() || !ImageOverrunsPartition(p, image->size)) {
            return {};
        }
        return Format("START cannot write %s of partition %d (%s) of %s: its %llu bytes do not fit in the "
                      "partition's %u bytes. Put an image that fits in place and its line in the MD5 list, "
                      "or mend the partition's size in the table, or deselect the partition, then press "
                      "START again.",
                      image->path.c_str(), i, p.name.c_str(), table.GetTablePath().c_str(),
                      static_cast<unsigned long long>(image->size), static_cast<unsigned>(p.size));
    });
}

void CStartPress::RefuseCount(const std::string& message) {
    m_s.dialogs->ShowMessage(message);
    m_s.view->SetText(mainctl::DeviceCount, "1");
    m_s.view->SetReadOnly(mainctl::DeviceCount, false);
}

bool CStartPress::TakeDeviceCount() {
    IMainView& view = *m_s.view;
    m_taken.countTaken = true;
    const int count = LeadingNumber(view.Text(mainctl::DeviceCount));
    if (count <= 0) {
        m_s.dialogs->ShowMessage("Please enter the number of devices to flash.");
        view.SetReadOnly(mainctl::DeviceCount, false);
        return false;
    }
    // The slots index arrays of eight: the edit's own limits hold here too.
    const bool uart = view.IsChecked(mainctl::Rs232c);
    if (!uart && count > kMaxUsbDevices) {
        RefuseCount(Format("Number of USB devices to flash limited to %d\n", kMaxUsbDevices));
        return false;
    }
    if (uart) {
        if (count > kMaxUartDevices) {
            RefuseCount(Format("Number of UART devices to flash limited to %d\n", kMaxUartDevices));
            return false;
        }
        // More devices than ports is the run's to settle (it takes the ports there are); with no port
        // at all there would be no slot, and no slot's end to give START back.
        if (const int ports = m_s.serial->RefreshComPortList(); ports == 0) {
            RefuseCount(Format("%d wrong value, only %d ports available on the PC\n", count, ports));
            return false;
        }
    }
    m_run.maxDevices = count;
    m_run.uart = uart;
    view.SetReadOnly(mainctl::DeviceCount, true);
    return true;
}

void CStartPress::StartRun(CTargetConfig& target) {
    IMainView& view = *m_s.view;
    m_s.wait->SetText("Write header in log file...");
    view.SetEnabled(mainctl::MainSelected, false);
    view.SetEnabled(mainctl::TolvoSelected, false);
    if (m_s.writeHeader) {
        m_s.writeHeader();
    }
    if (m_run.uart) {
        const int ports = m_s.serial->RefreshComPortList();
        if (ports < m_run.maxDevices) {
            // One slot at least, should the last port have gone since the count was taken.
            m_run.maxDevices = std::max(ports, 1);
            view.SetText(mainctl::DeviceCount, Format("%d", m_run.maxDevices));
        }
        m_s.serial->ConfigureUartSlots(m_run.maxDevices);
    }
    if (m_run.prevDevices > 0) {
        m_s.wait->SetText("Manage threads...");
        for (int slot = 0; slot < m_run.prevDevices; ++slot) {
            HideSlotProgress(view, slot);
            RemoveDeviceTab(view, slot);
            view.SetVisible(mainctl::TraceTabs, false);
            view.SetEnabled(mainctl::TraceTabs, false);
        }
        view.DeleteAllTabs();
    }
    CSlotMachine::Run run;
    run.uart = m_run.uart;
    run.maxDevices = m_run.maxDevices;
    run.backdoorExec = view.IsChecked(mainctl::SwBackdoor) && view.IsChecked(mainctl::Exec);
    m_s.machine->BeginRun(run);

    SlotTables tables;
    tables.main = m_s.panel->MainTable();
    tables.tolvo = m_s.panel->TolvoTable();
    tables.mainFolder = m_s.panel->AppFolder();
    tables.mainFile = m_s.panel->AppFile();
    tables.tolvoFolder = m_s.panel->TolvoFolder();
    tables.tolvoFile = m_s.panel->TolvoFile();
    tables.nandLocation = IsNandLocation(view);
    tables.selection = CSlotSetup::TableSelection(m_run.mainSelected, m_run.tolvoSelected);
    tables.usb = !m_run.uart;
    const SlotJob job = m_s.setup->BuildJob(tables, &target);
    const std::string logFile = m_s.log->Path().string();
    for (int slot = 0; slot < m_run.maxDevices; ++slot) {
        if (slot != 0 || m_run.prevDevices != 0) {
            AddDeviceTab(view, slot);
        }
        view.AddTrace(slot, "Waiting for board reset", kWarning);
        ShowSlotProgress(view, slot);
        SetSlotProgress(view, slot, kNoPosition, kLampBlue);
    }
    // The layout stands whatever the set-up gives: the next START removes exactly these.
    m_run.prevDevices = m_run.maxDevices;
    // Every slot takes its images before any starts: a failure leaves every slot free. The slots share
    // one copy, read anew for this run (START let the last run's go before its hold).
    for (int slot = 0; slot < m_run.maxDevices; ++slot) {
        m_s.setup->CreateThread(slot, job);
        if (!m_s.setup->InitSequencer(slot, &target, m_s.workDir, logFile)) {
            m_run.running = false;
        }
    }
    if (!m_run.running) {
        // No run: no slot keeps this START's release, neither those set up before the one that failed
        // nor those after it.
        m_s.setup->DropLastRun();
        view.SetReadOnly(mainctl::DeviceCount, false);
        return;
    }
    if (m_run.uart) {
        for (int slot = 0; slot < m_run.maxDevices; ++slot) {
            m_s.machine->Start(slot);
        }
    }
    const TreeItem item = m_s.panel->CurrentTargetItem();
    if (item != kTreeRoot && view.SelectedItem() == item) {
        view.SetItemBold(item, true);
    }
    view.SetText(mainctl::Start, "STOP");
    m_s.setStartAllowed(true);
    LockControls(m_s, m_run);
}
