/*
 * Checks the path from an ini text to phones on a simulated bus. ParseSimIni splits the text into
 * sections that remember their line numbers, ReadDfuConfig turns one section into a device config
 * and a location, and LoadSimText joins both with a handler factory and plugs the result. Syntax
 * errors stop a whole load, while a bad section costs only its own phone. The last test goes
 * through the backend registry and environment variables, as a program choosing its bus would.
 */
#include "phonesim/usb/SimConfig.h"

#include "phonesim/usb/SimBus.h"
#include "platform/usb/UsbBus.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace usb = platform::usb;
using phonesim::DfuFault;
using phonesim::DfuRequestKind;
using testing::HasSubstr;

namespace {

// A text that must be refused and a part of the message it must give. Matching a part lets a case
// leave out wording that another case already covers.
struct IniErrorCase {
    const char* text;
    const char* error;
};

class IniErrors : public testing::TestWithParam<IniErrorCase> {};

TEST_P(IniErrors, NameTheLine) {
    std::vector<phonesim::SimSection> sections;
    std::string error;
    EXPECT_FALSE(phonesim::ParseSimIni(GetParam().text, sections, error));
    EXPECT_THAT(error, HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniErrors,
    testing::Values(IniErrorCase{"Port=1\n", "line 1: key before the first [section]"},
                    IniErrorCase{"[a]\nno value here\n", "line 2: expected \"key=value\""},
                    IniErrorCase{"[a]\r\n=1\r\n", "line 2: expected"},
                    IniErrorCase{"[a\n", "line 1: a section header is \"[name]\""},
                    IniErrorCase{"[]\n", "line 1: a section header"},
                    IniErrorCase{"[a]\n[A]\n", "line 2: section [A] given twice (first on line 1)"},
                    IniErrorCase{"[a]\nMode=bulk\n; note\nmode=control\n",
                                 "line 4: key \"mode\" given twice in [a] (first on line 2)"}));

TEST(SimIni, ReadsSectionsKeysAndComments) {
    std::vector<phonesim::SimSection> sections;
    std::string error;
    ASSERT_TRUE(phonesim::ParseSimIni("\xEF\xBB\xBF; phones\r\n\r\n[one]\r\n  Mode = bulk  \r\n# x\r\n"
                                      "TargetId=14\r\n[two]\nPath=keys/root.pem\n",
                                      sections, error))
        << error;
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].name, "one");
    EXPECT_EQ(sections[0].line, 3);
    // Spaces around the key and the value are dropped, and the lookup ignores case.
    EXPECT_EQ(sections[0].Get("MODE"), "bulk");
    EXPECT_EQ(sections[0].Find("targetid")->line, 6);
    EXPECT_EQ(sections[1].Get("path"), "keys/root.pem");
    // A lookup stays within its section: the Mode of [one] is not inherited.
    EXPECT_EQ(sections[1].Get("Mode"), std::nullopt);
    // A key is given once per section: the next section may give it again.
    ASSERT_TRUE(phonesim::ParseSimIni("[a]\nMode=bulk\n[b]\nmode=control\n", sections, error)) << error;
    // Index 1 is now [b], which shows that a second parse replaces the old sections instead of
    // adding to them.
    EXPECT_EQ(sections[1].Get("Mode"), "control");
}

// A file another tool converted: CR LF, LF and a CR alone each end one line, and lines count so.
TEST(SimIni, EachLineEndEndsOneLine) {
    for (const char* end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(end));
        const std::string e = end;
        std::vector<phonesim::SimSection> sections;
        std::string error;
        ASSERT_TRUE(phonesim::ParseSimIni("[one]" + e + "Mode=bulk" + e + e + "TargetId=14" + e + "[two]" +
                                              e + "Path=keys/root.pem" + e,
                                          sections, error))
            << error;
        ASSERT_EQ(sections.size(), 2u);
        EXPECT_EQ(sections[0].Get("Mode"), "bulk");
        EXPECT_EQ(sections[0].Find("TargetId")->line, 4);
        EXPECT_EQ(sections[0].Get("TargetId"), "14");
        EXPECT_EQ(sections[1].line, 5);
        EXPECT_EQ(sections[1].Get("Path"), "keys/root.pem");
        EXPECT_FALSE(phonesim::ParseSimIni("[a]" + e + "x" + e, sections, error));
        EXPECT_THAT(error, HasSubstr("line 2: expected"));
    }
}

