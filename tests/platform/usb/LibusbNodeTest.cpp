#include "phonesim/usbnode/UsbNodeRig.h"
#include "platform/clock/Clock.h"
#include "platform/usb/LibusbBus.h"
#include "platform/usb/UsbProtocol.h"
#include "tests/phonesim/usb/RawHost.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace usb = platform::usb;
using phonesim::DfuDescriptors;
using phonesim::DfuDevice;
using phonesim::DfuDeviceConfig;
using phonesim::UsbNodeRig;
using testsupport::RawHost;
using testsupport::ScriptedHandler;

namespace {

// Short time-outs: a phone that never answers costs a fraction of a second.
constexpr usb::LibusbTimeouts kShort{300, 300};

class LibusbNodeTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        rig_ = std::make_unique<UsbNodeRig>();
    }
    void TearDown() override {
        bus_.reset();
        rig_.reset();
    }

    // A phone at `location` with a scripted handler behind it.
    std::string PlugPhone(std::string_view location, DfuDescriptors descriptors = {}) {
        DfuDeviceConfig config;
        config.descriptors = descriptors;
        handler_ = std::make_shared<ScriptedHandler>();
        device_ = std::make_shared<DfuDevice>(config, handler_);
        const std::string at = rig_->Plug(device_, location);
        EXPECT_EQ(at, location);
        return usb::MakeDeviceInfo(descriptors.vendorId, descriptors.productId, 1,
                                   {static_cast<uint8_t>(location.back() - '0')})
            .interfaceName;
    }

    usb::UsbBus& Bus() {
        if (!bus_) {
            bus_ = usb::CreateLibusbBus(kShort);
        }
        return *bus_;
    }

    // Opens a phone that came back, once the bus learnt of it from its uevent.
    std::unique_ptr<usb::UsbTransport> OpenWhenListed(const std::string& name, usb::UsbError& error) {
        std::unique_ptr<usb::UsbTransport> t;
        for (int i = 0; i < 100 && !t; ++i) {
            t = Bus().Open(name, error);
            if (!t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return t;
    }

    std::unique_ptr<UsbNodeRig> rig_;
    std::shared_ptr<ScriptedHandler> handler_;
    std::shared_ptr<DfuDevice> device_;
    std::unique_ptr<usb::UsbBus> bus_;
};

// The arrivals and removals a listener heard.
struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<usb::UsbEvent> events;

    usb::UsbBus::Listener Listener() {
        return [this](const usb::UsbEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            cv.notify_all();
        };
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    }
    std::vector<usb::UsbEvent> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
};

std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// GETSTATUS until the device is no longer busy; its state then.
int Settled(RawHost& host) {
    for (int i = 0; i < 50; ++i) {
        const RawHost::Status s = host.GetStatus();
        if (!s.ok) {
            return -1;
        }
        if (s.state != usb::dfuDNBUSY && s.state != usb::dfuMANIFEST_SYNC && s.state != usb::dfuMANIFEST) {
            return s.state;
        }
    }
    return -2;
}

// One DFU download in blocks of `block` bytes: in the DNLOAD data stage, or announced by the DNLOAD
// and sent on bulk OUT.
void Download(usb::UsbTransport& t, const std::vector<uint8_t>& data, std::size_t block, bool bulk) {
    RawHost host{t};
    uint16_t number = 0;
    for (std::size_t at = 0; at < data.size(); at += block, ++number) {
        const std::size_t n = std::min(block, data.size() - at);
        const std::vector<uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                                         data.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (bulk) {
            ASSERT_TRUE(
                host.Out(usb::DFU_DNLOAD, number, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)})
                    .Ok());
            const usb::TransferResult r = t.BulkOut(piece);
            ASSERT_TRUE(r.Ok()) << usb::ErrorName(r.error);
            ASSERT_EQ(r.count, n);
        } else {
            ASSERT_TRUE(host.Out(usb::DFU_DNLOAD, number, piece).Ok());
        }
        ASSERT_EQ(Settled(host), usb::dfuDNLOAD_IDLE);
    }
    ASSERT_TRUE(host.Out(usb::DFU_DNLOAD, number).Ok());
    ASSERT_EQ(Settled(host), usb::dfuIDLE);
}

