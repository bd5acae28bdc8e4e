// Whole downloads through the window's logic: the demo tables chosen in the panel, START, simulated
// phones bound by the window's own device handling, the partition sequencer in every slot, and at the
// end each phone's flash compared with the image files.

#include "AppCoreRig.h"
#include "BadFiles.h"
#include "DemoRunSettings.h"
#include "FlashImages.h"
#include "HeldCopies.h"
#include "LogLines.h"
#include "PanelRig.h"
#include "PkiProofs.h"
#include "RunEngineProbe.h"
#include "RunFakes.h"
#include "SequencerHost.h"
#include "WindowRun.h"

#include "app_target/source/MemoryDevice.h"
#include "core/MainView.h"
#include "core/SettingsStore.h"
#include "devices/Backdoor.h"
#include "devices/SerialPanelModel.h"
#include "link/LinkCommands.h"
#include "panel/AdvancedConfigModel.h"
#include "panel/SecurityConfigModel.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/serial/SerialPhone.h"
#include "platform/clock/Clock.h"
#include "platform/text/Case.h"
#include "platform/text/Format.h"
#include "security/SecurityPKI.h"

#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <iterator>
#include <optional>
#include <sys/resource.h>
#include <thread>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

using windowrun::WindowRun;

// The demo tables erase the partitions of the run only: a deselected one keeps what the phone held.
TEST_F(WindowRun, APartitionDeselectedInTheTableIsLeftAsThePhoneHeldIt) {
    Start([](CPartitionTableModel& main) {
        main.OnSelectedClicked(2, false); // KERNEL
        return true;
    });
    ASSERT_EQ(Target().GetScenario()->GetEraseUploadOption(), ERASE_UPLOAD_BINARY);
    const CPartition kernel = Panel().MainTable().GetPartition(2);
    ASSERT_EQ(kernel.name, "KERNEL");
    ASSERT_EQ(kernel.selected, 0);

    Press("1");
    ASSERT_TRUE(Runs().IsRunning());
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
    const phonesim::Bytes old(static_cast<std::size_t>(kernel.size), 0x5A);
    ASSERT_TRUE(phone.Core().GetChip().Flash()->Write(static_cast<uint64_t>(kernel.offset), old, false).ok());
    ASSERT_TRUE(AllDone(1));
    ExpectImagesOnFlash(phone.Core(), phone.name);
    EXPECT_EQ(Flash(phone.Core(), static_cast<uint64_t>(kernel.offset), kernel.size), old);
    const std::vector<std::string> page = rig.view.PageTexts(0);
    EXPECT_THAT(page, Contains("Partition_3 CALIB is programmed"));
    EXPECT_THAT(page, testing::Not(Contains(testing::HasSubstr("KERNEL"))));
}

// On RS232C the run's serial slots take the ports of the COM lists, one phone each.
TEST_F(WindowRun, SerialPhonesOnTheListedPortsEndWithTheImagesOnTheirFlash) {
    std::unique_ptr<phonesim::SerialPhone> a;
    std::unique_ptr<phonesim::SerialPhone> b;
    ASSERT_EQ(seqtest::StartSerialPhone("Target=14\nMemory=nand\n", 5, a), "");
    ASSERT_EQ(seqtest::StartSerialPhone("Target=14\nMemory=nand\n", 6, b), "");
    Start();
    rig.core->SerialPanel().OnRadioRs232c();
    Press("2");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    ASSERT_TRUE(AllDone(2));
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_THAT(rig.view.PageTexts(slot),
                    Contains("After UART download, thread waiting for STOP/START to restart"));
    }
    for (auto* phone : {a.get(), b.get()}) {
        phone->Inspect([&](phonesim::PhoneCore& core) { ExpectImagesOnFlash(core, "serial"); });
    }
    EXPECT_EQ(Runs().Sequencer(0).State().portNumber, 5);
    EXPECT_EQ(Runs().Sequencer(1).State().portNumber, 6);
}

// A changed image stops START before any phone is touched.
TEST_F(WindowRun, AnImageChangedAfterItsListWasMadeStopsStart) {
    Start();
    testsupport::WriteFile(tables / "images" / "calib.bin", "calibration of another phone");
    EXPECT_TRUE(StartRefusedWith("Binary is crashed!\n" + (tables / "images" / "calib.bin").string() +
                                 " of partition 3 (CALIB): MD5 differs from the list"));
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
    Pump([] { return false; }, 200);
    EXPECT_EQ(Runs().BoundCount(), 0);
    const phonesim::Bytes flash = Flash(phone.Core(), 0, 0xC0000);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

// One box names every file of the table that fails its MD5 check, each with its partition, and the main log
// holds the same lines: one START tells all there is to mend.
TEST_F(WindowRun, TheMd5BoxNamesEveryFileThatDiffersOrIsMissing) {
    Start();
    testsupport::WriteFile(tables / "images" / "loader.bin", "a loader of another phone");
    testsupport::WriteFile(tables / "images" / "kernel.bin", "a kernel of another phone");
    fs::remove(tables / "images" / "calib.bin");
    const std::vector<std::string> lines = {
        (tables / "images" / "loader.bin").string() + " of partition 1 (LOADER): MD5 differs from the list",
        (tables / "images" / "kernel.bin").string() + " of partition 2 (KERNEL): MD5 differs from the list",
        (tables / "images" / "calib.bin").string() + " of partition 3 (CALIB): missing"};
    EXPECT_TRUE(StartRefusedWith("Binary is crashed!\n" + lines[0] + "\n" + lines[1] + "\n" + lines[2]));
    EXPECT_EQ(rig.dialogs.Messages().size(), 1u);
    // Each a record of its own, with its time and tag.
    const std::string log = testsupport::ReadFile(rig.core->Log().Path());
    for (const std::string& line : lines) {
        EXPECT_THAT(log, testing::HasSubstr(",INFO,2," + line + "\n"));
    }
}

// The process's file-size limit for a scope, a write past it failing with EFBIG as in the program (which
// ignores SIGXFSZ).
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &kept_), 0);
        signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = kept_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &kept_);
        std::signal(SIGXFSZ, signal_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit kept_{};
    void (*signal_)(int) = SIG_DFL;
};

// A release START cannot hold for the run (here an image past the file-size limit) starts no run: the box
// and the log say which file, which folders and what to do, and no phone hears a command.
TEST_F(WindowRun, AReleaseStartCannotHoldStartsNoRunAndTouchesNoPhone) {
    Start();
    const fs::path calib = tables / "images" / "calib.bin";
    constexpr rlim_t kLimit = 256 * 1024;
    testsupport::WriteFile(calib, std::string(2 * kLimit, 'c'));
    const std::string refusal = "START cannot hold " + calib.string() +
                                " (524288 bytes) for the run: " + calib.parent_path().string() +
                                ": File too large; " + rig.dir.path().string() +
                                ": File too large. The program's file-size limit (ulimit -f) is below 524288 "
                                "bytes: raise it, start the program again and press START.";
    const std::size_t fromLog = loglines::Texts(rig.core->Log().Path()).size();
    {
        const ScopedFileSizeLimit limit(kLimit);
        EXPECT_TRUE(StartRefusedWith(refusal));
    }
    EXPECT_THAT(loglines::Texts(rig.core->Log().Path(), fromLog), Contains(refusal));
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\nRecord=1\n");
    Pump([] { return false; }, 200);
    EXPECT_EQ(Runs().BoundCount(), 0);
    EXPECT_THAT(phone.Core().Recorded(), IsEmpty());
}