TEST(SimConfig, ReadsEveryDeviceKey) {
    std::vector<phonesim::SimSection> sections;
    std::string error;
    // Numbers are given in both hex and decimal, and Mode in mixed case. TargetId is not a device
    // key, yet the section is accepted: such keys are left for the phone's handler.
    ASSERT_TRUE(
        phonesim::ParseSimIni("[p]\nLocation=2-3.1\nVendorId=0x1234\nProductId=77\nDeviceVersion=0x0201\n"
                              "UsbVersion=0x0110\nManufacturer=Maker\nProduct=Phone\nSerialNumber=42\n"
                              "Interface=BOOT\nMode=Bulk\nTransferSize=1024\nManifestationTolerant=0\n"
                              "DetachTimeout=300\nDfuVersion=0x0100\nInterfaceNumber=2\nState=0\nStatus=0\n"
                              "ReenumerateDelay=120\nRecord=0\nAccessDenied=1\nFault=fail GETSTATUS times=2\n"
                              "Fault2=bulkcount UPLOAD 40000 at=3\nTargetId=14\n",
                              sections, error));
    phonesim::DfuDeviceConfig config;
    std::string location;
    ASSERT_TRUE(phonesim::ReadDfuConfig(sections[0], config, location, error)) << error;
    EXPECT_EQ(location, "2-3.1");
    const phonesim::DfuDescriptors& d = config.descriptors;
    EXPECT_EQ(d.vendorId, 0x1234);
    EXPECT_EQ(d.productId, 77);
    EXPECT_EQ(d.deviceVersion, 0x0201);
    EXPECT_EQ(d.usbVersion, 0x0110);
    EXPECT_EQ(d.manufacturer, "Maker");
    EXPECT_EQ(d.product, "Phone");
    EXPECT_EQ(d.serialNumber, "42");
    EXPECT_EQ(d.interfaceString, "BOOT");
    EXPECT_TRUE(d.bulk);
    EXPECT_EQ(d.transferSize, 1024);
    EXPECT_FALSE(d.manifestationTolerant);
    EXPECT_EQ(d.detachTimeout, 300);
    EXPECT_EQ(d.dfuVersion, 0x0100);
    EXPECT_EQ(d.interfaceNumber, 2);
    EXPECT_EQ(config.startState, 0);
    EXPECT_EQ(config.reenumerateDelayMs, 120u);
    EXPECT_FALSE(config.record);
    EXPECT_TRUE(config.accessDenied);
    // The fields are action, request, byte count, first occurrence and number of times. Without a
    // count, "at" or "times" they default to 0, 1 and 1, so "fail GETSTATUS times=2" becomes 0, 1,
    // 2 and "bulkcount UPLOAD 40000 at=3" becomes 40000, 3, 1.
    EXPECT_EQ(config.faults,
              (std::vector<DfuFault>{{DfuFault::Action::Fail, DfuRequestKind::GetStatus, 0, 1, 2},
                                     {DfuFault::Action::BulkCount, DfuRequestKind::Upload, 40000, 3, 1}}));
}

// One "key=value" line that must be refused, and a part of the reason given.
struct KeyErrorCase {
    const char* key;
    const char* error;
};

class KeyErrors : public testing::TestWithParam<KeyErrorCase> {};

TEST_P(KeyErrors, RefuseTheSection) {
    std::vector<phonesim::SimSection> sections;
    std::string error;
    ASSERT_TRUE(
        phonesim::ParseSimIni(std::string("[p]\nHandler=none\n") + GetParam().key + "\n", sections, error));
    phonesim::DfuDeviceConfig config;
    std::string location;
    EXPECT_FALSE(phonesim::ReadDfuConfig(sections[0], config, location, error));
    EXPECT_THAT(error, HasSubstr(std::string("line 3: ") + GetParam().key));
    EXPECT_THAT(error, HasSubstr(GetParam().error));
}

