#pragma once

// The simulated phone behind libkvrusb.so: the phone tests' host scripts run over the loaded library,
// each link command one KORVANE_ComSendCmd, against phones described as in a simulator file.

#include "tests/dll_usb/KvrUsbFixture.h"

#include "Commands.h"
#include "HostScripts.h"
#include "MessageHost.h"
#include "phonesim/core/PhoneHandler.h"

#include <string>

namespace kvrusbtest {

// A phone of a simulator-file section on the test's bus, opened through the library.
class PhoneLinkTest : public KvrUsbTest {
protected:
    // Plugs the phone the keys describe (the keys of one section of a KORVANE_SIM file).
    void PlugPhone(const std::string& keys) {
        std::vector<phonesim::SimSection> sections;
        std::string error;
        ASSERT_TRUE(phonesim::ParseSimIni("[phone]\n" + keys, sections, error)) << error;
        DfuDeviceConfig device;
        std::string location;
        ASSERT_TRUE(phonesim::ReadDfuConfig(sections[0], device, location, error)) << error;
        auto made = phonesim::MakePhoneHandler(sections[0], device, error);
        ASSERT_NE(made, nullptr) << error;
        PlugHandler(std::static_pointer_cast<phonesim::PhoneHandler>(made), device);
    }

    // Plugs a phone made from its configuration, in control or bulk mode.
    void PlugPhone(const phonesim::PhoneConfig& config, bool bulk) {
        DfuDeviceConfig device;
        device.descriptors.bulk = bulk;
        device.reenumerateDelayMs = config.reenumerationDelayMs;
        PlugHandler(std::make_shared<phonesim::PhoneHandler>(config), device);
    }

    phonesim::PhoneCore& Core() { return phone->Core(); }
    const phonesim::PhoneConfig& Config() { return Core().Config(); }

    // The phone left the bus to start another program: open it again once it is back.
    void Reopen() {
        ASSERT_EQ(Link().ComCloseDialog(&cell), COM_OK);
        EXPECT_EQ(Open(), COMERR_NODEVICE) << "away while it re-enumerates";
        clock.Set(clock.TickMs() + Config().reenumerationDelayMs + 1);
        ASSERT_EQ(Open(), COM_OK);
    }

    // Opens the boot ROM and starts a loader from internal RAM.
    void StartLoader(int loaderId = 161) {
        ASSERT_EQ(Open(), COM_OK);
        ASSERT_EQ(phonesim::test::LoadViaBootRom(host, phonesim::test::TaggedLoader(loaderId),
                                                 Config().chip.internalRamBase),
                  COM_OK);
        Reopen();
    }

    // Memory detection and the parameter frame; the link then sends in blocks of the loader's
    // transfer size, as the sequencer sets it.
    phonesim::LoaderParams Detect(uint32_t address, uint32_t query) {
        const phonesim::test::Detected d = phonesim::test::DetectMemory(host, Config(), address, query);
        EXPECT_EQ(d.code, COM_OK);
        record.packet_size = static_cast<int>(d.params.TransferSize);
        return d.params;
    }

    std::shared_ptr<phonesim::PhoneHandler> phone;
    phonesim::test::SendCmdLink host{Link().ComSendCmd, &cell};

private:
    void PlugHandler(std::shared_ptr<phonesim::PhoneHandler> plugged, const DfuDeviceConfig& device) {
        phone = std::move(plugged);
        dfu = std::make_shared<phonesim::DfuDevice>(device, phone);
        name = bus->Plug(dfu);
        ASSERT_FALSE(name.empty());
        SetLinkRecordDevicePath(record, name);
        record.packet_size = 4096;
    }
};

} // namespace kvrusbtest
