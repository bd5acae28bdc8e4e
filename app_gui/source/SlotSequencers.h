#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace phonesim {
struct LoaderResource;
}

// What the main window needs of one slot's sequencer for now: binding a link library into it and the
// bound library's version text.
class ISlotSequencer {
public:
    virtual ~ISlotSequencer() = default;
    // Bind the serial or the USB link library; false when the library or one of its functions is
    // missing (the functions of the other kind are released either way).
    virtual bool BindUartLink() = 0;
    virtual bool BindUsbLink() = 0;
    // The bound KORVANE_GetDllVersion's text; nothing when the last binding left it unbound.
    virtual std::optional<std::string> LinkVersion() const = 0;
    // "<library file>: <why>" of the last binding that failed.
    virtual std::string BindFailure() const = 0;
};

// The eight slots' sequencers, owned by the main window for its lifetime.
class ISlotSequencers {
public:
    static constexpr int kSlots = 8;

    virtual ~ISlotSequencers() = default;
    // Slot 0..7.
    virtual ISlotSequencer& Slot(int slot) = 0;
    // Before the window goes: stop every worker (channel closed, abort flags set, workers joined).
    virtual void Shutdown() = 0;
};

// The link library files the window binds.
struct LinkLibraryNames {
    std::string uart = "libkvruart.so";
    std::string usb = "libkvrusb.so";
};

// The program's sequencers, with the LOADER resources they download (kept for the runs).
std::unique_ptr<ISlotSequencers> MakeSlotSequencers(std::span<const phonesim::LoaderResource> loaders,
                                                    LinkLibraryNames names = {});