// The program's sequencers behind slots whose set-up fails where a test says: the slot's images read,
// then its InitSequencer answers false.
class SetUpFailingSlots : public ISlotWorkers {
public:
    explicit SetUpFailingSlots(std::unique_ptr<ISlotWorkers> inner) : m_inner(std::move(inner)) {
        for (int slot = 0; slot < kSlots; ++slot) {
            m_ports[static_cast<std::size_t>(slot)] =
                std::make_unique<Port>(*this, m_inner->Slot(slot), slot);
        }
    }
    ISlotWorker& Slot(int slot) override { return *m_ports.at(static_cast<std::size_t>(slot)); }
    void Shutdown() override { m_inner->Shutdown(); }

    int failing = -1;

private:
    class Port : public ISlotWorker {
    public:
        Port(SetUpFailingSlots& owner, ISlotWorker& worker, int slot)
            : m_owner(owner), m_w(worker), m_slot(slot) {}
        bool Bind(bool usb) override { return m_w.Bind(usb); }
        LinkBinding Binding() const override { return m_w.Binding(); }
        void SetLinkSelected(bool usb) override { m_w.SetLinkSelected(usb); }
        void SetAbort(int flag) override { m_w.SetAbort(flag); }
        void AbortDialog(int slot) override { m_w.AbortDialog(slot); }
        void SetDevicePath(const std::string& path) override { m_w.SetDevicePath(path); }
        void SetPortNumber(const std::string& text) override { m_w.SetPortNumber(text); }
        bool TakeJob(int slot, const SlotJob& job) override { return m_w.TakeJob(slot, job); }
        bool InitSeq(CTargetConfig* target, const std::string& workFolder, const std::string& logFile,
                     SharedRunImages& shared) override {
            const bool read = m_w.InitSeq(target, workFolder, logFile, shared);
            return read && m_owner.failing != m_slot;
        }
        void DropLastRun() override { m_w.DropLastRun(); }
        bool Post(uint32_t message, int slot) override { return m_w.Post(message, slot); }
        WorkerState State() const override { return m_w.State(); }
        void ReleaseMemory() override { m_w.ReleaseMemory(); }
        std::span<int> OtpBuffer() override { return m_w.OtpBuffer(); }
        void ClearOtpBufferFilled() override { m_w.ClearOtpBufferFilled(); }

    private:
        SetUpFailingSlots& m_owner;
        ISlotWorker& m_w;
        int m_slot;
    };

    std::unique_ptr<ISlotWorkers> m_inner;
    std::array<std::unique_ptr<Port>, kSlots> m_ports;
};

// A START that sets up no run, whichever slot's set-up failed, leaves no copy of its release open: no
// slot before the failed one, none after it, no table. Nor does any slot hold one while START holds the
// next, which holds one release: the copies of a START that ran.
TEST_F(WindowRun, AStartThatSetsUpNoRunLeavesNoCopyAndTheNextHoldsOneRelease) {
    SetUpFailingSlots* slots = nullptr;
    rig.wrapSequencers = [&slots](std::unique_ptr<ISlotWorkers> inner) {
        auto wrapped = std::make_unique<SetUpFailingSlots>(std::move(inner));
        slots = wrapped.get();
        return std::unique_ptr<ISlotWorkers>(std::move(wrapped));
    };
    std::atomic<int> atHold{-1};
    rig.holdRunner = [&](const HoldWork& hold, const HoldProgress& progress) {
        atHold = heldcopies::OpenCopiesUnder(rig.dir.path());
        return hold(progress);
    };
    Start();
    Press("3");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    // The wait box said how far the hold was, naming the file by its base name.
    EXPECT_THAT(rig.wait.History(), Contains(testing::MatchesRegex("Holding [^/]+: [0-9]+ of [0-9]+ MiB")));
    const int release = heldcopies::OpenCopiesUnder(rig.dir.path());
    ASSERT_GT(release, 0);
    ASSERT_NO_FATAL_FAILURE(UnplugAndStop({}));
    EXPECT_EQ(heldcopies::OpenCopiesUnder(rig.dir.path()), 0) << "the run's end lets it go";
    for (const int failing : {0, 1, 2}) {
        SCOPED_TRACE(failing == 0   ? "the first slot fails"
                     : failing == 1 ? "a middle slot fails"
                                    : "the last fails");
        slots->failing = failing;
        Press("3");
        ASSERT_FALSE(Runs().IsRunning());
        EXPECT_EQ(atHold, 0);
        EXPECT_EQ(heldcopies::OpenCopiesUnder(rig.dir.path()), 0);
        slots->failing = -1;
        Press("3");
        ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
        EXPECT_EQ(atHold, 0) << "no slot holds a release while START holds the next";
        EXPECT_EQ(heldcopies::OpenCopiesUnder(rig.dir.path()), release);
        ASSERT_NO_FATAL_FAILURE(UnplugAndStop({}));
    }
}

// Closing the window while START holds its release, by Quit or by the teardown every close runs, stops
// the hold and waits for its thread: no copy is left, and nothing of the press runs afterwards.
TEST_F(WindowRun, ClosingWhileStartHoldsStopsTheHoldAndLeavesNoCopy) {
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "Quit" : "the teardown alone");
        std::atomic<int> copies{-1};
        std::atomic<bool> stopped{false};
        rig.holdRunner = [&](const HoldWork& hold, const HoldProgress& progress) {
            ReleaseHold held = hold(progress);
            copies = heldcopies::OpenCopiesUnder(rig.dir.path());
            // As a hold still reading a large release: it goes on until told to stop.
            while (progress("calib.bin", 1, 2)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            stopped = true;
            return held;
        };
        Start();
        rig.view.SetText(mainctl::DeviceCount, "1");
        Runs().OnButtonStart();
        ASSERT_TRUE(rig.gui.RunUntil([&] { return copies.load() >= 0; }, 20000));
        EXPECT_GT(copies, 0);
        EXPECT_TRUE(Runs().PressInFlight());
        if (quit) {
            rig.core->Quit();
        } else {
            rig.core->Teardown();
        }
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(Runs().PressInFlight());
        EXPECT_EQ(heldcopies::OpenCopiesUnder(rig.dir.path()), 0);
        rig.gui.ProcessPending();
        EXPECT_FALSE(Runs().IsRunning());
        EXPECT_EQ(testsupport::ReadFile(rig.core->Log().Path()).find(",HEADER,"), std::string::npos);
        rig.core.reset();
    }
}