// One UPLOAD answer: in the data stage, or its length first and the bytes on bulk IN.
std::vector<uint8_t> Upload(usb::UsbTransport& t, std::size_t expected, bool bulk) {
    RawHost host{t};
    if (!bulk) {
        std::vector<uint8_t> answer(expected);
        const usb::TransferResult r = host.In(usb::DFU_UPLOAD, answer);
        answer.resize(r.Ok() ? r.count : 0);
        return answer;
    }
    std::vector<uint8_t> count(4);
    if (!host.In(usb::DFU_UPLOAD, count).Ok()) {
        return {};
    }
    std::vector<uint8_t> answer(count[0] | (count[1] << 8) | (count[2] << 16) | (count[3] << 24));
    const usb::TransferResult r = t.BulkIn(answer);
    answer.resize(r.Ok() ? r.count : 0);
    return answer;
}

TEST_F(LibusbNodeTest, ListsThePhoneAndAnswersAControlRequest) {
    const std::string name = PlugPhone("1-3");
    const auto devices = Bus().Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].interfaceName, name);
    usb::UsbError error{};
    auto transport = Bus().Open(name, error);
    ASSERT_NE(transport, nullptr) << usb::ErrorName(error);
    RawHost host{*transport};
    EXPECT_EQ(host.GetState(), usb::dfuIDLE);
    const std::vector<uint8_t> device = host.Descriptor(usb::kDescriptorDevice, 0, 18);
    EXPECT_EQ(device, DfuDescriptors{}.DeviceDescriptor());
}

TEST_F(LibusbNodeTest, TheAllowListListsAndHidesThePhone) {
    const std::string name = PlugPhone("1-2");
    struct Case {
        const char* allow;
        bool listed;
    };
    for (const Case c :
         {Case{"4b56:0001", true}, Case{"1234:5678, 4B56:0001", true}, Case{"4b56:0002", false}}) {
        ::setenv("KORVANE_USB_ALLOW", c.allow, 1);
        auto bus = usb::CreateLibusbBus(kShort);
        ::unsetenv("KORVANE_USB_ALLOW");
        EXPECT_EQ(bus->Find(name).has_value(), c.listed) << c.allow;
        usb::UsbError error{};
        EXPECT_EQ(bus->Open(name, error) != nullptr, c.listed) << c.allow;
    }
}

TEST_F(LibusbNodeTest, ASecondOpenIsBusyUntilTheFirstCloses) {
    const std::string name = PlugPhone("1-3");
    usb::UsbError error{};
    auto first = Bus().Open(name, error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Bus().Open(name, error), nullptr);
    EXPECT_EQ(error, usb::UsbError::Busy);
    first.reset();
    EXPECT_NE(Bus().Open(name, error), nullptr) << usb::ErrorName(error);
}

TEST_F(LibusbNodeTest, DownloadsAndUploadsInControlAndBulkMode) {
    for (const bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "bulk" : "control");
        DfuDescriptors d;
        d.bulk = bulk;
        const std::string location = bulk ? "1-5" : "1-4";
        const std::string name = PlugPhone(location, d);
        usb::UsbError error{};
        auto t = Bus().Open(name, error);
        ASSERT_NE(t, nullptr) << usb::ErrorName(error);
        const std::vector<uint8_t> data = Pattern(3 * 4096 + 123, bulk ? 5 : 9);
        Download(*t, data, 4096, bulk);
        {
            std::lock_guard lock(handler_->mutex);
            ASSERT_EQ(handler_->downloads.size(), 1u);
            EXPECT_TRUE(handler_->downloads[0] == data) << "the phone holds other bytes";
            handler_->uploads.push_back(Pattern(3000, 1));
        }
        EXPECT_EQ(Upload(*t, 3000, bulk), Pattern(3000, 1));
    }
}

