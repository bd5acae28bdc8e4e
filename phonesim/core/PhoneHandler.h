#pragma once

#include <memory>
#include <string>

#include "phonesim/core/PhoneCore.h"
#include "phonesim/usb/MessageHandler.h"
#include "phonesim/usb/SimConfig.h"

namespace phonesim {

// The simulated phone behind a simulated USB download device: each complete download goes to the
// phone, its status and busy time come back through the DFU status cycle, the next upload carries
// its answer, and the phone's requests to leave the bus go to the device's link.
class PhoneHandler : public MessageHandler {
public:
    explicit PhoneHandler(const PhoneConfig& config);

    DfuReply OnDownload(std::span<const uint8_t> data, DeviceLink& link) override;
    std::vector<uint8_t> OnUpload(DeviceLink& link) override;
    void OnAbort() override;

    // The phone itself, for tests that look inside it between requests.
    PhoneCore& Core() { return core_; }

private:
    // True when the phone leaves only after the status of the download was reported.
    bool ActOnBus(DeviceLink& link);

    PhoneCore core_;
};

// The "phone" handler factory of the simulator file: reads the phone's keys of the section, takes the
// device's re-enumeration delay, and reports the phone's refusals on stderr under the section's name.
std::shared_ptr<MessageHandler> MakePhoneHandler(const SimSection& section, DfuDeviceConfig& device,
                                                 std::string& error);
// Registers that factory under the default handler name.
void RegisterPhoneHandler();
// The whole simulator for a program: the phone factory, the "sim" back-end of the USB bus and the
// phones the KORVANE_SIM file puts on serial ports.
void InstallSimulatedPhones();

} // namespace phonesim