// A phone plugged while START holds the release belongs to the run START starts: kept until the run is
// on, then bound and flashed whole, as one plugged after the press is. A press that starts no run says in
// the main log that the phone plugged meanwhile was not taken, and the phone hears no command.
TEST_F(WindowRun, APhonePluggedWhileStartHoldsTheReleaseIsTakenByTheRunItStarts) {
    struct Case {
        const char* what;
        bool duringThePress;
        bool refused; // START's MD5 check refuses the release
    };
    const Case cases[] = {
        {"plugged while START holds", true, false},
        {"plugged after the press", false, false},
        {"plugged while START holds, the press refused", true, true},
    };
    const fs::path calib = tables / "images" / "calib.bin";
    Start();
    const std::string kept = testsupport::ReadFile(calib);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refused) {
            testsupport::WriteFile(calib, "calibration of another phone");
        }
        runfakes::SteppedHold stepped;
        rig.holdRunner = stepped.Runner();
        rig.dialogs.Clear();
        const std::size_t fromLog = loglines::Texts(rig.core->Log().Path()).size();
        rig.view.SetText(mainctl::DeviceCount, "1");
        Runs().OnButtonStart();
        ASSERT_TRUE(rig.gui.RunUntil(
            [&] { return !rig.wait.History().empty() && rig.wait.History().back().starts_with("Holding "); },
            20000));
        const std::string keys = "Target=14\nMemory=nand\nReenumerateDelay=0\nRecord=1\n";
        std::optional<seqtest::UsbPhone> phone;
        if (c.duringThePress) {
            phone = Plug(keys);
            rig.gui.ProcessPending(); // the window handles its arrival while START holds
            ASSERT_TRUE(Runs().PressInFlight());
        }
        stepped.Next();
        stepped.Next();
        ASSERT_TRUE(rig.EndOfPress());
        rig.holdRunner = nullptr;
        ASSERT_EQ(Runs().IsRunning(), !c.refused) << testing::PrintToString(rig.dialogs.Messages());
        if (!c.duringThePress) {
            phone = Plug(keys);
        }
        const auto notTaken = [&] {
            const std::vector<std::string> log = loglines::Texts(rig.core->Log().Path(), fromLog);
            return std::count_if(log.begin(), log.end(), [&](const std::string& line) {
                return line.find(" was not taken: START started no run") != std::string::npos &&
                       platform::text::ToUpperAscii(line).find(platform::text::ToUpperAscii(phone->name)) !=
                           std::string::npos;
            });
        };
        if (c.refused) {
            Pump([] { return false; }, 200);
            EXPECT_EQ(notTaken(), 1);
            EXPECT_EQ(Runs().BoundCount(), 0);
            EXPECT_THAT(phone->Core().Recorded(), IsEmpty());
            rig.bus->Unplug(phone->name);
            testsupport::WriteFile(calib, kept);
            continue;
        }
        ASSERT_TRUE(AllDone(1));
        EXPECT_EQ(rig.core->SlotHolding(phone->name), std::optional<int>(0));
        ExpectImagesOnFlash(phone->Core(), phone->name);
        EXPECT_EQ(notTaken(), 0);
        ASSERT_NO_FATAL_FAILURE(UnplugAndStop({phone->name}));
    }
}

// Whether the phone was sent an erase, a partition's data, or the loader's parameters (which carry the
// flash address of the loader's write test).
struct Touched {
    bool erase = false;
    bool data = false;
    bool parameters = false;
    bool operator==(const Touched&) const = default;
};
Touched WhatThePhoneWasSent(phonesim::PhoneCore& phone) {
    Touched sent;
    for (const phonesim::PhoneCore::RecordedCommand& c : phone.Recorded()) {
        sent.erase = sent.erase || c.command == CMD_LD_ERASE;
        sent.data = sent.data || c.command == CMD_LD_LOAD_DATA;
        sent.parameters = sent.parameters || c.command == CMD_LD_SET_PARAMETERS;
    }
    return sent;
}
void PrintTo(const Touched& t, std::ostream* os) {
    *os << "{erase " << t.erase << ", data " << t.data << ", parameters " << t.parameters << "}";
}

// When a change to the release folder reaches the run.
enum class Moment {
    BeforeThePhone,   // after START, before the phone is plugged
    AtTheFirstErase,  // its loader is up, its flash not yet changed
    AfterTheFirstData // the phone took its first load-data command
};

// The line a phone says of the release files changed since START, `named` ("<path> changed" or "<path>
// removed" each); `checked`: files of the MD5 lists START checked, said to be "checked" once the hold
// marks what its check compared and "held" until then; else "held" alone.
testing::Matcher<std::string> ChangeLine(const std::string& named, bool checked, const char* lists,
                                         bool several = false) {
    const auto line = [&](const char* kept) {
        return named + " since START: this run goes on with " +
               (several ? "the files START " : "the file START ") + kept +
               "; to take the new release, update the " + lists +
               ", STOP and START, and replug the phones plugged before that START";
    };
    return testing::Eq(line(checked ? "checked" : "held"));
}

// The lines of `texts` that tell of a release changed since START.
std::vector<std::string> ChangeLines(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(out),
                 [](const std::string& t) { return t.find(" since START: ") != std::string::npos; });
    return out;
}