// Each failure is its own error, and the phone answers the next request.
TEST_F(LibusbNodeTest, AStallATimeOutAndAPulledCableAreTheirOwnErrors) {
    const std::string name = PlugPhone("1-3");
    usb::UsbError error{};
    auto t = Bus().Open(name, error);
    ASSERT_NE(t, nullptr);
    RawHost host{*t};

    device_->AddFault({phonesim::DfuFault::Action::Stall, phonesim::DfuRequestKind::GetState});
    std::vector<uint8_t> state(1);
    EXPECT_EQ(host.In(usb::DFU_GETSTATE, state).error, usb::UsbError::Pipe);
    EXPECT_TRUE(host.Out(usb::DFU_CLRSTATUS).Ok());
    EXPECT_EQ(host.GetState(), usb::dfuIDLE);

    rig_->SetNeverAnswers("1-3", true);
    EXPECT_EQ(host.In(usb::DFU_GETSTATE, state).error, usb::UsbError::Timeout);
    EXPECT_EQ(rig_->HeldRequests("1-3"), 0u) << "the host discarded what timed out";
    rig_->SetNeverAnswers("1-3", false);
    EXPECT_EQ(host.GetState(), usb::dfuIDLE);

    // The cable goes while a request waits for the phone.
    rig_->SetNeverAnswers("1-3", true);
    auto pending = std::async(std::launch::async, [&] {
        std::vector<uint8_t> a(6);
        return host.In(usb::DFU_GETSTATUS, a).error;
    });
    // Bounded, so that a rig that never holds the request fails here and does not wait for the time-out.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         rig_->HeldRequests("1-3") == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(rig_->HeldRequests("1-3"), 0u) << "the phone that never answers holds the request";
    ASSERT_TRUE(rig_->Unplug("1-3"));
    EXPECT_EQ(pending.get(), usb::UsbError::NoDevice);
    EXPECT_EQ(host.GetState(), -1);
    t.reset();

    PlugPhone("1-3");
    ASSERT_TRUE(rig_->WaitPresent("1-3", true, 0));
    t = Bus().Open(name, error);
    ASSERT_NE(t, nullptr) << usb::ErrorName(error);
    EXPECT_EQ(RawHost{*t}.GetState(), usb::dfuIDLE);
}

// It comes back in bulk mode: the bus reads the descriptors of the device as it is now.
TEST_F(LibusbNodeTest, TheSameNameOpensTheDeviceThatCameBack) {
    const std::string name = PlugPhone("1-3");
    usb::UsbError error{};
    auto t = Bus().Open(name, error);
    ASSERT_NE(t, nullptr);
    const std::vector<uint8_t> block(64, 0x5A);
    EXPECT_EQ(t->BulkOut(block).error, usb::UsbError::NotSupported);
    const std::string before = rig_->NodePath("1-3");
    DfuDescriptors bulk;
    bulk.bulk = true;
    ASSERT_TRUE(rig_->Reenumerate("1-3", 30, bulk));
    EXPECT_EQ(RawHost{*t}.GetState(), -1) << "the old device is gone";
    ASSERT_TRUE(rig_->WaitPresent("1-3", true, 5000));
    EXPECT_NE(rig_->NodePath("1-3"), before) << "a new device number";
    t.reset();
    t = OpenWhenListed(name, error);
    ASSERT_NE(t, nullptr) << usb::ErrorName(error);
    RawHost host{*t};
    EXPECT_EQ(host.GetState(), usb::dfuIDLE);
    ASSERT_TRUE(host.Out(usb::DFU_DNLOAD, 0, {static_cast<uint8_t>(block.size()), 0}).Ok());
    EXPECT_TRUE(t->BulkOut(block).Ok());
}

