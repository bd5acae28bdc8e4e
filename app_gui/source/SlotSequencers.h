#pragma once

#include "app_gui/source/SequencerPort.h"

#include <memory>
#include <span>
#include <string>

namespace phonesim {
struct LoaderResource;
}

// The eight slots' sequencers, owned by the main window for its lifetime.
class ISlotSequencers {
public:
    static constexpr int kSlots = 8;

    virtual ~ISlotSequencers() = default;
    // Slot 0..7.
    virtual ISequencerPort& Slot(int slot) = 0;
    // Before the window goes: every worker stopped (the message in hand ends, links closed).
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