// The release START held is the one every phone of the run takes, whatever happens to its folder from
// START to the run's end: each partition and block 0 hold START's bytes, the CRC check passes, and
// nothing is refused for the change. A phone that starts after it says so once on its page, and the
// main log once; a new link or a mode change alone is no change.
TEST_F(WindowRun, EveryPhoneOfTheRunTakesTheReleaseStartHeldWhateverBecomesOfItsFolder) {
    const fs::path calib = tables / "images" / "calib.bin";
    const fs::path boot = tables / "boot.bin";
    const fs::path tolvo = tables / "images" / "tolvo.bin";
    const fs::path beside = tables / "release.bin";
    const fs::path link = tables / "backup.bin";
    struct Change {
        const char* what;
        std::function<void(const fs::path&)> apply;
        const char* told; // what a phone that starts after it says of the file, or nullptr
    };
    const Change changes[] = {
        {"copied over with another size",
         [](const fs::path& f) { testsupport::WriteFile(f, std::string(fs::file_size(f) / 2 + 7, 'n')); },
         " changed"},
        {"rewritten at its size, its old times put back",
         [](const fs::path& f) { testsupport::RewriteKeepingTime(f, std::string(fs::file_size(f), 'n')); },
         " changed"},
        {"renamed over",
         [&](const fs::path& f) {
             testsupport::WriteFile(beside, std::string(fs::file_size(f), 'm'));
             fs::rename(beside, f);
         },
         " changed"},
        {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 3); }, " changed"},
        {"removed", [](const fs::path& f) { fs::remove(f); }, " removed"},
        {"linked", [&](const fs::path& f) { fs::create_hard_link(f, link); }, nullptr},
        {"its mode changed", [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read); }, nullptr},
    };
    SeedCrcRun(PAGE_SIZE_2K);
    Start();
    // START's bytes, for the flash of every phone.
    const fs::path checked = rig.dir / "checked";
    fs::copy(tables, checked, fs::copy_options::recursive);
    phonesim::Bytes block0; // as the phone of an unchanged release holds it

    // One run of one phone, `change` applied to `file` at `moment`; nullptr: the release unchanged.
    // `ramBuffer`: the phone takes each image whole through its RAM buffer (the file send), else in
    // blocks through its internal buffer.
    const auto run = [&](const fs::path& file, const Change* change, Moment moment, bool ramBuffer = false) {
        const std::string kept = testsupport::ReadFile(file);
        rig.dialogs.Clear();
        Press("1");
        ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
        const std::size_t fromLog = loglines::Texts(rig.core->Log().Path()).size();
        const std::size_t from = rig.view.PageTexts(0).size();
        if (change != nullptr && moment == Moment::BeforeThePhone) {
            // Stamped later than what START found, so that the phone sees it.
            testsupport::AfterLastChangeTick(file);
            change->apply(file);
        }
        seqtest::UsbPhone phone = Plug(std::string("Target=14\nMemory=nand\nReenumerateDelay=0\nRecord=1\n") +
                                       (ramBuffer ? "RxBufferType=3\n" : ""));
        bool changed = change == nullptr || moment == Moment::BeforeThePhone;
        bool dataSeen = false;
        phone.Core().WatchCommands([&](int command) {
            const bool now = (moment == Moment::AtTheFirstErase && command == CMD_LD_ERASE) ||
                             (moment == Moment::AfterTheFirstData && dataSeen);
            dataSeen = dataSeen || command == CMD_LD_LOAD_DATA;
            if (now && !changed) {
                changed = true;
                change->apply(file);
            }
        });
        const auto page = [&] { return PageSince(0, from); };
        ASSERT_TRUE(AllDone(1)) << testing::PrintToString(page());
        EXPECT_TRUE(changed);
        const std::vector<std::string> lines = page();
        EXPECT_EQ(lines.back(), "Waiting for board reset");
        EXPECT_THAT(lines, Contains("Check CRC32 for Partition: images\\calib.bin PASS"));
        EXPECT_THAT(lines, testing::Not(Contains(testing::StartsWith("Err "))));
        const bool told = change != nullptr && moment == Moment::BeforeThePhone && change->told != nullptr;
        const std::vector<std::string> log = loglines::Texts(rig.core->Log().Path(), fromLog);
        if (told) {
            // The Tolvo image is of both tables' lists.
            const testing::Matcher<std::string> line =
                ChangeLine(file.string() + change->told, true, file == tolvo ? "MD5 lists" : "MD5 list");
            EXPECT_THAT(ChangeLines(lines), ElementsAre(line));
            EXPECT_THAT(ChangeLines(log), ElementsAre(line));
        } else {
            EXPECT_THAT(ChangeLines(lines), IsEmpty());
            EXPECT_THAT(ChangeLines(log), IsEmpty());
        }
        EXPECT_EQ(WhatThePhoneWasSent(phone.Core()), (Touched{true, true, true}));
        flashimages::ExpectOnFlash(phone.Core(), phone.name, Panel().MainTable(), &Panel().TolvoTable(),
                                   checked / "images");
        const uint64_t block = phone.Core().GetChip().Flash()->BlockSize();
        if (block0.empty()) {
            block0 = Flash(phone.Core(), 0, block);
        } else {
            EXPECT_TRUE(Flash(phone.Core(), 0, block) == block0) << "block 0";
        }

        ASSERT_NO_FATAL_FAILURE(UnplugAndStop({phone.name}));
        for (const fs::path& left : {beside, link, file}) {
            fs::remove(left);
        }
        testsupport::WriteFile(file, kept);
    };

    {
        SCOPED_TRACE("unchanged");
        ASSERT_NO_FATAL_FAILURE(run(calib, nullptr, Moment::BeforeThePhone));
    }
    const std::pair<const char*, Moment> moments[] = {
        {"before the phone starts", Moment::BeforeThePhone},
        {"between its loader's start-up and its first erase", Moment::AtTheFirstErase},
        {"after its first load-data command", Moment::AfterTheFirstData},
    };
    for (const fs::path& file : {calib, boot}) {
        for (const Change& change : changes) {
            for (const auto& [when, moment] : moments) {
                SCOPED_TRACE(file.filename().string() + " " + change.what + ", " + when);
                ASSERT_NO_FATAL_FAILURE(run(file, &change, moment));
            }
        }
    }
    for (const Change* change : {&changes[0], &changes[2]}) {
        for (const auto& [when, moment] : moments) {
            SCOPED_TRACE(std::string("through the RAM buffer, calib.bin ") + change->what + ", " + when);
            ASSERT_NO_FATAL_FAILURE(run(calib, change, moment, true));
        }
    }
    SCOPED_TRACE("the Tolvo table's image, renamed over before the phone starts");
    ASSERT_NO_FATAL_FAILURE(run(tolvo, &changes[2], Moment::BeforeThePhone));
}

// Two phones of a run started after a change to the release folder: each names on its page, once, every
// file whose name no longer leads to START's bytes and what takes the new release; the main log says it
// once for the run. A new link or a mode change alone is no change and says nothing.
TEST_F(WindowRun, EachPhoneNamesTheFilesChangedSinceStartOnItsPageAndTheMainLogOnce) {
    const fs::path calib = tables / "images" / "calib.bin";
    const fs::path boot = tables / "boot.bin";
    const fs::path beside = tables / "release.bin";
    const fs::path link = tables / "backup.bin";
    const auto rewrite = [](const fs::path& f) {
        std::string bytes = testsupport::ReadFile(f);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
        testsupport::RewriteKeepingTime(f, bytes);
    };
    const std::string c = calib.string();
    const std::string b = boot.string();
    struct Row {
        const char* what;
        std::function<void()> change;
        bool mainTable; // the main table's box checked at START, else its files are held unchecked
        std::optional<testing::Matcher<std::string>> told;
    };
    const Row rows[] = {
        {"rewritten at its size, its old times put back", [&] { rewrite(calib); }, true,
         ChangeLine(c + " changed", true, "MD5 list")},
        {"copied over with another size", [&] { testsupport::WriteFile(calib, "another calibration"); }, true,
         ChangeLine(c + " changed", true, "MD5 list")},
        {"renamed over",
         [&] {
             testsupport::WriteFile(beside, std::string(fs::file_size(calib), 'm'));
             fs::rename(beside, calib);
         },
         true, ChangeLine(c + " changed", true, "MD5 list")},
        {"removed", [&] { fs::remove(calib); }, true, ChangeLine(c + " removed", true, "MD5 list")},
        {"its mode changed", [&] { fs::permissions(calib, fs::perms::owner_read); }, true, std::nullopt},
        {"linked", [&] { fs::create_hard_link(calib, link); }, true, std::nullopt},
        {"two files changed",
         [&] {
             rewrite(calib);
             fs::remove(boot);
         },
         true, ChangeLine(b + " removed, " + c + " changed", true, "MD5 list", true)},
        {"held without an MD5 check", [&] { testsupport::WriteFile(boot, "another SW boot"); }, false,
         ChangeLine(b + " changed", false, "MD5 list")},
    };
    Start();
    const fs::path checked = rig.dir / "checked";
    fs::copy(tables, checked, fs::copy_options::recursive);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.mainTable) {
            rig.view.SetChecked(mainctl::MainSelected, false);
            Runs().OnTableBoxClicked();
        }
        rig.dialogs.Clear();
        Press("2");
        ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
        const std::size_t fromLog = loglines::Texts(rig.core->Log().Path()).size();
        const std::size_t from[] = {rig.view.PageTexts(0).size(), rig.view.PageTexts(1).size()};
        for (const fs::path& f : {calib, boot}) {
            testsupport::AfterLastChangeTick(f);
        }
        row.change();
        seqtest::UsbPhone phones[] = {Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n"),
                                      Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n")};
        ASSERT_TRUE(AllDone(2));
        for (int slot = 0; slot < 2; ++slot) {
            SCOPED_TRACE(slot);
            const std::vector<std::string> page = PageSince(slot, from[slot]);
            if (row.told) {
                EXPECT_THAT(ChangeLines(page), ElementsAre(*row.told));
            } else {
                EXPECT_THAT(ChangeLines(page), IsEmpty());
            }
            EXPECT_THAT(page, Contains("Process done"));
            flashimages::ExpectOnFlash(phones[slot].Core(), phones[slot].name, Panel().MainTable(),
                                       &Panel().TolvoTable(), checked / "images");
        }
        const std::vector<std::string> log = ChangeLines(loglines::Texts(rig.core->Log().Path(), fromLog));
        if (row.told) {
            EXPECT_THAT(log, ElementsAre(*row.told));
        } else {
            EXPECT_THAT(log, IsEmpty());
        }

        ASSERT_NO_FATAL_FAILURE(UnplugAndStop({phones[0].name, phones[1].name}));
        if (!row.mainTable) {
            rig.view.SetChecked(mainctl::MainSelected, true);
            Runs().OnTableBoxClicked();
        }
        std::error_code ec;
        for (const fs::path& left : {beside, link, calib, boot}) {
            fs::remove(left, ec);
        }
        fs::copy_file(checked / "images" / "calib.bin", calib);
        fs::copy_file(checked / "boot.bin", boot);
    }
}