// A phone is opened again at each stage, just after it left the bus and came back. libusb 1.0.26 loses
// a device that leaves while a context is being made, so the context of its first open serves the later
// opens; a phone open beside it has one of its own, and once both closed neither open makes another.
TEST_F(LibusbNodeTest, APhoneOpenedAgainAtEachStageIsServedByTheContextOfItsFirstOpen) {
    const std::string name = PlugPhone("1-3");
    const unsigned before = usb::detail::DeviceContextsMadeForTesting();
    usb::UsbError error{};
    for (int stage = 0; stage < 3; ++stage) {
        SCOPED_TRACE(stage);
        auto t = OpenWhenListed(name, error);
        ASSERT_NE(t, nullptr) << usb::ErrorName(error);
        EXPECT_EQ(RawHost{*t}.GetState(), usb::dfuIDLE);
        ASSERT_TRUE(rig_->Reenumerate("1-3", 30));
        EXPECT_EQ(RawHost{*t}.GetState(), -1) << "the old device is gone";
        t.reset();
        ASSERT_TRUE(rig_->WaitPresent("1-3", true, 5000));
    }
    EXPECT_EQ(usb::detail::DeviceContextsMadeForTesting() - before, 1u);

    auto first = OpenWhenListed(name, error);
    ASSERT_NE(first, nullptr) << usb::ErrorName(error);
    const std::string beside = PlugPhone("1-4");
    auto second = OpenWhenListed(beside, error);
    ASSERT_NE(second, nullptr) << usb::ErrorName(error);
    EXPECT_EQ(RawHost{*second}.GetState(), usb::dfuIDLE);
    EXPECT_EQ(usb::detail::DeviceContextsMadeForTesting() - before, 2u);
    first.reset();
    second.reset();
    second = OpenWhenListed(beside, error);
    first = OpenWhenListed(name, error);
    ASSERT_NE(first, nullptr) << usb::ErrorName(error);
    ASSERT_NE(second, nullptr) << usb::ErrorName(error);
    EXPECT_EQ(RawHost{*first}.GetState(), usb::dfuIDLE);
    EXPECT_EQ(RawHost{*second}.GetState(), usb::dfuIDLE);
    EXPECT_EQ(usb::detail::DeviceContextsMadeForTesting() - before, 2u);
}

// Each open phone's transfers are handled on their own: neither the bus's thread nor another phone's
// transfers ask the node of a phone nobody talks to for its done requests, so no phone waits on
// another's event handling.
TEST_F(LibusbNodeTest, AnIdlePhoneIsNotAskedForItsRequestsWhileAnotherIsServed) {
    const std::string served = PlugPhone("1-2");
    const std::string idle = PlugPhone("1-4");
    usb::UsbError error{};
    auto a = Bus().Open(served, error);
    ASSERT_NE(a, nullptr) << usb::ErrorName(error);
    auto b = Bus().Open(idle, error);
    ASSERT_NE(b, nullptr) << usb::ErrorName(error);
    const std::size_t before = rig_->ReapRequests("1-4");
    RawHost host{*a};
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(host.GetState(), usb::dfuIDLE);
    }
    EXPECT_EQ(rig_->ReapRequests("1-4"), before);
    EXPECT_GE(rig_->ReapRequests("1-2"), 20u) << "the served phone's requests were reaped";
    EXPECT_EQ(RawHost{*b}.GetState(), usb::dfuIDLE) << "the idle phone still answers";
}

TEST_F(LibusbNodeTest, AResetFindsAPhoneThatReenumeratesOnIt) {
    const std::string name = PlugPhone("1-3");
    usb::UsbError error{};
    auto t = Bus().Open(name, error);
    ASSERT_NE(t, nullptr);
    const std::string before = rig_->NodePath("1-3");
    rig_->SetReenumerateOnReset("1-3", 30);
    EXPECT_EQ(t->Reset(), usb::UsbError::None);
    EXPECT_NE(rig_->NodePath("1-3"), before);
    EXPECT_EQ(RawHost{*t}.GetState(), usb::dfuIDLE);
    rig_->SetReenumerateOnReset("1-3", std::nullopt);
    EXPECT_EQ(t->Reset(), usb::UsbError::None) << "a plain reset";
    EXPECT_EQ(RawHost{*t}.GetState(), usb::dfuIDLE);
}

std::promise<unsigned>* g_endWaits = nullptr;

// A bus ended on a thread of its own while a transport is open, as a program may end: `waiting` is the
// count of transports the end came to wait for (none when it did not wait within ten seconds).
class BackgroundEnd {
public:
    explicit BackgroundEnd(std::unique_ptr<usb::UsbBus> bus) {
        std::future<unsigned> waits = waits_.get_future();
        g_endWaits = &waits_;
        usb::detail::SetEndWaitHookForTesting([](unsigned open) { g_endWaits->set_value(open); });
        thread_ = std::thread([this, bus = std::move(bus)]() mutable {
            bus.reset();
            ended_ = true;
        });
        if (waits.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            waiting = waits.get();
        }
        usb::detail::SetEndWaitHookForTesting(nullptr);
    }
    ~BackgroundEnd() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    BackgroundEnd(const BackgroundEnd&) = delete;
    BackgroundEnd& operator=(const BackgroundEnd&) = delete;