// The number cases sit just outside their ranges: 0x10000 is 65536, one above the 16-bit limit,
// and State stops at 10, the highest DFU state. Occurrences of a fault are counted from 1, so at=0
// is refused.
INSTANTIATE_TEST_SUITE_P(Cases, KeyErrors,
                         testing::Values(KeyErrorCase{"VendorId=0x10000", "a number from 0 to 65535"},
                                         KeyErrorCase{"TransferSize=0", "a number from 1 to 65535"},
                                         KeyErrorCase{"State=11", "from 0 to 10"},
                                         KeyErrorCase{"UsbVersion=2.0", "a number"},
                                         KeyErrorCase{"ManifestationTolerant=yes", "from 0 to 1"},
                                         KeyErrorCase{"Mode=usb", "control or bulk"},
                                         KeyErrorCase{"Location=1", "a location is"},
                                         KeyErrorCase{"Interface=Ph\xC3\xB6ne", "printable ASCII"},
                                         KeyErrorCase{"Fault3=crash DNLOAD", "unknown fault action"},
                                         KeyErrorCase{"Fault=fail DOWNLOAD", "unknown request"},
                                         KeyErrorCase{"Fault=short UPLOAD", "needs a byte count"},
                                         KeyErrorCase{"Fault=fail UPLOAD at=0", "cannot read \"at=0\""}));

TEST(SimFault, ParsesTheTextForm) {
    DfuFault fault;
    std::string error;
    // Extra spaces and letter case do not matter. Without "times" the fault applies once.
    ASSERT_TRUE(phonesim::ParseFault("  unplug   dnload at=7 ", fault, error)) << error;
    EXPECT_EQ(fault, (DfuFault{DfuFault::Action::Unplug, DfuRequestKind::Dnload, 0, 7, 1}));
    ASSERT_TRUE(phonesim::ParseFault("Long CONFIG_DESCRIPTOR 16 times=all", fault, error));
    // "times=all" is stored as 0, so a times value of 0 means no limit rather than no fault.
    EXPECT_EQ(fault, (DfuFault{DfuFault::Action::Long, DfuRequestKind::ConfigDescriptor, 16, 1, 0}));
    // An action without a request is incomplete and is refused.
    EXPECT_FALSE(phonesim::ParseFault("fail", fault, error));
}

// Registers a handler factory named "script" before each test. The factory captures the fixture,
// so it may run only while the fixture lives.
class SimLoad : public testing::Test {
protected:
    void SetUp() override {
        phonesim::RegisterHandlerFactory("script", [this](const phonesim::SimSection& section,
                                                          phonesim::DfuDeviceConfig& config,
                                                          std::string& error) {
            // Recorded before the refusal below, so a refused section is counted in seen as well.
            seen.push_back(section);
            if (section.Get("Refuse")) {
                // A null handler together with an error text is how a factory refuses a phone.
                error = "refused by the phone";
                return std::shared_ptr<phonesim::MessageHandler>();
            }
            if (auto text = section.Get("Personality")) {
                // The config is passed by reference and the device is built after the factory
                // returns, so this change shows in the descriptors of the plugged phone.
                config.descriptors.interfaceString = *text; // the phone sets its first face
            }
            return std::shared_ptr<phonesim::MessageHandler>(
                std::make_shared<testsupport::ScriptedHandler>());
        });
    }

    phonesim::SimBus bus;
    std::vector<phonesim::SimSection> seen;
};

TEST_F(SimLoad, PlugsEachPhoneAndHandsItsSectionToTheFactory) {
    // Six sections, of which two give phones. The others each fail at a different step: reading
    // the device keys, the factory's refusal, finding the handler and taking the port. Later
    // sections are still loaded after a failure.
    const auto result = phonesim::LoadSimText("[first]\nHandler=script\nTargetId=14\nPersonality=BOOTROM\n"
                                              "[bad]\nHandler=script\nMode=serial\n"
                                              "[second]\nHandler=Script\nLocation=1-5\nMode=bulk\n"
                                              "[refused]\nHandler=script\nRefuse=1\n"
                                              "[unknown]\nTargetId=3\n"
                                              "[bare]\nHandler=none\nLocation=1-5\n",
                                              "/phones", "sim.ini", bus);
    ASSERT_EQ(result.phones.size(), 2u);
    EXPECT_EQ(result.phones[0].name, "first");
    // The first phone gets the free port 1-1 and the second asked for 1-5, so the second is at
    // index 1 in the bus's list.
    EXPECT_EQ(result.phones[1].interfaceName, bus.Devices().at(1).interfaceName);
    EXPECT_EQ(result.phones[0].device->Descriptors().interfaceString, "BOOTROM");
    EXPECT_TRUE(result.phones[1].device->Descriptors().bulk);
    // The factory saw [first], [second] and [refused]. [bad] never reached it, because its device
    // keys are read first and Mode=serial fails there.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Get("TargetId"), "14") << "the phone's own keys reach it";
    EXPECT_EQ(seen[0].folder, "/phones");
    ASSERT_EQ(result.errors.size(), 4u);
    EXPECT_EQ(result.errors[0], "sim.ini: [bad] line 7: Mode=serial: the mode is control or bulk");
    EXPECT_EQ(result.errors[1], "sim.ini: [refused] refused by the phone");
    // The section has no Handler key, so the name "phone" in the message is the default.
    EXPECT_EQ(result.errors[2], "sim.ini: [unknown] no phone handler \"phone\" is built into this program");
    // [second] already holds 1-5, so the port is refused only when the bus is asked to plug the
    // phone.
    EXPECT_EQ(result.errors[3], "sim.ini: [bare] location 1-5 is taken");
}

