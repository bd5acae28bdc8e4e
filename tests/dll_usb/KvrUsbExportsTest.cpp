// The ten exports as the main program binds and calls them: handles, bounds, the most recently opened
// device, the abort flag, and calls from another thread.

#include "tests/dll_usb/KvrUsbFixture.h"

#include <gmock/gmock.h>

#include <thread>

namespace kvrusbtest {
namespace {

TEST_F(KvrUsbTest, AllTenNamesBindAndWorkWithoutADevice) {
    LinkFunctions f;
    platform::Library library;
    ASSERT_TRUE(library.Load("libkvrusb.so")) << library.Error();
    for (const LinkExport& e : LinkExports(f)) {
        *e.slot = library.Symbol(e.name);
        EXPECT_NE(*e.slot, nullptr) << e.name;
    }
    EXPECT_STREQ(f.GetDllVersion(), "USB_QVRM_2.5.2");
    EXPECT_EQ(f.ComSetFileName(), COM_OK);
    EXPECT_EQ(f.ComSetAbort(0), COM_OK);
}

TEST_F(KvrUsbTest, EmptyCellGives100) {
    uint8_t rx[4] = {};
    int received = 0;
    for (void** handle : {&cell, static_cast<void**>(nullptr)}) {
        EXPECT_EQ(Link().ComChangeConfig(handle, &record), COMERR_NOTINITIALIZED);
        EXPECT_EQ(Link().ComSendCmd(handle, CMD_BR_EXECUTE, 0, nullptr, 4, 1000, rx, &received),
                  COMERR_NOTINITIALIZED);
        EXPECT_EQ(Link().ComCloseDialog(handle), COMERR_NOTINITIALIZED);
        EXPECT_EQ(Link().ComRegisterProgressCallback(handle, nullptr, nullptr), COMERR_NOTINITIALIZED);
    }
}

TEST_F(KvrUsbTest, TargetIdOutsideOneToSixteenLeavesTheCell) {
    Plug();
    int sentinel = 0;
    for (int id : {0, 17, -1}) {
        cell = &sentinel;
        EXPECT_EQ(Link().ComConfigInitDialog(id, &record, &cell, 0, 0, nullptr), COMERR_BADCOMMAND) << id;
        EXPECT_EQ(cell, &sentinel) << id;
    }
    cell = nullptr;
    for (int id : {1, 16}) {
        EXPECT_EQ(Link().ComConfigInitDialog(id, &record, &cell, 0, 0, nullptr), COM_OK) << id;
        EXPECT_EQ(Link().ComCloseDialog(&cell), COM_OK);
    }
}

TEST_F(KvrUsbTest, CommandNumbersOutsideTheTableGive310) {
    Opened();
    for (int command : {0, 66, 11, 12, -5}) {
        EXPECT_EQ(Send(command, {}, 0).result, COMERR_BADCOMMAND) << command;
    }
    EXPECT_EQ(Send(CMD_BR_WAITCON, {}, 0).result, COM_OK);
    EXPECT_EQ(Send(CMD_LD_SET_RAM_CONFIG, {}, 0).result, COM_OK);
    EXPECT_EQ(Count(DfuRequestKind::Dnload), 2u) << "only command 65 went out";
}

TEST_F(KvrUsbTest, CloseEmptiesTheCell) {
    Opened();
    EXPECT_EQ(Link().ComCloseDialog(&cell), COM_OK);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(Link().ComCloseDialog(&cell), COMERR_NOTINITIALIZED);
    usb::UsbError error = usb::UsbError::None;
    EXPECT_NE(sim->Open(name, error), nullptr) << "the device is released";
}

// A cell opened again without a close gives up its old device first.
TEST_F(KvrUsbTest, OpeningAnOpenCellAgainReleasesTheOldDevice) {
    Opened();
    EXPECT_EQ(Open(), COM_OK);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
}

TEST_F(KvrUsbTest, ChangeConfigSwitchesTheRecord) {
    Opened();
    LinkRecord other = record;
    other.packet_size = 0;
    ASSERT_EQ(Link().ComChangeConfig(&cell, &other), COM_OK);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_NOTINITIALIZED) << "packet size 0";
    ASSERT_EQ(Link().ComChangeConfig(&cell, &record), COM_OK);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
}

TEST_F(KvrUsbTest, AbortActsOnTheMostRecentlyOpenedDevice) {
    EXPECT_EQ(Link().ComAbortDialog(0), COMERR_NOTINITIALIZED) << "nothing opened yet";
    Plug();
    auto other = std::make_shared<phonesim::DfuDevice>(DfuDeviceConfig{},
                                                       std::make_shared<testsupport::ScriptedHandler>());
    const std::string otherName = bus->Plug(other);
    LinkRecord otherRecord = record;
    SetLinkRecordDevicePath(otherRecord, otherName);
    void* otherCell = nullptr;

    ASSERT_EQ(Open(), COM_OK);
    EXPECT_EQ(Link().ComAbortDialog(0), COM_OK);
    ASSERT_EQ(Link().ComConfigInitDialog(2, &otherRecord, &otherCell, 1, 0, nullptr), COM_OK);
    ASSERT_EQ(Link().ComCloseDialog(&cell), COM_OK);
    EXPECT_EQ(Link().ComAbortDialog(0), COMERR_NOTINITIALIZED) << "closing any device clears it";
    EXPECT_EQ(Link().ComSendCmd(&otherCell, CMD_BR_EXECUTE, 0, nullptr, 0, 0, nullptr, nullptr), COM_OK);
    ASSERT_EQ(Open(), COM_OK);
    EXPECT_EQ(Link().ComAbortDialog(0), COM_OK);
    EXPECT_EQ(Link().ComCloseDialog(&otherCell), COM_OK);
}

TEST_F(KvrUsbTest, AbortFlagStaysUntilCleared) {
    Opened();
    Link().ComSetAbort(1);
    EXPECT_EQ(Send(CMD_BR_WAITCON, {}, 0).result, COMERR_ABORT) << "also when nothing is sent";
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_ABORT);
    EXPECT_EQ(Send(CMD_BR_SET_TIMEOUT, {}, 0).result, COMERR_BADPARAMETER)
        << "refused before the flag counts";
    Link().ComSetAbort(0);
    EXPECT_EQ(Send(CMD_BR_WAITCON, {}, 0).result, COM_OK);
}

