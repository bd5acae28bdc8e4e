/*
 * Builds and recognises the simulated phone's images, and turns bytes into Intel HEX text and
 * back. Building and parsing share one CRC helper that blanks the fields filled in after the
 * build, so a link tag or signature written later does not spoil the check. Parsing takes the size
 * the header claims, then tests the kind, the signature offset and the CRC over just that many
 * bytes. The HEX functions know nothing of the image format and work on any bytes.
 */
#include "phonesim/core/LoaderImage.h"

#include "platform/text/Hex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "app_target/source/Crc.h"

namespace phonesim {

namespace {

constexpr char kMagic[4] = {'P', 'S', 'I', 'M'};
constexpr uint8_t kFormatVersion = 1;

// The CRC field itself, the link tag and the signature area count as zeros: the CRC is written into
// the image, the host writes the others after it was built.
uint32_t ImageCrc(Bytes image, SignatureArea area) {
    // The image was taken by value, so this blanking leaves the caller's bytes as they are.
    std::memset(image.data() + offsetof(LoaderImageHeader, crc), 0, 4);
    std::memset(image.data() + kLinkTagOffset, 0, 4);
    if (area.offset != 0 && area.offset < image.size()) {
        // The area is cut at the image's end: in 1000 bytes, an area of 256 at offset 900 clears
        // only the last 100.
        std::memset(image.data() + area.offset, 0, std::min<size_t>(area.length, image.size() - area.offset));
    }
    return Crc::Of(image);
}

} // namespace

Bytes BuildLoaderImage(ImageKind kind, uint32_t resourceId, uint32_t supports, std::string_view version,
                       size_t bodySize, SignatureArea area) {
    Bytes image(kImageBodyOffset + bodySize, 0);
    LoaderImageHeader h{};
    std::memcpy(h.magic, kMagic, 4);
    h.formatVersion = kFormatVersion;
    h.kind = static_cast<uint8_t>(kind);
    h.resourceId = resourceId;
    h.imageSize = static_cast<uint32_t>(image.size());
    h.supports = supports;
    // At most 39 characters are copied into the zeroed field, so a NUL always ends the text; a
    // longer version is cut.
    std::memcpy(h.version, version.data(), std::min(version.size(), sizeof(h.version) - 1));
    std::memcpy(image.data(), &h, sizeof(h));
    std::memcpy(image.data() + kLinkTagOffset, kLinkTagPlaceholder.data(), 4);
    // Filler that looks like code and differs between images (xorshift from the id).
    uint32_t x = 0x9E3779B9u ^ (resourceId * 2654435761u);
    for (size_t i = kImageBodyOffset; i < image.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<uint8_t>(x);
    }
    // The offset word is itself covered by the CRC, so it has to be in place before the CRC is
    // taken.
    SetU32Le(image.data() + kSignatureOffsetField, area.offset);
    if (area.offset != 0 && area.offset < image.size()) {
        // Blanked after the filler, which ran over the whole body.
        std::fill_n(image.begin() + area.offset, std::min<size_t>(area.length, image.size() - area.offset),
                    0);
    }
    // Taken last, since any later change outside the blanked fields would make ParseLoaderImage
    // refuse the image.
    const uint32_t crc = ImageCrc(image, area);
    std::memcpy(image.data() + offsetof(LoaderImageHeader, crc), &crc, 4);
    return image;
}

// Only the magic and the format version are checked here, so a caller can learn the size before it
// has the whole image; the size itself is unproven until ParseLoaderImage has compared it with the
// bytes and the CRC.
uint32_t ClaimedImageSize(ByteView header) {
    if (header.size() < sizeof(LoaderImageHeader) || std::memcmp(header.data(), kMagic, 4) != 0) {
        return 0;
    }
    LoaderImageHeader h;
    std::memcpy(&h, header.data(), sizeof(h));
    return h.formatVersion == kFormatVersion ? h.imageSize : 0;
}

std::optional<LoaderImageInfo> ParseLoaderImage(ByteView bytes, uint32_t signatureLength) {
    const uint32_t size = ClaimedImageSize(bytes);
    // A header that is not ours claims 0 and fails the first test too. Bytes after the claimed
    // size are allowed and ignored.
    if (size < kImageBodyOffset || size > bytes.size()) {
        return std::nullopt;
    }
    LoaderImageHeader h;
    std::memcpy(&h, bytes.data(), sizeof(h));
    if (h.kind < static_cast<uint8_t>(ImageKind::LoaderOfMainLoader) ||
        h.kind > static_cast<uint8_t>(ImageKind::Application)) {
        return std::nullopt;
    }
    const Bytes image(bytes.begin(), bytes.begin() + size);
    // An area over the fixed part would take the header out of the CRC.
    const SignatureArea area{ReadU32Le(image, kSignatureOffsetField), signatureLength};
    // Once a signature is in place, `signatureLength` must cover it, or its bytes count in the CRC
    // and the image is refused.
    if ((area.offset != 0 && area.offset < kImageBodyOffset) || ImageCrc(image, area) != h.crc) {
        return std::nullopt;
    }
    LoaderImageInfo info;
    info.kind = static_cast<ImageKind>(h.kind);
    info.resourceId = h.resourceId;
    info.size = size;
    info.supports = h.supports;
    // The length is capped at the field's 40 bytes, so a version without a NUL does not run on
    // into the link tag.
    info.version.assign(h.version, strnlen(h.version, sizeof(h.version)));
    info.linkTag.assign(reinterpret_cast<const char*>(image.data() + kLinkTagOffset), 4);
    info.signatureOffset = area.offset;
    return info;
}

std::string EncodeIntelHex(ByteView data, uint32_t loadAddress) {
    // A record is ':', count, address, type, data and checksum in hex digits, then CRLF; the text is
    // sized once and filled in place.
    constexpr size_t kRecordChars = 1 + 2 * (1 + 2 + 1 + 1) + 2;
    const size_t dataRecords = (data.size() + 15) / 16;
    // Measured from the start of the first 64 KB bank, so that the shift below counts the banks
    // touched: 32 bytes at 0x1FFF0 give 0xFFF0 + 31 = 0x1000F, hence two extended address records.
    const uint64_t span = data.empty() ? 0 : uint64_t{loadAddress & 0xFFFFu} + data.size() - 1;
    const size_t extRecords = data.empty() ? 0 : static_cast<size_t>(span >> 16) + 1;
    std::string out(
        dataRecords * kRecordChars + 2 * data.size() + extRecords * (kRecordChars + 4) + kRecordChars, '\0');
    char* at = out.data();
    auto record = [&at](uint8_t type, uint16_t address, ByteView payload) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        uint8_t sum = static_cast<uint8_t>(payload.size() + (address >> 8) + (address & 0xFF) + type);
        auto byte = [&at](uint8_t b) {
            *at++ = kDigits[b >> 4];
            *at++ = kDigits[b & 15];
        };
        *at++ = ':';
        byte(static_cast<uint8_t>(payload.size()));
        byte(static_cast<uint8_t>(address >> 8));
        byte(static_cast<uint8_t>(address));
        byte(type);
        for (uint8_t b : payload) {
            byte(b);
            sum = static_cast<uint8_t>(sum + b);
        }
        // The two's complement makes all bytes of a record add up to 0 modulo 256: the end record
        // sums to 1 and closes with FF, giving :00000001FF.
        byte(static_cast<uint8_t>(-sum));
        *at++ = '\r';
        *at++ = '\n';
    };
    // No 16-bit upper half equals this, so the first data record gets an extended address record
    // even at address 0.
    uint32_t upper = 0xFFFFFFFFu;
    for (size_t pos = 0; pos < data.size(); pos += 16) {
        const uint32_t address = loadAddress + static_cast<uint32_t>(pos);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const uint8_t ext[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            record(0x04, 0, ByteView(ext, 2));
        }
        record(0x00, static_cast<uint16_t>(address),
               data.subspan(pos, std::min<size_t>(16, data.size() - pos)));
    }
    record(0x01, 0, {});
    // The sizing can be too large: 16 bytes at 0xFFF8 touch two banks but make one record, which
    // needs one extended address record. The unused tail goes here.
    out.resize(static_cast<size_t>(at - out.data()));
    return out;
}

