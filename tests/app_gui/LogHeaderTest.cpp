// The settings header of the main log, line for line, from a computer that answers what the test says.

#include "core/LogHeader.h"
#include "FakeSystemInfo.h"
#include "app_target/source/TargetConfig.h"

#include <gtest/gtest.h>

namespace {

// A 64-bit computer and three devices; only the command mask and the erase or upload option differ
// from call to call. The loader and BBM fields keep their defaults, which the header shows as
// kAdvancedInternal.
LogHeaderValues Values(int mask, int option) {
    LogHeaderValues v;
    v.os64 = 1;
    v.deviceCount = "3";
    v.uartDllVersion = "UART_KVR_1.0.0";
    v.usbDllVersion = "USB_QVRM_2.5.2";
    v.activeDllVersion = "USB_QVRM_2.5.2";
    v.flashDbDllVersion = "1.0.2";
    v.appFile = "/tables/main.ptt";
    v.targetName = "Velbo-1";
    v.locationName = "NAND Interface";
    // One blank, not an empty text: it is the last of the five blanks after "Specific location:"
    // in Head().
    v.specificLocation = " ";
    v.baseAddress = 0x1F000;
    v.cmdMask = mask;
    v.eraseUploadOption = option;
    return v;
}

// The 19 lines (indexes 0 to 18) that come before the selected commands. The system drive and the
// processor identifier stay as %names%, because the fixture defines only OS and
// NUMBER_OF_PROCESSORS.
std::vector<std::string> Head(const std::string& os, const std::string& words) {
    return {"***** SYSTEM INFORMATION ***** \n",
            "Computer name:        bench-pc\n",
            "User name:            operator\n",
            "Operating System:     " + os + "\n",
            "OS Version:           6.1 (Not identified - " + words + ")\n",
            "System Drive:         %SystemDrive%\n",
            "Processor identifier: %PROCESSOR_IDENTIFIER%\n",
            "Number of Processors: 8\n",
            "***** OSTREL SETTINGS ***** \n",
            "Ostrel version:        7.5.3 Tolvo v0.4 Lite\n",
            "Com. Uart Dll version:      UART_KVR_1.0.0\n",
            "Com. Usb Dll version:       USB_QVRM_2.5.2\n",
            "Active Com. Dll version:    USB_QVRM_2.5.2\n",
            "FlashDatabase Dll version:  1.0.2\n",
            "Number of devices:    3\n",
            "Baseband Proc:        Velbo-1\n",
            "Location:             NAND Interface\n",
            "Specific location:     \n",
            "Address:              0x1F000\n"};
}

// Takes the first list by value, so calls can be nested and the shared constants stay unchanged.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LogHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        system.environment["OS"] = "Debian GNU/Linux 12";
        system.environment["NUMBER_OF_PROCESSORS"] = "8";
    }
    // GoogleTest makes a new fixture for each test, so a test may clear or break this system
    // without touching the others.
    FakeSystemInfo system;
};

// The closing block for an internal loader. It has no "Loader filename" line, which an external
// loader adds.
const std::vector<std::string> kAdvancedInternal = {
    "***** ADVANCED SETTINGS ***** \n", "Loader binary file:   Internal\n", "Format BBM:           NO\n",
    "************************** \n"};

} // namespace

TEST_F(LogHeaderTest, EraseWriteVerifyAndOtpWithTheEraseOption) {
    const std::vector<std::string> expected =
        Join(Join(Head("Debian GNU/Linux 12", "64-bits"),
                  {"Selected Commands:    OTP ERASE WRITE VERIFY \n", "Erase Option:         BINARY SIZE\n",
                   "Application file:     /tables/main.ptt\n"}),
             kAdvancedInternal);
    // 0x63 has four bits set (0, 1, 5 and 6), and four command words are expected. Option 2 reads
    // BINARY SIZE.
    EXPECT_EQ(BuildLogHeader(Values(0x63, 2), system), expected);
}

