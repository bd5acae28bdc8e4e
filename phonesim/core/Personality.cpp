#include "phonesim/core/Personality.h"

#include <cstdio>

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

Switch StartImage(Chip& chip, Memory& memory, uint64_t offset, uint32_t delayMs) {
    Switch crash{PersonalityKind::Silent, std::nullopt, delayMs};
    char where[64];
    std::snprintf(where, sizeof where, "offset 0x%llX", static_cast<unsigned long long>(offset));
    Bytes header;
    if (!memory.Read(offset, sizeof(LoaderImageHeader), false, header).ok()) {
        chip.Log(std::string("execute outside the memory at ") + where + ": the chip runs away");
        return crash;
    }
    const uint32_t size = ClaimedImageSize(header);
    Bytes image;
    if (size == 0 || !memory.Read(offset, size, false, image).ok()) {
        chip.Log(std::string("no image at ") + where + ": the chip runs away");
        return crash;
    }
    const auto info = ParseLoaderImage(image);
    if (!info) {
        chip.Log(std::string("damaged image at ") + where + ": the chip runs away");
        return crash;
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
    // The loader reads its link tag to know how to talk; a wrong one leaves it mute.
    const bool usb = chip.Config().link == LinkKind::Usb;
    const bool tagOk = usb ? (info->linkTag == "USBF" || info->linkTag == "USBH") : info->linkTag == "UART";
    if (!tagOk) {
        chip.Log("loader " + std::to_string(info->resourceId) + " has link tag '" + info->linkTag +
                 "' and cannot talk on this link");
        return crash;
    }
    return {info->kind == ImageKind::MainLoader ? PersonalityKind::MainLoader
                                                : PersonalityKind::LoaderOfMainLoader,
            info, delayMs};
}

} // namespace phonesim