    bool Ended() const { return ended_; }
    // Once the transports are closed.
    void Join() { thread_.join(); }

    std::optional<unsigned> waiting;

private:
    std::promise<unsigned> waits_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A transport lives within its bus: the bus's end waits for the last one to close, and serves it whole
// meanwhile, to a reset that looks for the phone on the bus again.
TEST_F(LibusbNodeTest, TheBusEndsOnceItsLastTransportIsClosed) {
    const std::string name = PlugPhone("1-3");
    usb::UsbError error{};
    auto t = Bus().Open(name, error);
    ASSERT_NE(t, nullptr);
    BackgroundEnd end(std::move(bus_));
    if (end.waiting) {
        EXPECT_EQ(*end.waiting, 1u) << "transports it waits for";
        rig_->SetReenumerateOnReset("1-3", 30);
        EXPECT_EQ(t->Reset(), usb::UsbError::None);
        EXPECT_EQ(RawHost{*t}.GetState(), usb::dfuIDLE);
        EXPECT_FALSE(end.Ended());
    }
    t.reset();
    end.Join();
    EXPECT_TRUE(end.waiting) << "the bus ended with a transport open";
    EXPECT_TRUE(end.Ended());
}

// The process's stderr into a file while it lives, readable at any time.
class StderrToFile {
public:
    explicit StderrToFile(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << file_;
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    std::string Text() const {
        std::fflush(stderr);
        return testsupport::ReadFile(file_);
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// A transport its owner never closes: after a few seconds on the platform clock the bus's end says once
// which device it waits for, and waits on until the transport is closed.
TEST_F(LibusbNodeTest, AnEndThatWaitsLongSaysOnceForWhichDevice) {
    const std::string name = PlugPhone("1-3");
    usb::UsbError error{};
    auto leaked = Bus().Open(name, error);
    ASSERT_NE(leaked, nullptr);
    testsupport::TempDir dir;
    StderrToFile stderrFile(dir / "stderr");
    const auto said = [&] {
        const std::string text = stderrFile.Text();
        std::size_t count = 0;
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
            ++count;
        }
        return count;
    };
    // Long enough for the end to look at the clock a few times.
    const auto letItLook = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    platform::ScopedTestClock clock;
    BackgroundEnd end(std::move(bus_));
    if (end.waiting) {
        clock->Advance(2000);
        letItLook();
        EXPECT_EQ(said(), 0u) << "said within two seconds";
        clock->Advance(3000);
        for (int i = 0; i < 1000 && said() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(said(), 1u) << "not said after five seconds:\n" << stderrFile.Text();
        EXPECT_THAT(stderrFile.Text(), testing::HasSubstr("korvane: "));
        clock->Advance(60000);
        letItLook();
        EXPECT_FALSE(end.Ended()) << "it ended with a transport open";
    }
    leaked.reset();
    end.Join();
    EXPECT_TRUE(end.waiting) << "the bus ended with a transport open";
    EXPECT_TRUE(end.Ended());
    EXPECT_EQ(said(), 1u) << stderrFile.Text();
}

TEST_F(LibusbNodeTest, ArrivalAndRemovalReachAListener) {
    Heard heard;
    auto subscription = Bus().Subscribe(heard.Listener());
    const std::string name = PlugPhone("1-6");
    ASSERT_TRUE(heard.WaitFor(1));
    ASSERT_TRUE(rig_->Unplug("1-6"));
    ASSERT_TRUE(heard.WaitFor(2));
    const auto events = heard.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, usb::UsbEvent::Kind::Arrival);
    EXPECT_EQ(events[0].device.interfaceName, name);
    EXPECT_EQ(events[1].kind, usb::UsbEvent::Kind::Removal);
    EXPECT_EQ(events[1].device.interfaceName, name);
}

// A phone present when the bus is made is listed, and never announced to a later subscriber.
TEST_F(LibusbNodeTest, APhonePresentAtTheStartIsNotReplayedAsAnArrival) {
    const std::string first = PlugPhone("1-2");
    Bus();
    Heard heard;
    auto subscription = Bus().Subscribe(heard.Listener());
    EXPECT_EQ(Bus().Devices().size(), 1u);
    const std::string second = PlugPhone("1-4");
    ASSERT_TRUE(heard.WaitFor(1));
    EXPECT_EQ(Bus().Devices().size(), 2u);
    const auto events = heard.Events();
    ASSERT_EQ(events.size(), 1u) << "first heard: " << events[0].device.interfaceName;
    EXPECT_EQ(events[0].device.interfaceName, second);
}

// The phone a test plugs from inside the bus's maker, between its start steps.
UsbNodeRig* g_startRig = nullptr;
std::shared_ptr<DfuDevice> g_startPhone;
std::string g_startLocation;
void PlugWhileTheBusStarts() {
    g_startRig->Plug(g_startPhone, g_startLocation);
}

// A phone that comes while the bus starts was there before anyone could subscribe: a listener
// subscribed at once finds it listed and openable, and is not told of it as an arrival by the bus's
// first scans. The bus's thread races the subscriber, so each round brings a new phone on a port of
// its own.
TEST_F(LibusbNodeTest, APhoneThatComesWhileTheBusStartsIsPresentAndNotAnArrival) {
    g_startRig = rig_.get();
    std::vector<std::shared_ptr<DfuDevice>> phones;
    for (uint8_t port = 1; port <= 7; ++port) {
        g_startLocation = "1-" + std::to_string(port);
        SCOPED_TRACE(g_startLocation);
        g_startPhone = std::make_shared<DfuDevice>(DfuDeviceConfig{}, std::make_shared<ScriptedHandler>());
        phones.push_back(g_startPhone);
        usb::detail::SetStartStepHookForTesting(PlugWhileTheBusStarts);
        auto bus = usb::CreateLibusbBus(kShort);
        usb::detail::SetStartStepHookForTesting(nullptr);
        Heard heard;
        auto subscription = bus->Subscribe(heard.Listener());
        ASSERT_TRUE(rig_->Present(g_startLocation));
        const std::string name =
            usb::MakeDeviceInfo(DfuDescriptors{}.vendorId, DfuDescriptors{}.productId, 1, {port})
                .interfaceName;
        const auto devices = bus->Devices();
        EXPECT_EQ(devices.size(), port);
        EXPECT_TRUE(bus->Find(name).has_value()) << name;
        usb::UsbError error{};
        EXPECT_NE(bus->Open(name, error), nullptr) << usb::ErrorName(error);
        // Every scan before Devices() returned has delivered its events.
        const auto events = heard.Events();
        EXPECT_TRUE(events.empty()) << "first heard: " << events[0].device.interfaceName;
    }
    g_startPhone.reset();
}

// A rig served for a day: hundreds of plugs through one rig, with a bus listening all along. The device
// numbers go as a kernel's do (the lowest free one after the last given, wrapping within 2-127 below
// the root hub's 1), so the bus keeps seeing phones and a phone that holds its number keeps it.
TEST_F(LibusbNodeTest, AStormOfPlugsKeepsNumbersWithinTheBusAndEightPhonesThenPass) {
    Heard heard;
    auto subscription = Bus().Subscribe(heard.Listener());
    const std::string cycled = "1-1";
    std::vector<unsigned> expected;
    for (unsigned n = 2; n <= 39; ++n) {
        expected.push_back(n);
    }
    const std::size_t heldAfter = expected.size(); // then a phone comes and keeps 40
    for (int round = 0; round < 2; ++round) {
        for (unsigned n = 41; n <= 127; ++n) {
            expected.push_back(n);
        }
        for (unsigned n = 2; n <= 39; ++n) {
            expected.push_back(n);
        }
    }
    expected.push_back(41);
    // The bus hears each arrival and removal before the next plug, as a program that sees every phone.
    std::size_t events = 0;
    std::shared_ptr<DfuDevice> keeper;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i == heldAfter) {
            keeper = std::make_shared<DfuDevice>(DfuDeviceConfig{}, std::make_shared<ScriptedHandler>());
            ASSERT_EQ(rig_->Plug(keeper, "1-2"), "1-2");
            ASSERT_EQ(rig_->NodePath("1-2"), "/dev/bus/usb/001/040");
            ASSERT_TRUE(heard.WaitFor(++events));
        }
        auto phone = std::make_shared<DfuDevice>(DfuDeviceConfig{}, std::make_shared<ScriptedHandler>());
        ASSERT_EQ(rig_->Plug(phone, cycled), cycled) << "plug " << i;
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", expected[i]);
        ASSERT_EQ(rig_->NodePath(cycled), node) << "plug " << i;
        ASSERT_TRUE(heard.WaitFor(++events)) << "plug " << i << " was not heard";
        ASSERT_TRUE(rig_->Unplug(cycled));
        ASSERT_TRUE(heard.WaitFor(++events)) << "unplug " << i << " was not heard";
    }
    ASSERT_TRUE(rig_->Unplug("1-2"));
    ASSERT_TRUE(heard.WaitFor(++events));
    const auto storm = heard.Events();
    ASSERT_EQ(storm.size(), events);
    EXPECT_EQ(std::count_if(storm.begin(), storm.end(),
                            [](const usb::UsbEvent& e) { return e.kind == usb::UsbEvent::Kind::Arrival; }),
              static_cast<std::ptrdiff_t>(events / 2));
    EXPECT_TRUE(Bus().Devices().empty());

