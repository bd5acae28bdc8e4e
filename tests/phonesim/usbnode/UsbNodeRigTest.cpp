#include "phonesim/usbnode/UsbNodeRig.h"
#include "phonesim/core/PhoneHandler.h"
#include "platform/usb/UsbProtocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using phonesim::DfuDescriptors;
using phonesim::DfuDevice;
using phonesim::DfuDeviceConfig;
using phonesim::UsbNodeRig;
using testing::HasSubstr;
namespace usb = platform::usb;

namespace {

// The rig plugs the phones of a simulator text where their sections say, as the simulated bus does,
// and refuses what it cannot place.
TEST(UsbNodeRig, PlugsThePhonesOfASimulatorText) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UsbNodeRig rig;
    std::vector<std::string> errors;
    const auto phones = rig.PlugText("[a]\nLocation=1-2\nHandler=none\n"
                                     "[b]\nLocation=1-2\nHandler=none\n"
                                     "[c]\nLocation=1-2.3\nHandler=none\n"
                                     "[d]\nHandler=none\nMode=bulk\n",
                                     errors);
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].location, "1-2");
    EXPECT_EQ(phones[1].location, "1-1") << "the lowest free port";
    EXPECT_TRUE(phones[1].device->Descriptors().bulk);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("[b]"));
    EXPECT_THAT(errors[1], HasSubstr("[c]"));
    EXPECT_TRUE(rig.Present("1-2"));
    EXPECT_EQ(rig.NodePath("1-2"), "/dev/bus/usb/001/002");
    EXPECT_EQ(rig.NodePath("1-1"), "/dev/bus/usb/001/003");
    ASSERT_TRUE(rig.Unplug("1-2"));
    EXPECT_FALSE(rig.Present("1-2"));
    EXPECT_EQ(rig.NodePath("1-2"), "");
}

TEST(UsbNodeRig, PlugsTheSimulatedPhoneOfASection) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    phonesim::RegisterPhoneHandler();
    UsbNodeRig rig;
    std::vector<std::string> errors;
    const auto phones = rig.PlugText("[phone]\nLocation=2-1\n", errors);
    ASSERT_EQ(phones.size(), 1u) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(phones[0].location, "2-1");
    EXPECT_NE(dynamic_cast<phonesim::PhoneHandler*>(phones[0].handler.get()), nullptr);
    EXPECT_EQ(rig.NodePath("2-1"), "/dev/bus/usb/002/002") << "a root hub of its own bus";
}

// A device that leaves the bus ends its attachment there: a request that was on its way to it when the
// cable went is refused.
TEST(UsbNodeRig, ADeviceThatLeftRefusesTheRequestsOfItsLastArrival) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UsbNodeRig rig;
    struct Case {
        const char* what;
        bool unplug;
    };
    for (const Case c : {Case{"unplugged", true}, Case{"re-enumerating", false}}) {
        SCOPED_TRACE(c.what);
        auto device = std::make_shared<DfuDevice>();
        ASSERT_EQ(rig.Plug(device, "1-1"), "1-1");
        const uint64_t attachment = device->Attachment();
        ASSERT_TRUE(c.unplug ? rig.Unplug("1-1") : rig.Reenumerate("1-1", 60000));
        EXPECT_FALSE(device->Attached());
        uint8_t state = 0;
        EXPECT_EQ(
            device->Control(attachment, usb::kRequestClassInterfaceIn, usb::DFU_GETSTATE, 0, 0, {&state, 1})
                .transfer.error,
            usb::UsbError::NoDevice);
        rig.Unplug("1-1");
    }
}

// A bus has 127 device numbers, the root hub's among them: a phone beyond them does not come on the bus,
// and one comes again once a number is free.
TEST(UsbNodeRig, APhoneBeyondTheBusNumbersIsRefusedUntilANumberIsFree) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UsbNodeRig rig;
    for (unsigned port = 1; port <= 126; ++port) {
        const std::string location = "1-" + std::to_string(port);
        ASSERT_EQ(rig.Plug(std::make_shared<DfuDevice>(), location), location);
    }
    EXPECT_EQ(rig.NodePath("1-126"), "/dev/bus/usb/001/127");
    EXPECT_EQ(rig.Plug(std::make_shared<DfuDevice>(), "1-127"), "");
    EXPECT_FALSE(rig.Present("1-127"));
    ASSERT_TRUE(rig.Unplug("1-40"));
    EXPECT_EQ(rig.Plug(std::make_shared<DfuDevice>(), "1-127"), "1-127");
    EXPECT_EQ(rig.NodePath("1-127"), "/dev/bus/usb/001/041");
}