// Files of the release changed at two moments of one run, between its phones: the first phone to find a
// file changed names it in the main log, whichever phone that is, and no file is named there twice, not
// even one changed again; each phone's page names every file changed before it started.
TEST_F(WindowRun, TheMainLogNamesEveryFileChangedInTheRunOnceWhicheverPhoneFoundIt) {
    const fs::path calib = tables / "images" / "calib.bin";
    const fs::path boot = tables / "boot.bin";
    const fs::path beside = tables / "release.bin";
    const std::string c = calib.string();
    const std::string b = boot.string();
    Start();
    const fs::path checked = rig.dir / "checked";
    fs::copy(tables, checked, fs::copy_options::recursive);
    Press("3");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    const std::size_t fromLog = loglines::Texts(rig.core->Log().Path()).size();
    for (const fs::path& f : {calib, boot}) {
        testsupport::AfterLastChangeTick(f);
    }
    struct Step {
        const char* what;
        std::function<void()> change; // before the phone is plugged
        testing::Matcher<std::string> page;
    };
    const Step steps[] = {
        {"CALIB renamed over before the first phone",
         [&] {
             testsupport::WriteFile(beside, std::string(fs::file_size(calib), 'm'));
             fs::rename(beside, calib);
         },
         ChangeLine(c + " changed", true, "MD5 list")},
        {"the SW boot file removed before the second", [&] { fs::remove(boot); },
         ChangeLine(b + " removed, " + c + " changed", true, "MD5 list", true)},
        {"CALIB removed before the third", [&] { fs::remove(calib); },
         ChangeLine(b + " removed, " + c + " removed", true, "MD5 list", true)},
    };
    std::vector<seqtest::UsbPhone> phones;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int slot = static_cast<int>(phones.size());
        step.change();
        phones.push_back(Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n"));
        ASSERT_TRUE(AllDone(slot + 1));
        EXPECT_THAT(ChangeLines(rig.view.PageTexts(slot)), ElementsAre(step.page));
        flashimages::ExpectOnFlash(phones.back().Core(), phones.back().name, Panel().MainTable(),
                                   &Panel().TolvoTable(), checked / "images");
    }
    EXPECT_THAT(ChangeLines(loglines::Texts(rig.core->Log().Path(), fromLog)),
                ElementsAre(ChangeLine(c + " changed", true, "MD5 list"),
                            ChangeLine(b + " removed", true, "MD5 list")));
    ASSERT_NO_FATAL_FAILURE(UnplugAndStop({phones[0].name, phones[1].name, phones[2].name}));
}

// A release of the demo tables' CALIB image: the image rewritten in place with `bytes` (`oldTimes`: its
// modification time put back), its line of the main MD5 list updated.
void CopyCalibRelease(const fs::path& tables, const std::string& bytes, bool oldTimes) {
    const fs::path calib = tables / "images" / "calib.bin";
    testsupport::AfterLastChangeTick(calib);
    if (oldTimes) {
        testsupport::RewriteKeepingTime(calib, bytes);
    } else {
        testsupport::WriteFile(calib, bytes);
    }
    std::string list = testsupport::ReadFile(tables / "main.md5");
    const std::size_t at = list.find("CALIB 3 ");
    ASSERT_NE(at, std::string::npos);
    const std::optional<std::string> digest = CPartitionTableModel::ComputeFileMd5(calib);
    ASSERT_TRUE(digest);
    list.replace(at + 8, 32, *digest);
    testsupport::WriteFile(tables / "main.md5", list);
}

// An image larger than its partition, its MD5 list updated, is refused at START: its box and the main
// log say which file, which partition and both sizes, and no run starts. One that fills its partition
// exactly is flashed whole.
TEST_F(WindowRun, AnImageLargerThanItsPartitionIsRefusedAtStartAndOneThatFillsItIsFlashed) {
    Start();
    const CPartition partition = Panel().MainTable().GetPartition(3);
    ASSERT_EQ(partition.name, "CALIB");
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "filling its partition" : "one byte past its partition");
        const std::string bytes(static_cast<std::size_t>(partition.size) + (fits ? 0 : 1), fits ? 'f' : 'p');
        ASSERT_NO_FATAL_FAILURE(CopyCalibRelease(tables, bytes, false));
        rig.dialogs.Clear();
        Press("1");
        if (!fits) {
            const std::string refusal = platform::text::Format(
                "START cannot write %s of partition 3 (CALIB) of %s: its %zu bytes do not fit in the "
                "partition's %d bytes.",
                (tables / "images" / "calib.bin").c_str(), (tables / "main.ptt").c_str(), bytes.size(),
                partition.size);
            EXPECT_FALSE(Runs().IsRunning());
            ASSERT_EQ(rig.dialogs.Messages().size(), 1u);
            EXPECT_THAT(rig.dialogs.Messages()[0], testing::StartsWith(refusal));
            EXPECT_THAT(testsupport::ReadFile(rig.core->Log().Path()), testing::HasSubstr(refusal));
            EXPECT_EQ(rig.view.Text(mainctl::Start), "&START") << "no run";
            continue;
        }
        ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
        seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\nRecord=1\n");
        ASSERT_TRUE(AllDone(1));
        ExpectImagesOnFlash(phone.Core(), phone.name);
        EXPECT_EQ(Flash(phone.Core(), static_cast<uint64_t>(partition.offset), bytes.size()),
                  phonesim::Bytes(bytes.begin(), bytes.end()));
        ASSERT_NO_FATAL_FAILURE(UnplugAndStop({phone.name}));
    }
}

// A release copied in between runs, its MD5 list updated, is what the next START holds and its phones
// take; with the CRC check its CRC is taken from what START held, so the phones pass it, even when the
// release kept the image's size and put its old times back.
TEST_F(WindowRun, AReleaseCopiedInAfterStopIsFlashedByTheNextStartWithOrWithoutTheCrcCheck) {
    // One run of one phone: each partition of the tables on its flash, the page's CRC lines as `crc` says.
    const auto run = [&](bool crc) {
        rig.dialogs.Clear();
        Press("1");
        ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
        const std::size_t from = rig.view.PageTexts(0).size();
        seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
        ASSERT_TRUE(AllDone(1));
        ExpectImagesOnFlash(phone.Core(), phone.name);
        const std::vector<std::string> page = PageSince(0, from);
        EXPECT_EQ(std::count(page.begin(), page.end(), "Check CRC32 for Partition: images\\calib.bin PASS"),
                  crc ? 1 : 0)
            << testing::PrintToString(page);
        ASSERT_NO_FATAL_FAILURE(UnplugAndStop({phone.name}));
    };
    SeedCrcRun(PAGE_SIZE_2K);
    Start();
    for (const bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "with the CRC check" : "without the CRC check");
        Target().GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE | (crc ? CMD_TYPE_CRC : 0));
        ASSERT_NO_FATAL_FAILURE(run(crc));
        // Another size first; then the same size with the old times put back.
        ASSERT_NO_FATAL_FAILURE(CopyCalibRelease(tables, std::string(800, crc ? 'c' : 'r'), crc));
        ASSERT_NO_FATAL_FAILURE(run(crc));
        // And once more with the release as it is.
        ASSERT_NO_FATAL_FAILURE(run(crc));
    }
}

