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
    auto other = std::make_shared<phonesim::DfuDevice>(DfuDeviceConfig{}, handler);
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

// The window's thread aborts while the worker is inside a long erase: the abort waits for the
// command to end, and the next transfer starts afresh.
TEST_F(KvrUsbTest, AbortFromAnotherThreadWaitsForTheCommand) {
    Opened();
    handler->replies.push_back(phonesim::DfuReply{usb::DFU_OK, 30000});
    std::atomic<int> aborted{0};
    std::thread window([&] { aborted = Link().ComAbortDialog(0); });
    EXPECT_EQ(Send(CMD_LD_ERASE, Bytes(8), 0).result, COM_OK);
    window.join();
    EXPECT_EQ(aborted.load(), COM_OK);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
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
        EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
        ASSERT_EQ(Link().ComCloseDialog(&cell), COM_OK);
    }
    stop = true;
    window.join();
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
} // namespace kvrusbtest