// What a worker's progress callback and the window's thread share in the abort tests.
struct AbortScene {
    std::atomic<bool> running{false};
    std::atomic<bool> otherSlotDone{false};
    std::atomic<bool> abortReturned{false};
};

// The worker's progress report during the erase: it tells that the command runs, then waits until the
// window's thread has done its part (as a report that waits for the window does).
void WaitForTheWindow(void* user, int) {
    auto* scene = static_cast<AbortScene*>(user);
    scene->running = true;
    while (!scene->otherSlotDone.load() && !scene->abortReturned.load()) {
        std::this_thread::yield();
    }
}

class AbortWhileRunning : public KvrUsbTest {
protected:
    // Opens the device, registers the report and starts an erase that announces an hour on a worker.
    void StartErase() {
        handler->reply = phonesim::DfuReply{usb::DFU_OK, 3600000};
        Opened();
        ASSERT_EQ(Link().ComRegisterProgressCallback(&cell, &scene, WaitForTheWindow), COM_OK);
        worker = std::thread([this] { eraseResult = Send(CMD_LD_ERASE, Bytes(8), 0).result; });
        while (!scene.running.load()) {
            std::this_thread::yield();
        }
    }
    void TearDown() override {
        if (worker.joinable()) {
            scene.abortReturned = true;
            worker.join();
        }
        KvrUsbTest::TearDown();
    }

    AbortScene scene;
    std::thread worker;
    std::atomic<int> eraseResult{0};
};

