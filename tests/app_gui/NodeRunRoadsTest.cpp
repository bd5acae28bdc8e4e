// Whole downloads through the window's logic on the libusb bus, as a station runs real phones: simulated
// phones behind emulated device nodes, their arrivals and removals reaching the window through udev's
// events, the demo tables written by the partition sequencer through libkvrusb.so, and each phone's flash
// compared with the image files.

#include "AppCoreRig.h"
#include "DemoRunSettings.h"
#include "FlashImages.h"
#include "LogLines.h"
#include "PanelRig.h"

#include "phonesim/core/PhoneHandler.h"
#include "phonesim/usbnode/UsbNodeRig.h"
#include "platform/usb/LibusbBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

using testing::Contains;

namespace {

namespace fs = std::filesystem;
namespace usb = platform::usb;

class NodeRun : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = phonesim::UsbNodeRig::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        phonesim::RegisterPhoneHandler();
        node = std::make_unique<phonesim::UsbNodeRig>();
        // The phones answer in real time: a wait of the link or the bus is a real one (the pump still
        // moves the clock while every slot waits for its phone).
        clock->OnSleep([](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
        ASSERT_EQ(testsupport::DemoSetup(rig.dir.path()), 0);
        tables = rig.dir / "tables";
        demorun::SaveSettings(rig.Ini(), tables);
    }

    void TearDown() override {
        rig.core.reset(); // the window and its workers go before the bus, the bus before the phones
        libusb.reset();
        clock->OnSleep(nullptr);
        node.reset();
    }

    // The program's bus, made as the program makes it: it sees the phones plugged so far.
    void MakeBus() { libusb = std::make_unique<usb::ScopedProcessBus>(usb::CreateLibusbBus()); }

    // The window as the operator finds it, with both demo tables read through their dialogs.
    void Start() {
        rig.Started();
        ASSERT_TRUE(rig.ChooseDemoTables(tables, tableDialogs));
    }

    struct Phone {
        std::string location;
        std::shared_ptr<phonesim::PhoneHandler> handler;
        std::shared_ptr<phonesim::DfuDevice> device;
        // The phone runs on the rig's thread under its device's lock: taking the lock orders what it
        // did before a look at it from here.
        phonesim::PhoneCore& Core() const {
            (void)device->State();
            return handler->Core();
        }
        // Its interface name, as the bus lists it.
        std::string Name() const {
            uint8_t bus = 0;
            std::vector<uint8_t> ports;
            EXPECT_TRUE(usb::ParseLocation(location, bus, ports));
            return usb::MakeDeviceInfo(0x4B56, 0x0001, bus, ports).interfaceName;
        }
    };

    Phone Plug(const std::string& keys) {
        std::vector<std::string> errors;
        std::vector<phonesim::UsbNodeRig::Phone> plugged = node->PlugText("[phone]\n" + keys, errors);
        EXPECT_THAT(errors, testing::IsEmpty());
        if (plugged.size() != 1 || plugged[0].location.empty()) {
            ADD_FAILURE() << "not plugged";
            return {};
        }
        EXPECT_TRUE(node->WaitPresent(plugged[0].location, true, 2000));
        return {plugged[0].location, std::static_pointer_cast<phonesim::PhoneHandler>(plugged[0].handler),
                plugged[0].device};
    }

    bool Pump(const std::function<bool()>& done, int realMs = 60000) {
        return rig.Pump(*clock, done, realMs);
    }
    std::vector<std::string> Page(int slot) const { return rig.view.PageTexts(slot); }
    bool ProcessDone(int slot) const { return std::ranges::count(Page(slot), "Process done") == 1; }

    // The slot through its download and waiting for its board; where it stopped otherwise.
    bool Done(int slot) {
        const bool done = Pump([&] {
            const std::vector<std::string> page = Page(slot);
            return ProcessDone(slot) && rig.core->Runs().GetMmiState(slot) == FINISH &&
                   page.back() == "Waiting for board reset" && rig.core->Sequencers().Slot(slot).State().idle;
        });
        if (!done) {
            std::cerr << "slot " << slot << " in state " << rig.core->Runs().GetMmiState(slot) << ":\n";
            for (const std::string& line : Page(slot)) {
                std::cerr << "  " << line << "\n";
            }
        }
        return done;
    }

    void ExpectImagesOnFlash(const Phone& phone) {
        flashimages::ExpectOnFlash(phone.Core(), phone.location, rig.core->Panel().MainTable(),
                                   &rig.core->Panel().TolvoTable(), tables / "images");
    }
    static bool Blank(const Phone& phone) {
        const phonesim::Bytes flash = flashimages::FlashAt(phone.Core(), 0, 0xC0000);
        return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
    }

    std::unique_ptr<phonesim::UsbNodeRig> node; // outlives the bus and the window's transports
    platform::ScopedTestClock clock{100000};
    AppCoreRig rig;
    std::unique_ptr<usb::ScopedProcessBus> libusb;
    panelrig::FakeTableDialogs tableDialogs;
    fs::path tables;
};

TEST_F(NodeRun, APhonePluggedAfterStartIsFlashedWithTheTables) {
    MakeBus();
    Start();
    rig.Press("1");
    ASSERT_TRUE(rig.core->Runs().IsRunning());
    const Phone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=20\n");
    ASSERT_TRUE(Done(0));
    EXPECT_EQ(rig.core->SlotHolding(phone.Name()), std::optional<int>(0));
    ExpectImagesOnFlash(phone);
}

TEST_F(NodeRun, APhoneUnpluggedMidDownloadEndsItsRunWithAnError) {
    MakeBus();
    Start();
    rig.Press("1");
    const Phone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=20\n");
    // The loader runs and the first partition is written: the cable goes.
    ASSERT_TRUE(Pump([&] { return std::ranges::count(Page(0), "Partition_1 LOADER is programmed") == 1; }));
    ASSERT_TRUE(node->Unplug(phone.location));
    ASSERT_TRUE(Pump([&] { return rig.core->Runs().GetMmiState(0) == FREE; }));
    EXPECT_THAT(rig.view.PageLines(0), Contains(testing::Field(&testsupport::FakeMainView::Line::level, 2)));
    EXPECT_THAT(Page(0), Contains("Slot freed for new download"));
    EXPECT_FALSE(ProcessDone(0));
    EXPECT_EQ(rig.core->Runs().BoundCount(), 0);
}

// A phone the program cannot open, because another program holds it or because its node refuses the
// open: its slot's page names the device node under the open's error, and the phone is left as it was.
struct Refused {
    const char* what;
    const char* keys;
    bool heldElsewhere;
    const char* error;
};

void PrintTo(const Refused& row, std::ostream* out) {
    *out << row.what;
}

class NodeRunRefused : public NodeRun, public testing::WithParamInterface<Refused> {};

TEST_P(NodeRunRefused, APhoneThatCannotBeOpenedIsNamedByItsNodeUnderItsError) {
    const Refused& c = GetParam();
    MakeBus();
    Start();
    rig.Press("1");
    const Phone phone = Plug(std::string("Target=14\nMemory=nand\nReenumerateDelay=20\n") + c.keys);
    std::unique_ptr<usb::UsbTransport> holder;
    if (c.heldElsewhere) {
        usb::UsbError error = usb::UsbError::None;
        holder = usb::ProcessBus()->Open(phone.Name(), error);
        ASSERT_NE(holder, nullptr) << usb::ErrorName(error);
    }
    ASSERT_TRUE(Pump(
        [&] { return std::ranges::count(Page(0), "Slot freed for new download") == 1 || ProcessDone(0); }));
    EXPECT_FALSE(ProcessDone(0));
    const std::string why = "Device " + node->NodePath(phone.location) + " cannot be opened: " + c.error;
    const std::vector<std::string> page = Page(0);
    const auto failed = std::ranges::find(page, "Err 108 - Error during Communication initialization");
    ASSERT_NE(failed, page.end());
    ASSERT_NE(failed + 1, page.end());
    EXPECT_EQ(*(failed + 1), why);
    EXPECT_THAT(loglines::Records(rig.core->Log().Path()), Contains("INFO|" + why));
    EXPECT_TRUE(Blank(phone));
}

INSTANTIATE_TEST_SUITE_P(Rows, NodeRunRefused,
                         testing::Values(Refused{"HeldElsewhere", "", true, "busy"},
                                         Refused{"AccessDenied", "AccessDenied=1\n", false,
                                                 "access denied (this user may not read and write it)"}),
                         [](const testing::TestParamInfo<Refused>& row) {
                             return std::string(row.param.what);
                         });

// A phone on the bus before the program started belongs to no run: the run's one slot takes the phone
// plugged after START, and the early one is left as it was.
TEST_F(NodeRun, APhonePluggedBeforeStartUpBelongsToNoRun) {
    const Phone early = Plug("Target=14\nMemory=nand\nReenumerateDelay=20\nLocation=1-1\n");
    MakeBus();
    Start();
    rig.Press("1");
    Pump([] { return false; }, 300);
    EXPECT_EQ(rig.core->Runs().BoundCount(), 0);
    const Phone late = Plug("Target=14\nMemory=nand\nReenumerateDelay=20\nLocation=1-2\n");
    ASSERT_TRUE(Done(0));
    EXPECT_EQ(rig.core->SlotHolding(late.Name()), std::optional<int>(0));
    EXPECT_EQ(rig.core->SlotHolding(early.Name()), std::nullopt);
    ExpectImagesOnFlash(late);
    EXPECT_TRUE(Blank(early));
    EXPECT_EQ(early.Core().Current(), phonesim::PersonalityKind::BootRom);
}

} // namespace
