/*
 * Joins the phone core to the simulated USB device and to the phone's modem port, and builds such
 * phones from simulator sections. A device callback takes the guard, passes the message to the
 * core, and hands the bus request it left to the device's link; replies are translated into DFU
 * terms. The modem port works from its own thread: its backdoor command power-cycles the core
 * under the same mutex and plugs the device in again through the socket. The functions at the end
 * register the factory and load the phones of a text.
 */
#include "phonesim/core/PhoneHandler.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "phonesim/core/FlashParts.h"
#include "phonesim/core/PhoneKeys.h"
#include "phonesim/serial/SerialSim.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/text/Case.h"

namespace phonesim {

namespace {

// What a mute phone reports when asked anyway: the request is not understood.
constexpr uint8_t kStalled = 0x0F;

// A missing key leaves its default in place. The first bad value stops the reading, and the error
// names the line, the key and the value.
bool ReadApplicationKeys(const SimSection& section, ApplicationSetup& application, std::string& error) {
    auto fail = [&](const SimKey& k, const std::string& why) {
        error = "line " + std::to_string(k.line) + ": " + k.name + "=" + k.value + ": " + why;
        return false;
    };
    if (const SimKey* k = section.Find("Start")) {
        if (platform::text::EqualsNoCase(k->value, "application")) {
            application.start = true;
        } else if (!platform::text::EqualsNoCase(k->value, "bootrom")) {
            return fail(*k, "bootrom or application is expected");
        }
    }
    if (const SimKey* k = section.Find("ModemPort")) {
        const auto com = ParseComNumber(k->value);
        if (!com) {
            return fail(*k, "COM1 to COM255 is expected");
        }
        // A number that already maps to a simulated port is refused here, so two phones do not
        // claim the same COM port.
        if (platform::serial::SerialPortPath(*com)) {
            return fail(*k, "port COM" + std::to_string(*com) + " is taken");
        }
        application.modemCom = *com;
    }
    if (const SimKey* k = section.Find("Backdoor")) {
        if (k->value != "0" && k->value != "1") {
            return fail(*k, "1 or 0 is expected");
        }
        application.backdoor = k->value == "1";
    }
    return true;
}

} // namespace

PhoneHandler::PhoneHandler(const PhoneConfig& config, ApplicationSetup application)
    : core_(config), application_(application) {
    // The port is created here but started in OnSocket. Its callback holds this handler's address,
    // which is why the port must end before the other members do.
    if (application_.modemCom != 0) {
        modem_ =
            std::make_unique<ModemPort>(application_.modemCom, application_.backdoor, [this] { Backdoor(); });
    }
}

PhoneHandler::~PhoneHandler() = default;

// Without a modem port the returned lock is empty and owns nothing. The test uses the constant
// application_ rather than modem_, which OnSocket may reset, so it can be read without the lock.
std::unique_lock<std::mutex> PhoneHandler::Guard() {
    return application_.modemCom != 0 ? std::unique_lock(mutex_) : std::unique_lock<std::mutex>();
}

bool PhoneHandler::OnSocket(std::shared_ptr<BusSocket> socket) {
    // Stored before the modem port starts, because Backdoor uses the socket from that port's
    // thread.
    socket_ = std::move(socket);
    if (application_.start) {
        std::lock_guard lock(mutex_);
        core_.StartApplication();
    }
    // Before the device is plugged nothing else runs here; the port starts its thread last.
    std::string error;
    // A port that cannot start costs the phone its port, not its life: the handler warns and goes
    // on without it.
    if (modem_ && !modem_->Start(application_.start, error)) {
        core_.GetChip().Warn("modem port COM" + std::to_string(application_.modemCom) + ": " + error);
        modem_.reset();
    }
    // False keeps the download device off the bus while the application runs; Backdoor plugs it in
    // later.
    return !application_.start;
}

bool PhoneHandler::ActOnBus(DeviceLink& link) {
    const auto request = core_.TakeBusRequest();
    if (!request) {
        return false;
    }
    if (request->kind == BusRequest::Kind::Leave) {
        link.Unplug();
        // A crashed or pulled phone leaves the bus as well, but shows no modem port, hence the
        // look at the running personality.
        if (modem_ && core_.Current() == PersonalityKind::Application) {
            modem_->ShowAfter(request->delayMs);
        }
    } else {
        link.Reenumerate(request->delayMs);
    }
    return request->afterStatus;
}

// On the modem port's thread, once the port is gone.
void PhoneHandler::Backdoor() {
    // Copied under the lock and used after it. PlugIn runs with the mutex released, because the
    // device's callbacks take the same mutex, which is not recursive, and would wait forever if
    // the plug-in waited for them.
    uint32_t delay = 0;
    {
        std::lock_guard lock(mutex_);
        core_.GetChip().Log("backdoor command on the modem port: the application resets into the boot ROM");
        core_.PowerCycle();
        delay = core_.Config().reenumerationDelayMs;
    }
    if (!socket_ || !socket_->PlugIn(delay)) {
        std::lock_guard lock(mutex_);
        core_.GetChip().Warn("the download device cannot come back on the bus");
    }
}

DfuReply PhoneHandler::Replied(const PhoneCore::Reply& reply, DeviceLink& link) {
    DfuReply out;
    out.busRequestAfterStatus = ActOnBus(link);
    out.status = reply.answered ? reply.status : kStalled;
    // The announced time and the real one travel apart: an erase that announces 4000 ms and fails
    // half-way gives a poll timeout of 4000 and a busy time of 2000. When the latter is empty, the
    // work does not end early.
    out.pollTimeoutMs = reply.busyMs;
    out.busyMs = reply.endsAfterMs;
    return out;
}

DfuReply PhoneHandler::OnDownload(std::span<const uint8_t> data, DeviceLink& link) {
    const auto lock = Guard();
    return Replied(core_.Download(data), link);
}

DfuReply PhoneHandler::OnDownloadBlock(std::span<const uint8_t> block, DeviceLink&) {
    const auto lock = Guard();
    DfuReply out;
    // Nothing is asked of the bus here: taking a block makes no switch, and the outcome of the
    // payload comes with OnTakenDownload. When taken is false the message has to come whole
    // through OnDownload.
    out.taken = core_.TakeBlock(block);
    return out;
}

void PhoneHandler::OnDownloadCut(std::size_t bytes) {
    const auto lock = Guard();
    core_.CutBlocks(bytes);
}

DfuReply PhoneHandler::OnTakenDownload(DeviceLink& link) {
    const auto lock = Guard();
    return Replied(core_.EndBlocks(), link);
}

void PhoneHandler::OnUpload(std::vector<uint8_t>& answer, DeviceLink& link) {
    const auto lock = Guard();
    core_.Upload(answer);
    ActOnBus(link);
}

std::optional<std::size_t> PhoneHandler::OnUploadLength(DeviceLink& link) {
    const auto lock = Guard();
    const std::optional<uint64_t> length = core_.TakeMemoryAnswer();
    // No length means the phone built the answer itself. It stays pending for OnUpload, and so
    // does any bus request.
    if (!length) {
        return std::nullopt;
    }
    ActOnBus(link);
    return static_cast<std::size_t>(*length);
}

void PhoneHandler::CopyUpload(std::size_t at, std::span<uint8_t> into) {
    const auto lock = Guard();
    core_.CopyAnswer(at, into);
}

void PhoneHandler::OnAbort() {
    const auto lock = Guard();
    core_.Abort();
}

void PhoneHandler::OnPowerLost() {
    const auto lock = Guard();
    core_.GetChip().Log("cable pulled: the phone has no power");
    // The restart is done as the power goes, so the phone already stands in its boot ROM when the
    // cable returns.
    core_.PowerCycle();
    if (modem_) {
        modem_->Withdraw();
    }
}

std::shared_ptr<MessageHandler> MakePhoneHandler(const SimSection& section, DfuDeviceConfig& device,
                                                 std::string& error) {
    std::vector<PhoneKey> keys;
    for (const SimKey& k : section.keys) {
        keys.push_back({k.name, k.value});
    }
    // What one request can carry bounds what the loaders report, unless the file says otherwise: a
    // download block in control mode, an answer in either mode.
    const DfuDescriptors& d = device.descriptors;
    // In control mode with a transfer size of 2048, both defaults below become 2048. In bulk mode
    // they are 16384 for the read buffer and 4096 for the loader transfer.
    const uint32_t answer = d.bulk ? 32768u : d.transferSize;
    const uint32_t block = d.bulk ? 65535u : d.transferSize;
    const auto given = [&section](const char* key) { return section.Find(key) != nullptr; };
    if (!given("ReadBufferSize")) {
        keys.push_back({"ReadBufferSize", std::to_string(std::min<uint32_t>(16384, answer))});
    }
    if (!given("LoaderTransferSize")) {
        keys.push_back({"LoaderTransferSize", std::to_string(std::min<uint32_t>(4096, block))});
    }
    PhoneConfig config;
    if (!ReadPhoneConfig(keys, section.folder, section.name, FlashPartFromDatabase, config, error)) {
        return nullptr;
    }
    // Set after ReadPhoneConfig, which starts by resetting the whole configuration and would wipe
    // these fields. The device's own settings thus win over the keys.
    config.reenumerationDelayMs = device.reenumerateDelayMs;
    config.record = device.record;
    config.link = LinkKind::Usb;
    ApplicationSetup application;
    if (!ReadApplicationKeys(section, application, error)) {
        return nullptr;
    }
    auto handler = std::make_shared<PhoneHandler>(config, application);
    // The sink keeps its own copy of the name, since the phone can outlive the section it was read
    // from.
    handler->Core().GetChip().SetLogSink([name = section.name](const std::string& line) {
        std::fprintf(stderr, "simulated phone [%s]: %s\n", name.c_str(), line.c_str());
    });
    return handler;
}

void RegisterPhoneHandler() {
    RegisterHandlerFactory(std::string(kDefaultHandler), MakePhoneHandler);
}

PhoneHandler* PluggedPhones::Usb(std::string_view section) const {
    for (const SimPhone& p : usb.phones) {
        if (platform::text::EqualsNoCase(p.name, section)) {
            // The cast gives nullptr when the section's device is run by another kind of handler.
            return dynamic_cast<PhoneHandler*>(p.handler.get());
        }
    }
    return nullptr;
}

SerialPhone* PluggedPhones::Serial(std::string_view section) const {
    // names and phones run in parallel: the phone at an index belongs to the name at the same
    // index. The result still owns the phone, so the pointer is good only while it lives.
    for (std::size_t i = 0; i < serial.names.size(); ++i) {
        if (platform::text::EqualsNoCase(serial.names[i], section)) {
            return serial.phones[i].get();
        }
    }
    return nullptr;
}

PluggedPhones PlugPhones(std::string_view text, SimBus& bus, const std::filesystem::path& folder) {
    // The factory must be registered before the text is loaded, because LoadSimText builds the
    // handlers through it.
    RegisterPhoneHandler();
    PluggedPhones phones;
    phones.usb = LoadSimText(text, folder, "test", bus);
    phones.serial = LoadSerialPhones(text, folder, "test");
    phones.errors = phones.usb.errors;
    // A text that does not parse is reported by both loaders: once is enough.
    for (const std::string& e : phones.serial.errors) {
        if (std::find(phones.errors.begin(), phones.errors.end(), e) == phones.errors.end()) {
            phones.errors.push_back(e);
        }
    }
    return phones;
}

void InstallSimulatedPhones() {
    RegisterPhoneHandler();
    InstallSimBackend();
    InstallSerialPhones();
}

} // namespace phonesim
