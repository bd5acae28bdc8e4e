#include "HostScripts.h"

#include <algorithm>

#include "TestPhones.h"

namespace phonesim::test {

namespace {
constexpr int kSetAdd = 19;
constexpr int kGetMemoryDevice = 20;
constexpr int kLoadData = 22;
constexpr int kReadData = 23;
constexpr int kSetPartitionNumber = 29;
constexpr int kStartPartition = 30;
constexpr int kSetPartitionMode = 35;
constexpr int kSetParameters = 42;
} // namespace

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

Bytes WithSpare(const Bytes& data, uint32_t page, uint32_t spare) {
    Bytes raw;
    for (size_t at = 0; at < data.size(); at += page) {
        raw.insert(raw.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + page)));
        Bytes s = Pattern(spare, static_cast<uint32_t>(at));
        s[0] = 0xFF;
        raw.insert(raw.end(), s.begin(), s.end());
    }
    return raw;
}

Detected DetectMemory(CommandLink& host, const PhoneConfig& phone, uint32_t address, uint32_t query) {
    Detected d;
    d.code = host.Send(kSetAdd, U32(address)).code;
    if (d.code != 1) {
        return d;
    }
    const HostResult answer = host.Send(kGetMemoryDevice, U32(query), 64);
    d.code = answer.code;
    if (d.code != 1 || answer.rx.size() != 64) {
        return d;
    }
    d.params = ReadRecord<LoaderParams>(answer.rx, 0);
    d.id = ReadRecord<FlashDeviceId>(answer.rx, 52);
    Bytes frame = ParameterFrame(phone, d.params);
    if (phone.memory.kind == MemoryKind::Emmc) {
        // The host keeps the card's identification answer where the common record goes.
        const HostResult cid = host.Send(31, {}, 32);
        std::copy(cid.rx.begin(), cid.rx.end(), frame.begin() + sizeof(LoaderParams));
    }
    d.code = host.Send(kSetParameters, frame, 52).code;
    return d;
}

int WriteBlocks(CommandLink& host, uint32_t offset, const Bytes& image, uint32_t blockBytes, bool fileSystem,
                uint32_t id, uint32_t rawBlockBytes) {
    const size_t perBlock = fileSystem ? rawBlockBytes : blockBytes;
    for (const auto& [command, tx] :
         std::vector<std::pair<int, Bytes>>{{kSetPartitionMode, U32s({fileSystem ? 1u : 0u, id})},
                                            {kSetPartitionNumber, U32(1)},
                                            {kStartPartition, U32(1)},
                                            {kSetAdd, U32(offset)}}) {
        const int r = host.Send(command, tx).code;
        if (r != 1) {
            return r;
        }
    }
    for (size_t block = 0; block * perBlock < image.size();) {
        const size_t at = block * perBlock;
        const Bytes chunk(image.begin() + static_cast<std::ptrdiff_t>(at),
                          image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + perBlock)));
        const int r = host.Send(kLoadData, chunk).code;
        if (r == 605) {
            const int again =
                host.Send(kSetAdd, U32(offset + static_cast<uint32_t>(block * blockBytes))).code;
            if (again != 1) {
                return again;
            }
            continue;
        }
        if (r != 1) {
            return r;
        }
        ++block;
    }
    return 1;
}

Bytes ReadBack(CommandLink& host, uint32_t offset, size_t length, bool raw, size_t frame) {
    Bytes out;
    if (host.Send(kSetPartitionMode, U32s({raw ? 1u : 0u, 0})).code != 1 ||
        host.Send(kSetAdd, U32(offset)).code != 1) {
        return out;
    }
    for (size_t at = 0; at < length; at += frame) {
        const HostResult r = host.Send(kReadData, {}, frame);
        if (r.code != 1) {
            break;
        }
        out.insert(out.end(), r.rx.begin(), r.rx.end());
    }
    out.resize(std::min(out.size(), length));
    return out;
}

} // namespace phonesim::test
