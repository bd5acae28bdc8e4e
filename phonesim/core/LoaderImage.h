#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "phonesim/core/Bytes.h"

// The images the simulated phone recognises and "runs": the built-in loader stand-ins and the
// application stand-ins tests may write into flash. An image starts with a header of our own; the
// four bytes at offset 64 are the link tag the host writes before it sends the image, and the word
// at offset 68 is the offset of a signature area (0: none).
namespace phonesim {

enum class ImageKind : uint8_t {
    LoaderOfMainLoader = 1, // brings the main loader into RAM and starts it
    MainLoader = 2,         // drives the flash
    SerialFirstStage = 3,   // first stage sent as Intel HEX over a serial link
    Application = 4,        // the phone's own software
};

// What a loader can drive (bit set in the header).
enum Support : uint32_t {
    kSupportNor = 1u << 0,
    kSupportNand = 1u << 1,
    kSupportPellix = 1u << 2,
    kSupportEmmc = 1u << 3,
    kSupportRam = 1u << 4, // RAM on the external bus and S/D-DRAM
    kSupportOtp = 1u << 5,
};

struct LoaderImageHeader {
    char magic[4]; // "PSIM"; chosen so that its bytes carry no protection bit when read as an OTP word
    uint8_t formatVersion;
    uint8_t kind;
    uint8_t pad0[2];
    uint32_t resourceId;
    uint32_t imageSize; // the whole image, this header included
    uint32_t supports;
    uint32_t crc;     // system CRC of the image with the link tag and the signature area taken as zeros
    char version[40]; // the version text the loader reports, NUL padded
};
static_assert(sizeof(LoaderImageHeader) == 64);
static_assert(offsetof(LoaderImageHeader, resourceId) == 8);
static_assert(offsetof(LoaderImageHeader, crc) == 20);
static_assert(offsetof(LoaderImageHeader, version) == 24);

constexpr size_t kLinkTagOffset = 64;
constexpr size_t kSignatureOffsetField = 68;
constexpr size_t kImageBodyOffset = 72;
// The placeholder a built-in image carries where the host writes its link tag.
constexpr std::string_view kLinkTagPlaceholder = "----";

struct LoaderImageInfo {
    ImageKind kind = ImageKind::MainLoader;
    uint32_t resourceId = 0;
    uint32_t size = 0;
    uint32_t supports = 0;
    std::string version;
    // The link it talks on: the four characters at offset 64, or the tag of the loader that started it.
    std::string linkTag;
    uint32_t signatureOffset = 0; // of its signature area, from the image's start; 0: none
};

// The area of an image that the chip's signature fills once the image is in memory: the host reads
// its offset from the word at 68 and writes the signature there, so the CRC takes it as zeros.
struct SignatureArea {
    uint32_t offset = 0; // 0: none; else at least kImageBodyOffset
    uint32_t length = 0; // the chip's signature length
};

// A recognisable image of `bodySize` bytes after the fixed part; the body is filler derived from
// the resource id, the signature area (inside or beyond the image) zeros.
Bytes BuildLoaderImage(ImageKind kind, uint32_t resourceId, uint32_t supports, std::string_view version,
                       size_t bodySize, SignatureArea area = {});
// The image at the start of `bytes`, when its header, size and CRC hold; anything else is not an
// image the phone can run. `signatureLength` bytes at the signature offset are not looked at.
std::optional<LoaderImageInfo> ParseLoaderImage(ByteView bytes, uint32_t signatureLength = 0);
// Size an image claims, read from a header alone (0 when the header is not ours).
uint32_t ClaimedImageSize(ByteView header);

// Intel HEX with 16 data bytes a record, extended linear address records and CRLF line ends.
std::string EncodeIntelHex(ByteView data, uint32_t loadAddress);
// Bytes from the lowest address of the text on (gaps read 0xFF); none on a malformed text.
std::optional<Bytes> DecodeIntelHex(std::string_view text, uint32_t* loadAddress = nullptr);

} // namespace phonesim
