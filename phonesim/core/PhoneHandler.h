#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "phonesim/core/PhoneCore.h"
#include "phonesim/serial/ModemPort.h"
#include "phonesim/serial/SerialSim.h"
#include "phonesim/usb/MessageHandler.h"
#include "phonesim/usb/SimConfig.h"

namespace phonesim {

// What the phone's own software does on USB (the section's Start, ModemPort and Backdoor keys).
struct ApplicationSetup {
    bool start = false;   // switched on into the application: no download device on the bus
    int modemCom = 0;     // the COM number of its modem port; 0: it shows none
    bool backdoor = true; // the application resets into the boot ROM on the backdoor command
};

// The simulated phone behind a simulated USB download device: each complete download goes to the
// phone, its status and busy time come back through the DFU status cycle, the next upload carries
// its answer, and the phone's requests to leave the bus go to the device's link.
//
// Once its application runs the phone is off the bus and shows its modem port instead (when it has
// one); the backdoor command on that port takes the port away and brings the download device back at
// its location after the re-enumeration delay, in the boot ROM.
class PhoneHandler : public MessageHandler {
public:
    explicit PhoneHandler(const PhoneConfig& config, ApplicationSetup application = {});
    ~PhoneHandler() override;

    DfuReply OnDownload(std::span<const uint8_t> data, DeviceLink& link) override;
    // The payload of a write is taken block by block: it goes into the phone's memory as it arrives.
    DfuReply OnDownloadBlock(std::span<const uint8_t> block, DeviceLink& link) override;
    void OnDownloadCut(std::size_t bytes) override;
    DfuReply OnTakenDownload(DeviceLink& link) override;
    void OnUpload(std::vector<uint8_t>& answer, DeviceLink& link) override;
    // A read-back goes from the phone's memory straight into the host's buffer.
    std::optional<std::size_t> OnUploadLength(DeviceLink& link) override;
    void CopyUpload(std::size_t at, std::span<uint8_t> into) override;
    void OnAbort() override;
    // Without power the phone stops, its application and modem port with it; it boots its boot ROM
    // when the cable is back.
    void OnPowerLost() override;
    bool OnSocket(std::shared_ptr<BusSocket> socket) override;

    // The phone itself, for tests that look inside it between requests.
    PhoneCore& Core() { return core_; }

    // Its modem port; nullptr when it has none.
    ModemPort* Modem() { return modem_.get(); }

private:
    // True when the phone leaves only after the status of the download was reported.
    bool ActOnBus(DeviceLink& link);
    DfuReply Replied(const PhoneCore::Reply& reply, DeviceLink& link);
    void Backdoor();
    // The phone's lock, taken only when a modem port's thread may reach the phone: every other call
    // comes from the device, one at a time under its own lock.
    std::unique_lock<std::mutex> Guard();

    std::mutex mutex_; // the phone, against the modem port's thread
    PhoneCore core_;
    const ApplicationSetup application_;
    std::shared_ptr<BusSocket> socket_;
    std::unique_ptr<ModemPort> modem_; // last: its thread ends before the rest goes
};

// The "phone" handler factory of the simulator file: reads the phone's keys of the section and the
// application's (Start=bootrom|application, ModemPort=COM<n>, Backdoor=1|0), takes the device's
// re-enumeration delay, and reports the phone's refusals on stderr under the section's name.
std::shared_ptr<MessageHandler> MakePhoneHandler(const SimSection& section, DfuDeviceConfig& device,
                                                 std::string& error);
// Registers that factory under the default handler name.
void RegisterPhoneHandler();
// The whole simulator for a program: the phone factory, the "sim" back-end of the USB bus and the
// phones the KORVANE_SIM file puts on serial ports.
void InstallSimulatedPhones();

// The phones of a simulator text, for tests: the USB ones plugged into `bus` (or running their
// application off it), the serial ones answering on their ports. They stop when this goes.
struct PluggedPhones {
    SimLoadResult usb;
    SerialSimResult serial;
    std::vector<std::string> errors; // of both, as the file's loaders report them

    // The phone of a section; nullptr when the text has no such phone on that link.
    PhoneHandler* Usb(std::string_view section) const;
    SerialPhone* Serial(std::string_view section) const;
};
PluggedPhones PlugPhones(std::string_view text, SimBus& bus, const std::filesystem::path& folder = {});

} // namespace phonesim