// A release that lands while START waits for the operator (here while it asks about the OTP registers)
// is the one START holds, checks and its phones take: they check it against its own CRC, not against the
// CRC of the file it replaced.
TEST_F(WindowRun, AReleaseCopiedInWhileStartAsksIsCheckedAgainstItsOwnCrc) {
    Seed([](CTargetConfig& target) {
        target.GetMemoryDevice(MEMORY_DEVICE_NAND)->SetPageSize(PAGE_SIZE_2K);
        target.SetCheckBurnOtpWithLoader(1);
        target.GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC | CMD_TYPE_BURN_OTP);
    });
    Start();
    rig.dialogs.AnswerYesNo(true, [&] { CopyCalibRelease(tables, std::string(800, 'q'), false); });
    Press("1");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    ASSERT_EQ(testsupport::ReadFile(tables / "images" / "calib.bin"), std::string(800, 'q'));
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
    // Through the phone's download, or to the error that ends it.
    ASSERT_TRUE(Pump([&] {
        const std::vector<std::string> page = rig.view.PageTexts(0);
        return std::any_of(
                   page.begin(), page.end(),
                   [](const std::string& l) { return l == "Process done" || l.starts_with("Err "); }) &&
               rig.core->Sequencers().Slot(0).State().idle;
    }));
    const std::vector<std::string> page = rig.view.PageTexts(0);
    EXPECT_THAT(page, Contains("Check CRC32 for Partition: images\\calib.bin PASS"))
        << testing::PrintToString(page);
    EXPECT_THAT(page, Contains("Process done"));
    ExpectImagesOnFlash(phone.Core(), phone.name);
}

// A listed image or the SW boot file that fails its check stops START with a box that names it, its
// partition or role and why, and the main log holds the same line; a file that cannot be read is never
// waited on.
TEST_F(WindowRun, AnImageThatFailsItsCheckIsNamedInTheBoxAndTheLog) {
    struct Case {
        const char* what;
        const char* file; // under the tables, removed first
        const char* of;   // what the file is to the table
        std::function<void(const fs::path&)> place;
        const char* why;
    };
    const auto fifo = [](const fs::path& f) { testsupport::PlaceBadFile(testsupport::BadFile::Fifo, f, 0); };
    const auto changed = [](const fs::path& f) { testsupport::WriteFile(f, "a file of another phone"); };
    const Case cases[] = {
        {"missing", "images/calib.bin", " of partition 3 (CALIB)", [](const fs::path&) {}, "missing"},
        {"cannot be read", "images/calib.bin", " of partition 3 (CALIB)", fifo,
         "cannot be read: not a regular file"},
        {"another digest", "images/calib.bin", " of partition 3 (CALIB)", changed,
         "MD5 differs from the list"},
        {"boot file missing", "boot.bin", " (SW boot file)", [](const fs::path&) {}, "missing"},
        {"boot file cannot be read", "boot.bin", " (SW boot file)", fifo,
         "cannot be read: not a regular file"},
        {"boot file of another digest", "boot.bin", " (SW boot file)", changed,
         "MD5 differs from the list's first line (BOOTLOADER)"},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = tables / c.file;
        const std::string kept = testsupport::ReadFile(file);
        fs::remove(file);
        c.place(file);
        const std::size_t from = loglines::Texts(rig.core->Log().Path()).size();
        const std::string line = file.string() + c.of + ": " + c.why;
        bool refused = false;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting(
            {file}, [&] { refused = StartRefusedWith("Binary is crashed!\n" + line); }));
        EXPECT_TRUE(refused);
        EXPECT_THAT(loglines::Texts(rig.core->Log().Path(), from), Contains(line));
        fs::remove(file);
        testsupport::WriteFile(file, kept);
    }
}

// Remove empties the application file and its folder only: the tables keep theirs, and START checks their
// images there. Untouched, they pass, and only the missing application file is told; an image changed
// in the table's folder is still caught, after that box.
TEST_F(WindowRun, AfterRemoveStartChecksTheTablesInTheirOwnFolders) {
    Start();
    Panel().OnRemoveApplication();
    ASSERT_EQ(Panel().m_strAppFolder, "");
    rig.dialogs.Clear();
    Press("1");
    EXPECT_FALSE(Runs().IsRunning());
    EXPECT_EQ(rig.dialogs.Messages(), std::vector<std::string>{"Check MMI Parameters : see status below"});
    EXPECT_THAT(rig.view.PageTexts(0), Contains("Application binary file is missing"));

    testsupport::WriteFile(tables / "images" / "calib.bin", "calibration of another phone");
    rig.dialogs.Clear();
    Press("1");
    EXPECT_EQ(rig.dialogs.Messages(),
              (std::vector<std::string>{"Check MMI Parameters : see status below",
                                        "Binary is crashed!\n" + (tables / "images" / "calib.bin").string() +
                                            " of partition 3 (CALIB): MD5 differs from the list"}));
}

// The partitions a NAND location takes with pages beside the demo ones: page+spare images of a file system
// (0x80) and of a file-system volume (0xFE), and raw binaries (0xFF), one holding the spare bytes of its
// pages, one plain data of no whole number of pages. Each is added to the main table and its list.
struct PagedImage {
    const char* name;
    const char* file;
    int id;
    uint32_t offset;
    std::string bytes;
};
std::vector<PagedImage> PagedImages() {
    // 80 pages of 2048 bytes, each followed by its 64 spare bytes (the bad-block marker left 0xFF): more
    // than one block of the phone.
    auto withSpare = [](char seed) {
        std::string bytes;
        for (int page = 0; page < 80; ++page) {
            bytes += std::string(2048, static_cast<char>(seed + page % 26)) + '\xFF' +
                     std::string(63, static_cast<char>(page + 1));
        }
        return bytes;
    };
    std::string plain;
    for (int i = 0; i < 5000; ++i) {
        plain += static_cast<char>(i * 7 + 3);
    }
    return {{"FSIMG", "fs.img", 0x80, 0xC0000, withSpare('a')},
            {"FSVOL", "volume.img", 0xFE, 0x100000, withSpare('A')},
            {"RAWBIN", "raw.bin", 0xFF, 0x140000, withSpare('0')},
            {"RAWPLAIN", "plain.bin", 0xFF, 0x180000, plain}};
}