std::optional<Bytes> DecodeIntelHex(std::string_view text, uint32_t* loadAddress) {
    // A text whose records lie far apart would size a huge image; no loader is that big.
    constexpr uint64_t kMaxSpan = 16u << 20;
    constexpr size_t kMaxRecord = 5 + 255; // count, address, type, data, checksum
    // The data in the order it comes, as runs of contiguous addresses over one buffer: a later record
    // over the same address wins, as it would in memory.
    struct Run {
        uint64_t start;
        size_t offset; // in `data`
        size_t size;
    };
    Bytes data;
    std::vector<Run> runs;
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    uint32_t upper = 0;
    bool ended = false;
    size_t pos = 0;
    std::array<uint8_t, kMaxRecord> rec{};
    while (pos < text.size() && !ended) {
        size_t eol = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, eol == std::string_view::npos ? text.size() - pos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        // The shortest record is ':' and ten digits. The upper bound keeps the loop below within
        // `rec`.
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0 ||
            (line.size() - 1) / 2 > kMaxRecord) {
            return std::nullopt;
        }
        const size_t length = (line.size() - 1) / 2;
        uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i) {
            const int byte = platform::text::HexPairValue(line[1 + 2 * i], line[2 + 2 * i]);
            if (byte < 0) {
                return std::nullopt;
            }
            rec[i] = static_cast<uint8_t>(byte);
            sum = static_cast<uint8_t>(sum + rec[i]);
        }
        // The sum includes the checksum byte, so an intact record gives 0; the count must also
        // match the digits present.
        if (sum != 0 || length != static_cast<size_t>(rec[0]) + 5) {
            return std::nullopt;
        }
        const uint16_t address = static_cast<uint16_t>(rec[1] << 8 | rec[2]);
        switch (rec[3]) {
        case 0x00: {
            const size_t n = rec[0];
            const uint64_t at = (static_cast<uint64_t>(upper) << 16) + address;
            if (n == 0) {
                break;
            }
            // Computed in 64 bits, so a record ending exactly at 4 GB passes and one byte more is
            // caught instead of wrapping to 0.
            if (at + n > (uint64_t{1} << 32)) {
                return std::nullopt; // runs past the end of the address space
            }
            low = std::min(low, at);
            high = std::max(high, at + n);
            // Checked before the record is kept, which bounds the buffer allocated for the result
            // at 16 MB.
            if (high - low > kMaxSpan) {
                return std::nullopt;
            }
            // Extending the last run is valid only because its bytes are also the last in `data`;
            // a new run notes the buffer's size before its bytes are appended.
            if (!runs.empty() && runs.back().start + runs.back().size == at) {
                runs.back().size += n;
            } else {
                runs.push_back({at, data.size(), n});
            }
            data.insert(data.end(), rec.begin() + 4, rec.begin() + 4 + static_cast<std::ptrdiff_t>(n));
            break;
        }
        case 0x01:
            ended = true;
            break;
        case 0x04:
            if (rec[0] != 2) {
                return std::nullopt;
            }
            // Stays in force for the data records that follow until another such record: 0x0001
            // here and address 0x0010 there give 0x10010.
            upper = static_cast<uint32_t>(rec[4] << 8 | rec[5]);
            break;
        default:
            break; // start addresses and segment records carry nothing we place
        }
    }
    // Without an end record the text may have been cut short, so nothing of it is used.
    if (!ended) {
        return std::nullopt;
    }
    Bytes out;
    // A text with an end record but no data gives empty bytes, not a failure, and leaves
    // `*loadAddress` unwritten.
    if (!runs.empty()) {
        out.assign(high - low, 0xFF);
        for (const Run& r : runs) {
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(r.offset), r.size,
                        out.begin() + static_cast<std::ptrdiff_t>(r.start - low));
        }
        if (loadAddress != nullptr) {
            *loadAddress = static_cast<uint32_t>(low);
        }
    }
    return out;
}

} // namespace phonesim