TEST_F(SimLoad, SyntaxErrorPlugsNothing) {
    const auto result = phonesim::LoadSimText("[a]\nHandler=none\n[b\n", "", "sim.ini", bus);
    EXPECT_TRUE(result.phones.empty());
    EXPECT_THAT(result.errors,
                testing::ElementsAre("sim.ini: line 3: a section header is \"[name]\"; no phone plugged"));
    EXPECT_TRUE(bus.Devices().empty());
}

TEST_F(SimLoad, FilesThatCannotBeReadAreReported) {
    testsupport::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
    // The text before the filler is 17 bytes, which puts the file 17 bytes over the limit.
    testsupport::WriteFile(dir / "huge.ini",
                           "[a]\nHandler=none\n" + std::string(phonesim::kSimFileLimit, ';'));
    const struct {
        std::filesystem::path file;
        std::string error;
    } cases[] = {
        {dir / "none.ini", (dir / "none.ini").string() + ": cannot be read; no phone plugged"},
        // A FIFO is not waited on.
        {dir / "fifo.ini", (dir / "fifo.ini").string() + " is not a regular file; no phone plugged"},
        {dir / "huge.ini",
         (dir / "huge.ini").string() + " is larger than 1 MiB: it is not read; no phone plugged"},
    };
    // Each refused file must give exactly one error and leave the shared bus empty for the next
    // case.
    for (const auto& c : cases) {
        const auto result = phonesim::LoadSimFile(c.file, bus);
        EXPECT_THAT(result.errors, testing::ElementsAre(c.error));
        EXPECT_TRUE(bus.Devices().empty());
    }
}

TEST(SimBackend, KorvaneSimNamesThePhonesOfTheSimBus) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "sim.ini", "[a]\nHandler=none\nLocation=1-2\n[b]\nHandler=none\n");
    phonesim::InstallSimBackend();
    ASSERT_TRUE(usb::HasBackend("sim"));
    ::setenv("KORVANE_SIM", (dir / "sim.ini").c_str(), 1);
    // The path is taken from KORVANE_SIM during this call; the variable is removed straight
    // afterwards and the phones are still there.
    auto bus = usb::CreateBus("sim");
    ::unsetenv("KORVANE_SIM");
    ASSERT_TRUE(bus);
    const auto devices = bus->Devices();
    ASSERT_EQ(devices.size(), 2u);
    // [a] asked for 1-2, so [b] gets the free port 1-1 and comes first, as the list is ordered by
    // port.
    EXPECT_THAT(devices[0].ports, testing::ElementsAre(1));
    EXPECT_THAT(devices[1].ports, testing::ElementsAre(2));
    EXPECT_TRUE(usb::CreateBus("sim")->Devices().empty()) << "no file, no phones";

    ::setenv("KORVANE_USB", "sim", 1);
    EXPECT_EQ(usb::SelectedBackend(), "sim");
    // Clears the process-wide bus so that the next ProcessBus call creates one from the backend
    // just selected.
    usb::SetProcessBus(nullptr);
    EXPECT_NE(dynamic_cast<phonesim::SimBus*>(usb::ProcessBus().get()), nullptr);
    // Clears it again, so that the simulated bus does not stay on as the process-wide one.
    usb::SetProcessBus(nullptr);
}

} // namespace