// The main table with the paged images after its four partitions.
void AddPagedImages(const fs::path& tables, const std::vector<PagedImage>& images) {
    std::string main = testsupport::ReadFile(tables / "main.ptt");
    std::string list = testsupport::ReadFile(tables / "main.md5");
    const std::string count = "number_of_partition=4";
    main.replace(main.find(count), count.size(), "number_of_partition=" + std::to_string(4 + images.size()));
    int position = 5;
    for (const PagedImage& image : images) {
        testsupport::WriteFile(tables / "images" / image.file, image.bytes);
        char section[300];
        std::snprintf(section, sizeof section,
                      "\r\n[partition#%02d]\r\npartition_name=%s\r\npartition_path=images\\%s\r\n"
                      "partition_id=0x%X\r\npartition_offset=0x%X\r\npartition_size=0x40000\r\n",
                      position, image.name, image.file, image.id, image.offset);
        main += section;
        const std::optional<std::string> digest =
            CPartitionTableModel::ComputeFileMd5(tables / "images" / image.file);
        ASSERT_TRUE(digest);
        list += std::string(image.name) + " " + std::to_string(position) + " " + *digest + "\n";
        ++position;
    }
    testsupport::WriteFile(tables / "main.ptt", main);
    testsupport::WriteFile(tables / "main.md5", list);
}

// The page size for raw CRCs the phone's loader was told, from the parameter frame it got last.
std::optional<uint32_t> TheLoadersCrcPageSize(phonesim::PhoneCore& phone) {
    std::optional<uint32_t> told;
    for (const phonesim::PhoneCore::RecordedCommand& c : phone.Recorded()) {
        if (c.command == CMD_LD_SET_PARAMETERS && c.params.size() >= 52) {
            told = phonesim::ReadU32Le(c.params, 48);
        }
    }
    return told;
}

// The window leaves the page-size list disabled: START sums each image whole, and the slot's worker tells
// the loader the page size of the location. A good download with the CRC check passes it for every id,
// whatever the image holds, and every partition lies on the flash as it was sent.
TEST_F(WindowRun, GoodImagesOfEveryIdPassTheirCrcCheckWithTheListAsTheWindowLeavesIt) {
    SeedCrcRun(PAGE_SIZE_2K);
    const std::vector<PagedImage> images = PagedImages();
    AddPagedImages(tables, images);
    Start();
    ASSERT_FALSE(rig.view.IsEnabled(mainctl::PageSize));
    Press("1");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const CPartition p = Panel().MainTable().GetPartition(static_cast<int>(5 + i));
        ASSERT_EQ(p.name, images[i].name);
        EXPECT_EQ(p.crc_length, static_cast<int>(images[i].bytes.size())) << p.name << " summed whole";
    }
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\nRecord=1\n");
    ASSERT_TRUE(AllDone(1));
    EXPECT_EQ(TheLoadersCrcPageSize(phone.Core()), std::optional<uint32_t>(2048));
    ExpectImagesOnFlash(phone.Core(), phone.name);
    // The Tolvo partition goes with the Tolvo table, whose CRCs START does not sum.
    const std::vector<std::string> page = rig.view.PageTexts(0);
    for (const char* path :
         {"images\\loader.bin", "images\\kernel.bin", "images\\calib.bin", "images\\fs.img",
          "images\\volume.img", "images\\raw.bin", "images\\plain.bin"}) {
        EXPECT_THAT(page, Contains("Check CRC32 for Partition: " + std::string(path) + " PASS"));
    }
    EXPECT_THAT(page, Contains("Process done"));
}

// With the list enabled (which the window never does) START sums the pages alone of the images with
// pages, and the loader, told the same page size, counts those: the download passes too.
TEST_F(WindowRun, WithTheListEnabledThePagesAloneAreSummedAndPass) {
    SeedCrcRun(PAGE_SIZE_2K);
    const std::vector<PagedImage> images = PagedImages();
    AddPagedImages(tables, images);
    Start();
    rig.view.SetEnabled(mainctl::PageSize, true);
    Press("1");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    EXPECT_EQ(Panel().MainTable().GetPartition(5).crc_length, 80 * 2048);
    EXPECT_EQ(Panel().MainTable().GetPartition(7).crc_length, 80 * 2048);
    EXPECT_EQ(Panel().MainTable().GetPartition(8).crc_length, 2 * 2048) << "whole pages only";
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
    ASSERT_TRUE(AllDone(1));
    ExpectImagesOnFlash(phone.Core(), phone.name);
    const std::vector<std::string> page = rig.view.PageTexts(0);
    for (const PagedImage& image : images) {
        EXPECT_THAT(page,
                    Contains("Check CRC32 for Partition: images\\" + std::string(image.file) + " PASS"));
    }
    EXPECT_THAT(page, Contains("Process done"));
}

// A location whose page is not the one the phone's loader detects stops a run that checks CRCs, before a
// partition is written.
TEST_F(WindowRun, ALocationPageThatIsNotThePhonesStopsACrcRun) {
    SeedCrcRun(PAGE_SIZE_512);
    Start();
    ASSERT_FALSE(rig.view.IsEnabled(mainctl::PageSize));
    Press("1");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
    ASSERT_TRUE(Pump([&] {
        const std::vector<std::string> page = rig.view.PageTexts(0);
        return std::any_of(page.begin(), page.end(), [](const std::string& line) {
            return line.find("Page size defined for CRC Raw binaries differs from detected page size") !=
                   std::string::npos;
        });
    }));
    EXPECT_THAT(rig.view.PageTexts(0), testing::Not(Contains(testing::HasSubstr("is programmed"))));
}

// A Tolvo table chosen by its Browse in another folder is not run with the partitions (and the checked
// list) of the one its dialog read before: START asks for its dialog, whose reading then checks its own
// list.
TEST_F(WindowRun, ATolvoFileBrowsedAfterItsDialogStopsStartUntilTheDialogReadsIt) {
    Start();
    const fs::path other = OtherTables("tolvo.bin", "tolvo package of another phone");
    rig.dialogs.AnswerOpenFile((other / "tolvo.ptt").string());
    Panel().OnBrowseTolvo();
    Panel().OnMainPartitionTable();
    ASSERT_TRUE(Panel().m_bMainTableValid);
    EXPECT_TRUE(StartRefusedWith("Please select tolvo partition table.."));

    Panel().OnTolvoPartitionTable();
    EXPECT_EQ(Panel().TolvoTable().GetTablePath(), (other / "tolvo.ptt").string());
    EXPECT_TRUE(StartRefusedWith("Tolvo is crashed!\n" + (other / "images" / "tolvo.bin").string() +
                                 " of partition 1 (TOLVO): MD5 differs from the list"));
}

// An application file that is no table, browsed after the main table was read, does not run that
// table's partitions from the new file's folder: START asks for the main table.
TEST_F(WindowRun, ABinaryBrowsedAfterTheMainTableStopsStartUntilATableIsChosen) {
    Start();
    const fs::path other = OtherTables("calib.bin", "calibration of another phone");
    rig.dialogs.AnswerOpenFile((other / "images" / "calib.bin").string());
    Panel().OnBrowseApplication();
    EXPECT_TRUE(StartRefusedWith("Please select main partition table.."));
}

// Phones plugged in a run reach their slots through the window's own device handling, come back under
// their names with the loader (later or at once), and wait on the bus when done; their unplug frees
// their slots.
TEST_F(WindowRun, PhonesBoundAsTheyArriveEndWithTheImagesOnTheirFlash) {
    Start();
    Press("2");
    ASSERT_TRUE(Runs().IsRunning());
    std::vector<seqtest::UsbPhone> phones;
    for (const char* delay : {"50", "0"}) {
        phones.push_back(Plug(std::string("Target=14\nMemory=nand\nReenumerateDelay=") + delay + "\n"));
    }
    ASSERT_TRUE(AllDone(2));
    EXPECT_EQ(Runs().BoundCount(), 2);
    for (seqtest::UsbPhone& phone : phones) {
        ExpectImagesOnFlash(phone.Core(), phone.name);
        EXPECT_NE(rig.core->SlotHolding(phone.name), std::nullopt);
        rig.bus->Unplug(phone.name);
    }
    ASSERT_TRUE(Pump([&] { return Runs().BoundCount() == 0; }));
    for (seqtest::UsbPhone& phone : phones) {
        EXPECT_EQ(rig.core->SlotHolding(phone.name), std::nullopt);
    }
    const std::vector<std::string> log = loglines::Texts(rig.core->Log().Path());
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("  Port Nb: "); }),
              2)
        << "each phone bound once, then recognised by its name";
}

