/*
 * Builds test images and command payloads, and plays loader dialogues over a CommandLink. The
 * dialogues depend on their order, since an address or mode set by one command governs the data
 * commands after it. Result 1 counts as success throughout, and WriteBlocks alone answers another
 * result, 605, by sending again. The OTP lists are only built here; sending them is left to the
 * caller.
 */
#include "HostScripts.h"

#include <algorithm>

#include "Commands.h"
#include "TestPhones.h"

namespace phonesim::test {

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step modulo 2^32. The byte is taken from bits 16 to 23 because the
        // lowest bits of such a generator repeat after a few steps.
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

Bytes WithSpare(const Bytes& data, uint32_t page, uint32_t spare) {
    Bytes raw;
    // Two full pages of 2048 bytes with 64 spare bytes each give 2 * 2112 = 4224 bytes. A short
    // last page is not padded before its spare bytes, and spare must be at least 1 because its
    // first byte is written.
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
    d.code = host.Send(cmd::LdSetAdd, U32(address)).code;
    if (d.code != 1) {
        return d;
    }
    const HostResult answer = host.Send(cmd::LdGetMemoryDevice, U32(query), 64);
    d.code = answer.code;
    // The answer is read as two records, the parameters at byte 0 and the device id at byte 52, so
    // it is decoded only at its full 64 bytes.
    if (d.code != 1 || answer.rx.size() != 64) {
        return d;
    }
    d.params = ReadRecord<LoaderParams>(answer.rx, 0);
    d.id = ReadRecord<FlashDeviceId>(answer.rx, 52);
    Bytes frame = ParameterFrame(phone, d.params);
    if (phone.memory.kind == MemoryKind::Emmc) {
        // The host keeps the card's identification answer where the common record goes.
        const HostResult cid = host.Send(cmd::LdGetEmmcCid, {}, 32);
        std::copy(cid.rx.begin(), cid.rx.end(), frame.begin() + sizeof(LoaderParams));
    }
    d.code = host.Send(cmd::LdSetParameters, frame, 52).code;
    return d;
}

int WriteBlocks(CommandLink& host, uint32_t offset, const Bytes& image, uint32_t blockBytes, bool fileSystem,
                uint32_t id, uint32_t rawBlockBytes) {
    // A file system image carries spare bytes, so it advances by raw blocks while the flash
    // address advances by blockBytes. With 135168 raw and 131072 plain bytes, block 3 starts at
    // image byte 405504 but at flash address offset + 393216.
    const size_t perBlock = fileSystem ? rawBlockBytes : blockBytes;
    for (const auto& [command, tx] :
         std::vector<std::pair<int, Bytes>>{{cmd::LdSetPartitionMode, U32s({fileSystem ? 1u : 0u, id})},
                                            {cmd::LdSetPartitionNumber, U32(1)},
                                            {cmd::LdStartPartition, U32(1)},
                                            {cmd::LdSetAdd, U32(offset)}}) {
        const int r = host.Send(command, tx).code;
        if (r != 1) {
            return r;
        }
    }
    for (size_t block = 0; block * perBlock < image.size();) {
        const size_t at = block * perBlock;
        const Bytes chunk(image.begin() + static_cast<std::ptrdiff_t>(at),
                          image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + perBlock)));
        const int r = host.Send(cmd::LdLoadData, chunk).code;
        // The block index is left alone on this path, so the next pass sends the same chunk after
        // the address has been set anew.
        if (r == 605) {
            const int again =
                host.Send(cmd::LdSetAdd, U32(offset + static_cast<uint32_t>(block * blockBytes))).code;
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

Bytes OtpBurnList(uint32_t otpBits, std::initializer_list<std::pair<uint32_t, uint32_t>> values) {
    // For 64 bits and the pair {1, 5} the words are 1, 64, then 0, 0, 0 for register 0 and 1, 1, 5
    // for register 1. A pair with value 0 gives the same words as a register not named, and the
    // last pair for an index wins.
    Bytes list = U32s({1, otpBits});
    for (uint32_t i = 0; i < otpBits / 32; ++i) {
        uint32_t value = 0;
        for (const auto& [index, v] : values) {
            value = index == i ? v : value;
        }
        for (uint32_t w : {value != 0 ? 1u : 0u, i, value}) {
            PutU32Le(list, w);
        }
    }
    return list;
}

Bytes OtpReadList(uint32_t otpBits) {
    const uint32_t registers = otpBits / 32;
    // The byte count covers the words after itself, the 1 and three per register: 512 bits make 16
    // registers and 4 * 49 = 196.
    Bytes list = U32s({4 * (3 * registers + 1), 1});
    for (uint32_t i = 0; i < registers; ++i) {
        for (uint32_t w : {0u, i, 0u}) {
            PutU32Le(list, w);
        }
    }
    return list;
}

Bytes ReadBack(CommandLink& host, uint32_t offset, size_t length, bool raw, size_t frame) {
    Bytes out;
    if (host.Send(cmd::LdSetPartitionMode, U32s({raw ? 1u : 0u, 0})).code != 1 ||
        host.Send(cmd::LdSetAdd, U32(offset)).code != 1) {
        return out;
    }
    // Whole frames are requested, so the last may run past length: 5000 bytes in frames of 2048
    // take three reads, and the 6144 bytes are cut to 5000 below. A failed read ends the loop and
    // keeps what came before it. The frame size must not be zero.
    for (size_t at = 0; at < length; at += frame) {
        const HostResult r = host.Send(cmd::LdReadData, {}, frame);
        if (r.code != 1) {
            break;
        }
        out.insert(out.end(), r.rx.begin(), r.rx.end());
    }
    out.resize(std::min(out.size(), length));
    return out;
}

} // namespace phonesim::test