    struct Phone {
        std::shared_ptr<ScriptedHandler> handler;
        std::string name;
    };
    std::vector<Phone> phones;
    for (uint8_t port = 1; port <= 8; ++port) {
        phones.push_back({std::make_shared<ScriptedHandler>(), {}});
        const std::string location = "1-" + std::to_string(port);
        ASSERT_EQ(rig_->Plug(std::make_shared<DfuDevice>(DfuDeviceConfig{}, phones.back().handler), location),
                  location);
        phones.back().name =
            usb::MakeDeviceInfo(DfuDescriptors{}.vendorId, DfuDescriptors{}.productId, 1, {port})
                .interfaceName;
        // Its number names it in sysfs, as udev finds a device by its number (on bus 1, minor =
        // number - 1), though an earlier device had that number.
        const std::string node = rig_->NodePath(location);
        const std::string byNumber =
            "/sys/dev/char/189:" + std::to_string(std::stoi(node.substr(node.size() - 3)) - 1);
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(byNumber, ec).filename(), location) << byNumber;
    }
    ASSERT_TRUE(heard.WaitFor(events + 8));
    EXPECT_EQ(Bus().Devices().size(), 8u);
    for (std::size_t i = 0; i < phones.size(); ++i) {
        SCOPED_TRACE(phones[i].name);
        usb::UsbError error{};
        auto t = Bus().Open(phones[i].name, error);
        ASSERT_NE(t, nullptr) << usb::ErrorName(error);
        const std::vector<uint8_t> data = Pattern(2 * 4096 + 77, static_cast<uint8_t>(i));
        Download(*t, data, 4096, false);
        std::lock_guard lock(phones[i].handler->mutex);
        ASSERT_EQ(phones[i].handler->downloads.size(), 1u);
        EXPECT_TRUE(phones[i].handler->downloads[0] == data) << "the phone holds other bytes";
    }
}

