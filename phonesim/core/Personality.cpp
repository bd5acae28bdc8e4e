#include "phonesim/core/Personality.h"

#include <cstdio>

#include "phonesim/core/Signature.h"

namespace phonesim {

const char* PersonalityName(PersonalityKind kind) {
    switch (kind) {
    case PersonalityKind::BootRom:
        return "boot ROM";
    case PersonalityKind::LoaderOfMainLoader:
        return "loader of the main loader";
    case PersonalityKind::MainLoader:
        return "main loader";
    case PersonalityKind::Application:
        return "application";
    case PersonalityKind::Silent:
        return "silent";
    }
    return "?";
}

Outcome Refuse(Chip& chip, uint8_t status, const std::string& why) {
    chip.Warn(why);
    Outcome o;
    o.status = status;
    return o;
}

namespace {

// The image at `offset`, or why there is none.
std::optional<LoaderImageInfo> ReadImage(const Chip& chip, const Memory& memory, uint64_t offset,
                                         std::string& why) {
    char where[64];
    std::snprintf(where, sizeof where, "offset 0x%llX", static_cast<unsigned long long>(offset));
    Bytes header;
    if (!memory.Read(offset, sizeof(LoaderImageHeader), false, header).ok()) {
        why = std::string("execute outside the memory at ") + where;
        return std::nullopt;
    }
    const uint32_t size = ClaimedImageSize(header);
    Bytes image;
    if (size == 0 || !memory.Read(offset, size, false, image).ok()) {
        why = std::string("no image at ") + where;
        return std::nullopt;
    }
    auto info = ParseLoaderImage(image, chip.Identity().signatureLength);
    if (!info) {
        why = std::string("damaged image at ") + where;
    }
    return info;
}

bool TalksOn(const Chip& chip, std::string_view tag) {
    return chip.Config().link == LinkKind::Usb ? (tag == "USBF" || tag == "USBH") : tag == "UART";
}

// A protected chip authenticates an image with a signature area: the area must hold the chip's own
// signature. An open chip does not look.
bool SignatureHolds(const Chip& chip, const Memory& memory, uint64_t offset, const LoaderImageInfo& info) {
    if (info.signatureOffset == 0 || chip.Protected().kind == Protection::None) {
        return true;
    }
    const ChipIdentity& id = chip.Identity();
    Bytes held;
    return memory.Read(offset + info.signatureOffset, id.signatureLength, false, held).ok() &&
           held == ChipDigest(id, "signature", id.signatureLength);
}

} // namespace

std::optional<LoaderImageInfo> ImageAt(const Chip& chip, const Memory& memory, uint64_t offset) {
    std::string why;
    return ReadImage(chip, memory, offset, why);
}

Switch StartImage(Chip& chip, Memory& memory, uint64_t offset, uint32_t delayMs, std::string_view startedBy) {
    Switch crash{PersonalityKind::Silent, std::nullopt, delayMs};
    std::string why;
    auto info = ReadImage(chip, memory, offset, why);
    if (!info) {
        chip.Log(why + ": the chip runs away");
        return crash;
    }
    if (!SignatureHolds(chip, memory, offset, *info)) {
        chip.Warn("image " + std::to_string(info->resourceId) +
                  " does not hold this chip's signature: the protected chip does not start it");
        Switch refused;
        refused.refused = true;
        return refused;
    }
    switch (info->kind) {
    case ImageKind::Application:
        return {PersonalityKind::Application, info, delayMs};
    case ImageKind::SerialFirstStage:
        // It talks on the serial line; it came as Intel HEX, which carries no link tag.
        if (chip.Config().link != LinkKind::Serial) {
            chip.Log("a serial first stage cannot run over USB");
            return crash;
        }
        return {PersonalityKind::LoaderOfMainLoader, info, delayMs};
    case ImageKind::LoaderOfMainLoader:
    case ImageKind::MainLoader:
        break;
    }
    // The loader reads its link tag to know how to talk; a wrong one leaves it mute. Only the image the
    // boot ROM receives carries one: the loader that starts another tells it its link.
    if (TalksOn(chip, startedBy)) {
        info->linkTag = std::string(startedBy);
    } else if (!TalksOn(chip, info->linkTag)) {
        chip.Log("loader " + std::to_string(info->resourceId) + " has link tag '" + info->linkTag +
                 "' and cannot talk on this link");
        return crash;
    }
    return {info->kind == ImageKind::MainLoader ? PersonalityKind::MainLoader
                                                : PersonalityKind::LoaderOfMainLoader,
            info, delayMs};
}

} // namespace phonesim