// The window aborts while the worker's erase runs: the erase ends with 300 long before its hour, and
// while the abort waits for it no lock of the library is held: another slot opens, works and closes.
TEST_F(AbortWhileRunning, StopsTheCommandAndHoldsNoLockWhileWaiting) {
    auto other = std::make_shared<phonesim::DfuDevice>(DfuDeviceConfig{},
                                                       std::make_shared<testsupport::ScriptedHandler>());
    LinkRecord otherRecord = record;
    SetLinkRecordDevicePath(otherRecord, bus->Plug(other));
    StartErase();
    const std::thread::id window = std::this_thread::get_id();
    std::atomic<int> otherOpen{0};
    std::atomic<int> otherSend{0};
    std::atomic<int> otherClose{0};
    std::atomic<bool> inside{false};
    clock.OnSleep([&](uint32_t) {
        if (std::this_thread::get_id() != window || scene.otherSlotDone.load() || inside.exchange(true)) {
            return;
        }
        void* otherCell = nullptr;
        otherOpen = Link().ComConfigInitDialog(2, &otherRecord, &otherCell, 1, 0, nullptr);
        otherSend = Link().ComSendCmd(&otherCell, CMD_BR_EXECUTE, 0, nullptr, 0, 0, nullptr, nullptr);
        otherClose = Link().ComCloseDialog(&otherCell);
        scene.otherSlotDone = true;
    });
    const uint64_t before = clock.SleptMs();

    EXPECT_EQ(Link().ComAbortDialog(0), COM_OK);
    scene.abortReturned = true;
    worker.join();
    clock.OnSleep(nullptr);

    EXPECT_EQ(eraseResult.load(), COMERR_ABORT);
    EXPECT_LT(clock.SleptMs() - before, 60000u) << "the erase did not run its hour";
    EXPECT_TRUE(scene.otherSlotDone.load()) << "the abort waited for the running command";
    EXPECT_EQ(otherOpen.load(), COM_OK);
    EXPECT_EQ(otherSend.load(), COM_OK);
    EXPECT_EQ(otherClose.load(), COM_OK);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK) << "the next command starts afresh";
}

// The worker's progress report waits for the very thread that aborts: the abort's wait is bounded,
// so neither waits for ever.
TEST_F(AbortWhileRunning, WorkerWaitingOnTheAbortingThreadDoesNotDeadlock) {
    StartErase();
    EXPECT_EQ(Link().ComAbortDialog(0), COM_OK);
    scene.abortReturned = true;
    worker.join();
    EXPECT_EQ(eraseResult.load(), COMERR_ABORT);
}

// The worker's progress report sends a command of its own once the window has asked for the abort.
struct NestedScene {
    void** cell = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> abortAsked{false};
    std::atomic<bool> nestedDone{false};
    std::atomic<int> nestedResult{0};
};

void SendFromTheReport(void* user, int) {
    auto* scene = static_cast<NestedScene*>(user);
    if (scene->running.exchange(true)) {
        return;
    }
    while (!scene->abortAsked.load()) {
        std::this_thread::yield();
    }
    int received = 0;
    scene->nestedResult =
        Link().ComSendCmd(scene->cell, CMD_BR_EXECUTE, 0, nullptr, 0, 0, nullptr, &received);
    scene->nestedDone = true;
}

