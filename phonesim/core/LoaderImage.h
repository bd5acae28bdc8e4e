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
    uint32_t crc;     // system CRC of the image with the link tag taken as four zero bytes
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
    std::string linkTag; // the four characters at offset 64
};

// A recognisable image of `bodySize` bytes after the fixed part; the body is filler derived from
// the resource id.
Bytes BuildLoaderImage(ImageKind kind, uint32_t resourceId, uint32_t supports, std::string_view version,
                       size_t bodySize);
// The image at the start of `bytes`, when its header, size and CRC hold; anything else is not an
// image the phone can run.
std::optional<LoaderImageInfo> ParseLoaderImage(ByteView bytes);
// Size an image claims, read from a header alone (0 when the header is not ours).
uint32_t ClaimedImageSize(ByteView header);

// Intel HEX with 16 data bytes a record, extended linear address records and CRLF line ends.
std::string EncodeIntelHex(ByteView data, uint32_t loadAddress);
// Bytes from the lowest address of the text on (gaps read 0xFF); none on a malformed text.
std::optional<Bytes> DecodeIntelHex(std::string_view text, uint32_t* loadAddress = nullptr);

} // namespace phonesim