// An unplug that comes while the rig adds a due re-enumeration: the device does not come on the bus,
// and the next phone on that port comes as any.
TEST_F(LibusbNodeTest, AnUnplugWhileADueArrivalIsAddedKeepsThePortFree) {
    PlugPhone("1-3");
    std::atomic<bool> armed{true};
    std::promise<std::future<bool>> unplug;
    rig_->SetStepHookForTesting([&](UsbNodeRig::Step step, const std::string& location) {
        if (step == UsbNodeRig::Step::Arriving && location == "1-3" && armed.exchange(false)) {
            auto unplugged = std::async(std::launch::async, [&] { return rig_->Unplug("1-3"); });
            // The arrival goes on once the port is gone.
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 rig_->Device("1-3") && std::chrono::steady_clock::now() < until;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            unplug.set_value(std::move(unplugged));
        }
    });
    ASSERT_TRUE(rig_->Reenumerate("1-3", 0));
    auto arrived = unplug.get_future();
    const bool reached = arrived.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    rig_->SetStepHookForTesting(nullptr);
    ASSERT_TRUE(reached) << "the re-enumeration never arrived";
    EXPECT_TRUE(arrived.get().get());
    EXPECT_FALSE(rig_->Present("1-3"));
    EXPECT_TRUE(Bus().Devices().empty()) << "the device is on the bus after the unplug returned";

    const std::string name = PlugPhone("1-3");
    ASSERT_TRUE(rig_->Present("1-3"));
    const auto devices = Bus().Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].interfaceName, name);
    usb::UsbError error{};
    auto t = Bus().Open(name, error);
    ASSERT_NE(t, nullptr) << usb::ErrorName(error);
    EXPECT_EQ(RawHost{*t}.GetState(), usb::dfuIDLE);
}

