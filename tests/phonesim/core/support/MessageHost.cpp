#include "MessageHost.h"

#include <algorithm>
#include <cstring>

#include "phonesim/core/LinkCommands.h"
#include "phonesim/core/LoaderImage.h"
#include "phonesim/loaders/LoaderResources.h"

namespace phonesim::test {

namespace {
enum class Rule {
    None,
    CheckByte,
    Even,
    TwoBytes,
    Frame,
    Read1024,
    NineBytes,
    Bare,
    Execute,
    Signature,
    ProductId,
    ReadVersion,
    DataDownload,
    DataRead,
    BlockInit,
    BlockRead,
    SendOnly,
    General
};

Rule RuleOf(int command) {
    switch (command) {
    case 1:
        return Rule::None;
    case 3:
        return Rule::CheckByte;
    case 4:
    case 19:
        return Rule::Even;
    case 5:
        return Rule::TwoBytes;
    case 6:
        return Rule::Frame;
    case 7:
        return Rule::Read1024;
    case 8:
        return Rule::NineBytes;
    case 9:
        return Rule::Bare;
    case 10:
    case 17:
        return Rule::Execute;
    case 13:
        return Rule::Signature;
    case 14:
        return Rule::ProductId;
    case 38:
        return Rule::ReadVersion;
    case 22:
        return Rule::DataDownload;
    case 23:
        return Rule::DataRead;
    case 28:
        return Rule::BlockInit;
    case 45:
        return Rule::BlockRead;
    case 57:
    case 58:
    case 64:
        return Rule::SendOnly;
    default:
        return Rule::General;
    }
}

Bytes Lead(int command) {
    return Bytes{FindLinkCommand(command)->opcode};
}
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

Bytes TaggedLoader(int id, const char* tag) {
    const LoaderResource* r = FindLoaderResource(id);
    Bytes image(r->data, r->data + r->size);
    std::memcpy(image.data() + kLinkTagOffset, tag, 4);
    return image;
}

int LoadViaBootRom(CommandLink& host, const Bytes& image, uint32_t address) {
    constexpr int kSetAdd = 4;
    constexpr int kLoadData = 6;
    constexpr int kExecute = 9;
    int r = host.Send(kSetAdd, U32(address)).code;
    for (size_t at = 0; at < image.size() && r == 1; at += 512) {
        r = host.Send(kLoadData, Bytes(image.begin() + at, image.begin() + std::min(image.size(), at + 512)))
                .code;
    }
    if (r == 1) {
        r = host.Send(kSetAdd, U32(address)).code;
    }
    return r == 1 ? host.Send(kExecute).code : r;
}

bool CoreWire::Send(ByteView message, uint8_t& code) {
    const PhoneCore::Reply reply = phone_.Download(message);
    code = reply.status;
    return reply.answered;
}

bool CoreWire::Receive(size_t length, Bytes& into) {
    const Bytes answer = phone_.Upload();
    into.insert(into.end(), answer.begin(),
                answer.begin() + static_cast<std::ptrdiff_t>(std::min(answer.size(), length)));
    return true;
}

int MessageHost::Message(int command, ByteView message, uint8_t& code) {
    sent_.emplace_back(message.begin(), message.end());
    if (!wire_.Send(message, code)) {
        return 305;
    }
    return HostResultFor(code, command);
}

int MessageHost::Receive(size_t length, uint8_t code, Bytes& into) {
    if (!wire_.Receive(length, into)) {
        return 305;
    }
    // The code of the command's own message still decides the receive.
    if (code == 9 || code == 12) {
        return 602;
    }
    if (code == 6) {
        return 607;
    }
    return code == 2 ? 608 : 1;
}

HostResult MessageHost::DoSend(int command, ByteView tx, size_t rxLength) {
    HostResult r;
    uint8_t code = 0;
    auto message = [&](Bytes m) {
        code = 0;
        r.code = Message(command, m, code);
        return r.code == 1;
    };
    auto receive = [&](size_t n) {
        r.code = Receive(n, code, r.rx);
        return r.code == 1;
    };
    Bytes m = Lead(command);
    switch (RuleOf(command)) {
    case Rule::None:
    case Rule::CheckByte:
        return r;
    case Rule::Frame:
        m.push_back(static_cast<uint8_t>(static_cast<int>(tx.size() / 4) - 1));
        m.insert(m.end(), tx.begin(), tx.end());
        message(m);
        return r;
    case Rule::Read1024:
        for (size_t at = 0; at < rxLength; at += 1024) {
            const size_t chunk = std::min<size_t>(1024, rxLength - at);
            Bytes c = Lead(command);
            c.push_back(static_cast<uint8_t>(chunk / 4 - 1));
            if (!message(c) || !receive(chunk)) {
                return r;
            }
        }
        return r;
    case Rule::DataDownload: {
        Bytes header = Lead(command);
        PutU32Le(header, static_cast<uint32_t>(tx.size()));
        if (message(header)) {
            message(Bytes(tx.begin(), tx.end()));
        }
        return r;
    }
    case Rule::DataRead:
        PutU32Le(m, static_cast<uint32_t>(rxLength / 4 - 1));
        if (message(m)) {
            receive(rxLength);
        }
        return r;
    case Rule::BlockInit:
    case Rule::BlockRead: {
        Bytes base(tx.begin(), tx.end());
        base.insert(base.begin(), Lead(command)[0]);
        if (RuleOf(command) == Rule::BlockInit) {
            Bytes first = base;
            std::fill(first.begin() + 1, first.begin() + 5, 0);
            if (!message(first)) {
                return r;
            }
        }
        for (size_t at = 0; at < rxLength; at += 4096) {
            const size_t chunk = std::min<size_t>(4096, rxLength - at);
            Bytes c = base;
            SetU32Le(c.data() + 1, static_cast<uint32_t>(chunk / 4 - 1));
            if (!message(c) || !receive(chunk)) {
                return r;
            }
        }
        return r;
    }
    default:
        m.insert(m.end(), tx.begin(), tx.end());
        if (message(m) && rxLength != 0 && RuleOf(command) != Rule::SendOnly) {
            receive(rxLength);
        }
        return r;
    }
}

} // namespace phonesim::test
