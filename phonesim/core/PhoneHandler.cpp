#include "phonesim/core/PhoneHandler.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "phonesim/core/FlashParts.h"
#include "phonesim/core/PhoneKeys.h"
#include "phonesim/serial/SerialSim.h"

namespace phonesim {

namespace {
// What a mute phone reports when asked anyway: the request is not understood.
constexpr uint8_t kStalled = 0x0F;
} // namespace

PhoneHandler::PhoneHandler(const PhoneConfig& config) : core_(config) {}

bool PhoneHandler::ActOnBus(DeviceLink& link) {
    const auto request = core_.TakeBusRequest();
    if (!request) {
        return false;
    }
    if (request->kind == BusRequest::Kind::Leave) {
        link.Unplug();
    } else {
        link.Reenumerate(request->delayMs);
    }
    return request->afterStatus;
}

DfuReply PhoneHandler::OnDownload(std::span<const uint8_t> data, DeviceLink& link) {
    const PhoneCore::Reply reply = core_.Download(data);
    DfuReply out;
    out.busRequestAfterStatus = ActOnBus(link);
    out.status = reply.answered ? reply.status : kStalled;
    out.pollTimeoutMs = reply.busyMs;
    out.busyMs = reply.endsAfterMs;
    return out;
}

std::vector<uint8_t> PhoneHandler::OnUpload(DeviceLink& link) {
    std::vector<uint8_t> answer = core_.Upload();
    ActOnBus(link);
    return answer;
}

void PhoneHandler::OnAbort() {
    core_.Abort();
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
    config.reenumerationDelayMs = device.reenumerateDelayMs;
    config.record = device.record;
    config.link = LinkKind::Usb;
    auto handler = std::make_shared<PhoneHandler>(config);
    handler->Core().GetChip().SetLogSink([name = section.name](const std::string& line) {
        std::fprintf(stderr, "simulated phone [%s]: %s\n", name.c_str(), line.c_str());
    });
    return handler;
}

void RegisterPhoneHandler() {
    RegisterHandlerFactory(std::string(kDefaultHandler), MakePhoneHandler);
}

void InstallSimulatedPhones() {
    RegisterPhoneHandler();
    InstallSimBackend();
    InstallSerialPhones();
}

} // namespace phonesim
