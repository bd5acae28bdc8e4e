/*
 * Runs link commands against a phone by two routes that both end in a HostResult. MessageHost
 * plans a command and runs the plan through a WireChannel over a Wire, such as CoreWire, which
 * hands messages directly to a PhoneCore; SendCmdLink passes the command to a send function
 * instead. The boot ROM helpers build on a CommandLink, so they do not depend on the route.
 */
#include "MessageHost.h"

#include <algorithm>
#include <cstring>

#include "Commands.h"
#include "link/LinkCommands.h"
#include "phonesim/core/LoaderImage.h"
#include "phonesim/loaders/LoaderResources.h"

namespace phonesim::test {

namespace {

// The messages of one command over a wire, with the target codes they meet turned into results as
// the link library turns them.
class WireChannel : public LinkChannel {
public:
    // Both references must outlive the channel. DoSend makes a new channel for each command, so no
    // target code carries over from the last one.
    WireChannel(Wire& wire, std::vector<Bytes>& sent) : wire_(wire), sent_(sent) {}

    int SendMessage(std::span<const uint8_t> message, int command) override {
        // Recorded before the transfer, so a message that fails on the wire is in the list too.
        sent_.emplace_back(message.begin(), message.end());
        code_ = 0;
        if (!wire_.Send(message, code_)) {
            return COMERR_TRANSFER;
        }
        return code_ == 0 ? COM_OK : MapTargetCode(code_, command);
    }

    int SendPayload(const LinkPayload& payload, int command) override {
        Bytes buffer;
        // The payload is taken as one block and sent as one message. A null block returns before
        // anything is sent or recorded.
        const uint8_t* data = payload.Block(0, static_cast<size_t>(payload.length), buffer);
        if (data == nullptr) {
            return COMERR_BADPARAMETER;
        }
        return SendMessage(std::span(data, static_cast<size_t>(payload.length)), command);
    }

    int Receive(std::span<uint8_t> into, int& received) override {
        Bytes answer;
        if (!wire_.Receive(into.size(), answer)) {
            return COMERR_TRANSFER;
        }
        // The wire may deliver more or less than was asked for, while the span has a fixed size,
        // so the smaller count is copied and reported.
        const size_t n = std::min(answer.size(), into.size());
        std::copy_n(answer.begin(), n, into.begin());
        received = static_cast<int>(n);
        // The code of the command's own message still decides the receive.
        return MapReceiveTargetCode(code_);
    }

private:
    Wire& wire_;
    std::vector<Bytes>& sent_;
    uint8_t code_ = 0;
};

} // namespace

Bytes U32(uint32_t v) {
    Bytes b;
    PutU32Le(b, v);
    return b;
}

Bytes U32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) {
        PutU32Le(b, v);
    }
    return b;
}

// The tag goes into a copy, so the built-in resource stays as it is. The id must name an existing
// resource, and tag must point to at least four bytes; no terminator is copied.
Bytes TaggedLoader(int id, const char* tag) {
    const LoaderResource* r = FindLoaderResource(id);
    Bytes image(r->data, r->data + r->size);
    std::memcpy(image.data() + kLinkTagOffset, tag, 4);
    return image;
}

int BootRomLoad(CommandLink& host, const Bytes& data, uint32_t address) {
    int r = host.Send(cmd::BrSetAdd, U32(address)).code;
    // The address is sent once, before the first piece: 1300 bytes follow as 512, 512 and 276. The
    // first failure ends the loop, and empty data sends the address alone.
    for (size_t at = 0; at < data.size() && r == COM_OK; at += 512) {
        r = host.Send(cmd::BrLoadData,
                      Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 512))))
                .code;
    }
    return r;
}

int LoadViaBootRom(CommandLink& host, const Bytes& image, uint32_t address) {
    int r = BootRomLoad(host, image, address);
    if (r == COM_OK) {
        // BrExecute is sent without an address, so the start of the image is set again after the
        // load.
        r = host.Send(cmd::BrSetAdd, U32(address)).code;
    }
    return r == COM_OK ? host.Send(cmd::BrExecute).code : r;
}

bool CoreWire::Send(ByteView message, uint8_t& code) {
    const PhoneCore::Reply reply = phone_.Download(message);
    code = reply.status;
    return reply.answered;
}

bool CoreWire::Receive(size_t length, Bytes& into) {
    // An upload counts as a successful transfer even when it is empty; the caller sees that from
    // the number of bytes appended.
    const Bytes answer = phone_.Upload();
    into.insert(into.end(), answer.begin(),
                answer.begin() + static_cast<std::ptrdiff_t>(std::min(answer.size(), length)));
    return true;
}

HostResult MessageHost::DoSend(int command, ByteView tx, size_t rxLength) {
    HostResult r;
    // The buffer gets its full size before planning because the plan is given its pointer, and a
    // resize before the run could move it.
    r.rx.assign(rxLength, 0);
    const LinkPlan plan = PlanLinkCommand(command, static_cast<int>(tx.size()), tx.data(),
                                          static_cast<int>(rxLength), r.rx.data());
    WireChannel channel(wire_, sent_);
    int received = 0;
    r.code = RunLinkPlan(plan, channel, r.rx.data(), &received);
    // A negative count is raised to 0 before the cast; -1 as a size_t would be huge and would be
    // clamped to rxLength, passing off the zero fill as an answer.
    r.rx.resize(std::clamp<size_t>(static_cast<size_t>(std::max(received, 0)), 0, rxLength));
    return r;
}

HostResult SendCmdLink::DoSend(int command, ByteView tx, size_t rxLength) {
    HostResult r;
    r.rx.assign(rxLength, 0);
    int received = 0;
    // The whole exchange happens inside send_, so unlike MessageHost this route records no
    // messages.
    r.code = send_(cell_, command, static_cast<int>(tx.size()), tx.data(), static_cast<int>(rxLength),
                   timeoutMs_, r.rx.data(), &received);
    r.rx.resize(std::clamp<size_t>(static_cast<size_t>(std::max(received, 0)), 0, rxLength));
    return r;
}

} // namespace phonesim::test