TEST_F(LogHeaderTest, UploadWithTheCustomOptionAndAnExternalLoader) {
    LogHeaderValues v = Values(0x08, 3);
    // Brings in the "Loader filename" line between the loader's kind and the BBM line. With the
    // upload command the option line is labelled "Upload Option", not "Erase Option".
    v.extLoader = 1;
    v.loaderFile = "/loaders/main.bin";
    v.formatBbm = 1;
    v.os64 = 0;
    const std::vector<std::string> expected =
        Join(Head("Debian GNU/Linux 12", "32-bits"),
             {"Selected Commands:    UPLOAD \n", "Upload Option:        CUSTOM\n",
              "Application file:     /tables/main.ptt\n", "***** ADVANCED SETTINGS ***** \n",
              "Loader binary file:   External\n", "Loader filename:      /loaders/main.bin\n",
              "Format BBM:           YES\n", "************************** \n"});
    EXPECT_EQ(BuildLogHeader(v, system), expected);
}

TEST_F(LogHeaderTest, NoCommandNoOptionLine) {
    const std::vector<std::string> lines = BuildLogHeader(Values(0x300, 0), system); // ReadOtp, skip: no word
    // 19 lines of the head, the commands, the application file and 4 advanced lines make 25; an
    // option line would make it 26. The check stops the test before the indexes below are used.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[19], "Selected Commands:    \n");
    EXPECT_EQ(lines[20], "Application file:     /tables/main.ptt\n");
}

TEST_F(LogHeaderTest, FailedQuestionsDropTheirLines) {
    // With both names unanswered and every expansion failing, the system section shrinks from 8
    // lines to 2: its title and the OS version, which needs none of these answers.
    system.computer.reset();
    system.user.reset();
    system.expandFails = true;
    const std::vector<std::string> lines = BuildLogHeader(Values(0, 0), system);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "***** SYSTEM INFORMATION ***** \n");
    EXPECT_EQ(lines[1], "OS Version:           6.1 (Not identified - 64-bits)\n");
    EXPECT_EQ(lines[2], "***** OSTREL SETTINGS ***** \n");
}

TEST_F(LogHeaderTest, UndefinedVariablesShowTheirNamesAndAbsentAddressesAllOnes) {
    // An undefined variable is not a failed expansion: the line stays and shows the %name% itself,
    // where expandFails drops the line.
    system.environment.clear();
    LogHeaderValues v = Values(0, 0);
    // The same value SetTarget() leaves when the current memory index has no device.
    v.baseAddress = 0xFFFFFFFFu;
    v.os64 = 5; // neither 0 nor 1: no word size
    const std::vector<std::string> lines = BuildLogHeader(v, system);
    EXPECT_EQ(lines[3], "Operating System:     %OS%\n");
    EXPECT_EQ(lines[4], "OS Version:           6.1 (Not identified - )\n");
    EXPECT_EQ(lines[7], "Number of Processors: %NUMBER_OF_PROCESSORS%\n");
    EXPECT_EQ(lines[18], "Address:              0xFFFFFFFF\n");
}

TEST(LogHeaderValues, TakeTheCurrentTargetsLocation) {
    CTargetConfig target;
    target.SetDefault(14);
    target.SetCurMemory(MEMORY_DEVICE_NAND);
    LogHeaderValues v;
    v.SetTarget(target);
    EXPECT_EQ(v.targetName, "Velbo-1");
    EXPECT_EQ(v.locationName, target.GetMemoryDevice(MEMORY_DEVICE_NAND)->GetLocationName());
    EXPECT_EQ(v.baseAddress, target.GetMemoryDevice(MEMORY_DEVICE_NAND)->GetBaseAddress());
    // The same values are filled a second time, so the name and address of the NAND device must be
    // overwritten and not left standing.
    target.SetCurMemory(42); // a hand-edited file's index
    v.SetTarget(target);
    EXPECT_EQ(v.locationName, "");
    EXPECT_EQ(v.baseAddress, 0xFFFFFFFFu);
}