// The link carries one command at a time: a command sent from a progress report while another runs is
// refused and leaves the running command its own number, answer and abort.
TEST_F(KvrUsbTest, CommandFromAProgressReportIsRefusedAndTheAbortStillStopsTheRunningOne) {
    handler->reply = phonesim::DfuReply{usb::DFU_OK, 3600000};
    Opened();
    NestedScene scene;
    scene.cell = &cell;
    ASSERT_EQ(Link().ComRegisterProgressCallback(&cell, &scene, SendFromTheReport), COM_OK);
    std::atomic<int> eraseResult{0};
    std::thread worker([&] { eraseResult = Send(CMD_LD_ERASE, Bytes(8), 0).result; });
    while (!scene.running.load()) {
        std::this_thread::yield();
    }
    const std::thread::id window = std::this_thread::get_id();
    // The abort's first wait: it has asked the erase to stop; the report now sends its command.
    clock.OnSleep([&](uint32_t) {
        if (std::this_thread::get_id() != window || scene.abortAsked.exchange(true)) {
            return;
        }
        while (!scene.nestedDone.load()) {
            std::this_thread::yield();
        }
    });
    const uint64_t before = clock.SleptMs();

    EXPECT_EQ(Link().ComAbortDialog(0), COM_OK);
    worker.join();
    clock.OnSleep(nullptr);

    EXPECT_EQ(scene.nestedResult.load(), COMERR_BADPARAMETER);
    EXPECT_EQ(eraseResult.load(), COMERR_ABORT);
    EXPECT_LT(clock.SleptMs() - before, 60000u) << "the erase did not run its hour";
}

// Spins until `value` is `wanted`, yielding only after a while: the two threads of a round start
// within a few hundred nanoseconds of each other.
void WaitFor(const std::atomic<int>& value, int wanted) {
    for (int spins = 0; value.load() != wanted; ++spins) {
        if (spins > 10000) {
            std::this_thread::yield();
        }
    }
}

// The window aborts while the worker sends a command, landing anywhere from before its start to after
// its end. An abort that found the command running, and so waited for it, stops it: the command never
// ends as a success. And no abort leaves a mark that stops the next command.
TEST_F(KvrUsbTest, AbortRacingWithACommandStopsItOrLeavesItAlone) {
    Opened();
    const std::thread::id window = std::this_thread::get_id();
    std::atomic<bool> waited{false};
    clock.OnSleep([&](uint32_t) {
        if (std::this_thread::get_id() == window) {
            waited = true;
        }
    });
    constexpr int kRounds = 3000;
    std::atomic<int> go{-1};
    std::atomic<int> done{-1};
    std::atomic<int> result{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            WaitFor(go, i);
            result = Send(CMD_BR_WAITCON, {}, 0).result;
            done = i;
        }
    });
    std::atomic<int> pause{0};
    int dropped = 0;
    int marked = 0;
    for (int i = 0; i < kRounds; ++i) {
        waited = false;
        go = i;
        for (int spin = 0; spin < i % 97; ++spin) {
            pause.fetch_add(1, std::memory_order_relaxed); // the abort lands a little later each round
        }
        const int aborted = Link().ComAbortDialog(0);
        WaitFor(done, i);
        ASSERT_EQ(aborted, COM_OK);
        dropped += waited.load() && result.load() != COMERR_ABORT ? 1 : 0;
        marked += Send(CMD_BR_WAITCON, {}, 0).result != COM_OK ? 1 : 0;
    }
    worker.join();
    clock.OnSleep(nullptr);
    EXPECT_EQ(dropped, 0) << "aborts that waited for a command that then ended as a success";
    EXPECT_EQ(marked, 0) << "commands stopped by an abort asked before them";
}

// Opens and closes on a worker while another thread keeps aborting the most recently opened device.
TEST_F(KvrUsbTest, AbortRacingWithCloseNeverTouchesAFreedManager) {
    Plug();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread window([&] {
        while (!stop.load()) {
            const int r = Link().ComAbortDialog(0);
            if (r != COM_OK && r != COMERR_NOTINITIALIZED) {
                ++unexpected;
            }
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Open(), COM_OK);
        const int sent = Send(CMD_BR_EXECUTE, {}, 0).result;
        EXPECT_TRUE(sent == COM_OK || sent == COMERR_ABORT)
            << sent << ": an abort stops the command in flight";
        ASSERT_EQ(Link().ComCloseDialog(&cell), COM_OK);
    }
    stop = true;
    window.join();
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
} // namespace kvrusbtest