// The cable goes just after the device left a bulk read unanswered (it had nothing to send): the read
// ends as the pulled cable it met, not as a time-out.
TEST_F(LibusbNodeTest, ABulkReadTheCableCutsAfterTheDeviceLeftItUnansweredEndsWithNoDevice) {
    DfuDescriptors bulk;
    bulk.bulk = true;
    const std::string name = PlugPhone("1-5", bulk);
    usb::UsbError error{};
    auto t = Bus().Open(name, error);
    ASSERT_NE(t, nullptr) << usb::ErrorName(error);
    std::atomic<bool> armed{true};
    rig_->SetStepHookForTesting([&](UsbNodeRig::Step step, const std::string& location) {
        if (step == UsbNodeRig::Step::Answered && location == "1-5" && armed.exchange(false)) {
            std::async(std::launch::async, [&] { EXPECT_TRUE(rig_->Unplug("1-5")); }).wait();
        }
    });
    std::vector<uint8_t> data(64);
    const usb::TransferResult r = t->BulkIn(data);
    rig_->SetStepHookForTesting(nullptr);
    EXPECT_FALSE(armed) << "no request reached the device";
    EXPECT_EQ(r.error, usb::UsbError::NoDevice) << usb::ErrorName(r.error);
}

// Once Unplug (or Reenumerate) returns, the testbed has lost the device: a bus made at once does not
// list it, even while the rig's own thread has not come to it.
TEST_F(LibusbNodeTest, APhoneThatLeftIsUnlistedOnceTheCallReturns) {
    struct Case {
        const char* what;
        bool unplug;
    };
    for (const Case c : {Case{"unplugged", true}, Case{"re-enumerating", false}}) {
        SCOPED_TRACE(c.what);
        const std::string name = PlugPhone("1-4");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        rig_->SetStepHookForTesting([released](UsbNodeRig::Step step, const std::string&) {
            if (step == UsbNodeRig::Step::Removing) {
                released.wait();
            }
        });
        const bool left = c.unplug ? rig_->Unplug("1-4") : rig_->Reenumerate("1-4", 60000);
        const bool listed = usb::CreateLibusbBus(kShort)->Find(name).has_value();
        release.set_value();
        rig_->SetStepHookForTesting(nullptr);
        ASSERT_TRUE(left);
        EXPECT_FALSE(listed);
        rig_->Unplug("1-4");
    }
}

// Checks that run as another user start threads (the bus's): their children come from a helper that
// the program forks while it has one thread.
[[maybe_unused]] const bool kNobodyHelper = testsupport::StartNobodyHelper();

// Whether the phone `name` is listed and its open denied, as the user of now.
std::string ListedAndDenied(const std::string& name) {
    auto bus = usb::CreateLibusbBus(kShort);
    if (!bus->Find(name)) {
        return "not listed";
    }
    usb::UsbError error{};
    auto t = bus->Open(name, error);
    return t ? "opened" : error == usb::UsbError::Access ? "listed and denied" : "another error";
}

// The node of a station whose udev rule did not reach it: root may write anything, so the host drops
// to another user first, as a station's operator is.
TEST_F(LibusbNodeTest, ANodeThisUserMayNotWriteIsListedAndItsOpenDenied) {
    const std::string name = PlugPhone("1-3");
    const std::filesystem::path testbed = rig_->ShareWithOtherUsers();
    ASSERT_TRUE(rig_->SetNodeMode("1-3", 0444));
    const testsupport::AnotherUserRun run = testsupport::AsAnotherUser(ListedAndDenied, name, {testbed});
    KORVANE_SKIP_UNLESS_RAN(run);
    EXPECT_EQ(*run.text, "listed and denied");
}

} // namespace
