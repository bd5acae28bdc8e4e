#include "TestSupport.h"
#include "phonesim/usbnode/UsbNodeRig.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using phonesim::DfuDescriptors;
using phonesim::DfuDevice;
using phonesim::DfuDeviceConfig;
using phonesim::UsbNodeRig;
using testing::HasSubstr;

namespace {

// dfu-util runs as a child of the test: it reaches the rig's phones through the testbed it inherits.
class DfuUtilTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (testsupport::RunCommand("dfu-util --version").status != 0) {
            GTEST_SKIP() << "dfu-util is not installed (scripts/install-deps)";
        }
        rig_ = std::make_unique<UsbNodeRig>();
    }

    testsupport::TempDir dir_;
    std::unique_ptr<UsbNodeRig> rig_;
};

TEST_F(DfuUtilTest, ListsThePhoneDownloadsAFileItThenHoldsExactlyAndReadsItsAnswer) {
    DfuDeviceConfig config;
    config.descriptors.serialNumber = "SIM0042";
    auto handler = std::make_shared<testsupport::ScriptedHandler>();
    auto device = std::make_shared<DfuDevice>(config, handler);
    ASSERT_EQ(rig_->Plug(device, "1-4"), "1-4");

    const testsupport::CommandRun list = testsupport::RunCommand("dfu-util -l");
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_THAT(list.output, HasSubstr("Found DFU: [4b56:0001]"));
    EXPECT_THAT(list.output, HasSubstr("path=\"1-4\""));
    EXPECT_THAT(list.output, HasSubstr("name=\"DFU\""));
    EXPECT_THAT(list.output, HasSubstr("serial=\"SIM0042\""));

    // Not a whole number of blocks, so that the last block is a short one.
    std::vector<uint8_t> image(5 * 4096 + 1000);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    }
    const std::string file = (dir_ / "image.bin").string();
    testsupport::WriteFile(file, std::string(image.begin(), image.end()));
    const testsupport::CommandRun download =
        testsupport::RunCommand("dfu-util -d 4b56:0001 -a 0 -D '" + file + "'");
    EXPECT_EQ(download.status, 0) << download.output;
    {
        std::lock_guard lock(handler->mutex);
        ASSERT_EQ(handler->downloads.size(), 1u) << download.output;
        EXPECT_TRUE(handler->downloads[0] == image)
            << "the phone holds " << handler->downloads[0].size() << " bytes";
        // dfu-util reads until an answer is shorter than its transfer size.
        handler->uploads.push_back(std::vector<uint8_t>(4096, 0xA1));
        handler->uploads.push_back(std::vector<uint8_t>(100, 0xB2));
    }

    // Another run claims the phone that the last one left without releasing it, as a closed node
    // releases it on a kernel.
    const std::string readBack = (dir_ / "read.bin").string();
    const testsupport::CommandRun upload =
        testsupport::RunCommand("dfu-util -d 4b56:0001 -a 0 -U '" + readBack + "'");
    EXPECT_EQ(upload.status, 0) << upload.output;
    std::string expected(4096, '\xA1');
    expected.append(100, '\xB2');
    EXPECT_TRUE(testsupport::ReadFile(readBack) == expected) << upload.output;
}

} // namespace