// The software backdoor restarts a phone that runs its application into its boot ROM, and the
// download that follows ends with the images on its flash.
TEST_F(WindowRun, ThePhoneRestartedByTheBackdoorIsFlashed) {
    Start();
    rig.view.SetChecked(mainctl::SwBackdoor, true);
    rig.core->Backdoor().OnSwBackdoorClicked(true);
    Press("1");
    ASSERT_TRUE(Runs().IsRunning());
    phonesim::PluggedPhones phones = phonesim::PlugPhones(
        "[app]\nStart=application\nModemPort=COM9\nLocation=1-4\nTarget=14\nMemory=nand\n"
        "ReenumerateDelay=50\nBackdoor=1\n",
        *rig.bus, modemDir.path());
    ASSERT_THAT(phones.errors, IsEmpty());
    phonesim::PhoneHandler* app = phones.Usb("app");
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(AllDone(1));
    ExpectImagesOnFlash(app->Core(), "app");
    const std::vector<std::string> log = loglines::Texts(rig.core->Log().Path());
    EXPECT_THAT(log, Contains("AT COMMAND SENT TO PORT: COM9"));
}

// Words edited on the advanced settings' OTP pages, over the current slot's buffer as the window opens
// them, are burnt through the loader in the run that follows: the ticked ones land in the phone's OTP,
// an unticked one is left as the phone had it.
TEST_F(WindowRun, OtpWordsEditedOnThePagesAreBurntOnThePhone) {
    Seed([](CTargetConfig& target) {
        target.SetCheckBurnOtpWithLoader(1);
        target.GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_BURN_OTP);
    });
    Start();
    {
        CAdvancedConfigModel advanced(Target(), rig.core->AdvancedSettingsServices());
        ASSERT_TRUE(advanced.OnInitDialog());
        COtpPagesModel::Page* page = advanced.Pages().ShownPage();
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page->set, OtpPageSet::B) << "values and burn flags";
        page->texts[2] = "CAFE0001";
        page->burn[2] = 1;
        page->texts[5] = "0x1F";
        page->burn[5] = 1;
        page->texts[7] = "12345678"; // not ticked
        ASSERT_TRUE(advanced.OnOK());
    }
    rig.dialogs.AnswerYesNo(true); // "Are you sure you want to burn ..."
    Press("1");
    ASSERT_TRUE(Runs().IsRunning());
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
    const phonesim::Otp& otp = phone.Core().GetChip().OtpRegisters();
    ASSERT_EQ(otp.Word(2), 0u);
    const uint32_t before = otp.Word(7);
    ASSERT_TRUE(AllDone(1));
    ExpectImagesOnFlash(phone.Core(), phone.name);
    EXPECT_EQ(otp.Word(2), 0xCAFE0001u);
    EXPECT_EQ(otp.Word(5), 0x1Fu);
    EXPECT_EQ(otp.Word(7), before);

    // Between runs the pages show what the run burnt, from the same buffer.
    Runs().OnButtonStart(); // STOP
    ASSERT_TRUE(Pump([&] { return rig.core->RunIdle(); }));
    CAdvancedConfigModel after(Target(), rig.core->AdvancedSettingsServices());
    ASSERT_TRUE(after.OnInitDialog());
    EXPECT_EQ(after.Pages().ShownPage()->texts[2], "CAFE0001");
}

// The public half of a private key file, as a phone is provisioned with it.
void WritePublicHalf(const fs::path& privateKey, const fs::path& file) {
    const std::string pem = testsupport::ReadFile(privateKey);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    ASSERT_NE(bio, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr) << privateKey;
    phonesim::test::WritePublicKey(file, key);
    EVP_PKEY_free(key);
}

// Keys made in the window's security settings (root, HCM and secure download rows, pki_data.ini) unlock a PKI
// phone provisioned with that root key, which is then flashed; a phone of another root key refuses them.
TEST_F(WindowRun, KeysOfTheSecuritySettingsUnlockAPkiPhoneOfTheirRootKeyOnly) {
    Start();
    rig.dialogs.Clear();
    {
        std::unique_ptr<CSecurityPKI> security = CSecurityConfigModel::MakeSecurity(rig.dialogs);
        CSecurityConfigModel settings(Target(), *security, rig.core->WorkDir().string(),
                                      rig.core->SecuritySettingsServices());
        ASSERT_TRUE(settings.OnInitDialog());
        settings.RowAt(CSecurityConfigModel::Root) = {1, 0, SIGN_SHA256, 0, true};
        settings.RowAt(CSecurityConfigModel::Hcm) = {1, 0, SIGN_SHA256, CHALLENGE_RANDOM, true};
        settings.RowAt(CSecurityConfigModel::Dwl) = {1, 0, SIGN_SHA256, CHALLENGE_PRODUCT_ID, true};
        settings.OnGenerateKeys();
        settings.WritePkiIni();
        ASSERT_THAT(rig.dialogs.History(), IsEmpty());
    }
    WritePublicHalf(rig.dir / CSecurityPKI::KeyFileName(PKI_KEY_ROOT), modemDir / "root.pub");
    phonesim::test::WritePublicKey(modemDir / "other.pub", phonesim::test::RogueRoot());

    Press("1");
    ASSERT_TRUE(Runs().IsRunning());
    seqtest::UsbPhone phone =
        Plug("Target=14\nMemory=nand\nReenumerateDelay=0\nProtection=pki\nRootPublicKey=" +
             (modemDir / "root.pub").string() + "\n");
    ASSERT_TRUE(AllDone(1));
    ExpectImagesOnFlash(phone.Core(), phone.name);

    // Unplugged, its slot takes the run's next phone, whose root key is another.
    const auto freed = [this] {
        const std::vector<std::string> page = rig.view.PageTexts(0);
        return std::count(page.begin(), page.end(), "Slot freed for new download");
    };
    rig.bus->Unplug(phone.name);
    ASSERT_TRUE(Pump([&] { return freed() == 1; }));
    const std::size_t firstRun = rig.view.PageTexts(0).size();
    seqtest::UsbPhone foreign =
        Plug("Target=14\nMemory=nand\nReenumerateDelay=0\nProtection=pki\nRootPublicKey=" +
             (modemDir / "other.pub").string() + "\n");
    ASSERT_TRUE(Pump([&] { return freed() == 2 && Runs().GetMmiState(0) == FREE; }));
    const std::vector<std::string> page = rig.view.PageTexts(0);
    const std::vector<std::string> secondRun(page.begin() + static_cast<std::ptrdiff_t>(firstRun),
                                             page.end());
    EXPECT_THAT(secondRun, Contains("Err 316 - Invalid root key sent to BootRom"));
    EXPECT_THAT(secondRun, testing::Not(Contains("Process done")));
    const phonesim::Bytes flash = Flash(foreign.Core(), 0, 0xC0000);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

} // namespace