// URBs a host gets wrong are answered as usbfs answers them, and the device never sees them.
TEST(UsbNodeRig, AMalformedRequestIsAnsweredWithUsbfsErrors) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UsbNodeRig rig;
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    auto device = std::make_shared<DfuDevice>(config);
    ASSERT_EQ(rig.Plug(device, "1-2"), "1-2");
    const int fd = ::open(rig.NodePath("1-2").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    // GETSTATE, an IN request of one byte: setup packet and data stage.
    uint8_t getState[9] = {0xA1, usb::DFU_GETSTATE, 0, 0, 0, 0, 1, 0, 0xEE};
    uint8_t shortStage[8 + 16] = {0xA1, usb::DFU_UPLOAD, 0, 0, 0, 0, 64, 0}; // asks 64 bytes
    struct Case {
        const char* what;
        unsigned char type;
        unsigned char endpoint;
        void* buffer;
        int length;
        int error; // 0: taken
    } cases[] = {
        {"control without a buffer", USBDEVFS_URB_TYPE_CONTROL, 0, nullptr, 8, EFAULT},
        {"control without a setup packet", USBDEVFS_URB_TYPE_CONTROL, 0, nullptr, 0, EINVAL},
        {"control shorter than a setup packet", USBDEVFS_URB_TYPE_CONTROL, 0, getState, 4, EINVAL},
        {"control shorter than its data stage", USBDEVFS_URB_TYPE_CONTROL, 0, shortStage, sizeof shortStage,
         EINVAL},
        {"bulk OUT without a buffer", USBDEVFS_URB_TYPE_BULK, 0x01, nullptr, 64, EFAULT},
        {"bulk IN without a buffer", USBDEVFS_URB_TYPE_BULK, 0x81, nullptr, 64, EFAULT},
        {"control GETSTATE", USBDEVFS_URB_TYPE_CONTROL, 0, getState, sizeof getState, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device->ClearRequests();
        // Its struct ends in a zero-length array, which a variable of its type may not have.
        alignas(usbdevfs_urb) unsigned char storage[sizeof(usbdevfs_urb)] = {};
        auto& urb = *reinterpret_cast<usbdevfs_urb*>(storage);
        urb.type = c.type;
        urb.endpoint = c.endpoint;
        urb.buffer = c.buffer;
        urb.buffer_length = c.length;
        errno = 0;
        const int r = ::ioctl(fd, USBDEVFS_SUBMITURB, &urb);
        if (c.error != 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_TRUE(device->Requests().empty()) << "the device saw it";
            continue;
        }
        ASSERT_EQ(r, 0) << std::strerror(errno);
        void* reaped = nullptr;
        ASSERT_EQ(::ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0) << std::strerror(errno);
        EXPECT_EQ(reaped, &urb);
        EXPECT_EQ(urb.status, 0);
    }
    EXPECT_EQ(getState[8], usb::dfuIDLE) << "the last request's answer";
    ::close(fd);
}

// A host that still holds the node of a device that left gets ENODEV from it, also once the device
// number came back with another device, whose own host it does not disturb.
TEST(UsbNodeRig, AHostOfAnEarlierDeviceIsToldItIsGoneWhenItsNumberComesBack) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UsbNodeRig rig;
    ASSERT_EQ(rig.Plug(std::make_shared<DfuDevice>(), "1-1"), "1-1");
    const std::string path = rig.NodePath("1-1");
    const int earlier = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(earlier, 0);
    uint32_t interface = 0;
    ASSERT_EQ(::ioctl(earlier, USBDEVFS_CLAIMINTERFACE, &interface), 0) << std::strerror(errno);
    ASSERT_TRUE(rig.Unplug("1-1"));
    for (int arrivals = 0; rig.NodePath("1-1") != path; ++arrivals) {
        rig.Unplug("1-1");
        ASSERT_LT(arrivals, 127) << "the number never came back";
        ASSERT_EQ(rig.Plug(std::make_shared<DfuDevice>(), "1-1"), "1-1");
    }
    const int now = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(now, 0);
    struct Case {
        const char* what;
        int fd;
        int error;
    } cases[] = {{"the earlier device's host", earlier, ENODEV}, {"the new device's host", now, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        const int r = ::ioctl(c.fd, USBDEVFS_CLAIMINTERFACE, &interface);
        EXPECT_EQ(r, c.error == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.error);
    }
    ::close(now);
    ::close(earlier);
}

} // namespace
