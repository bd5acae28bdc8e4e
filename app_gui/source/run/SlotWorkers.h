#pragma once

#include "app_sequencer/source/SequencerTypes.h"
#include "run/SlotWorker.h"

#include <memory>
#include <string>

// The eight slots' sequencers, owned by the main window for its lifetime.
class ISlotWorkers {
public:
    static constexpr int kSlots = 8;

    virtual ~ISlotWorkers() = default;
    // Slot 0..7.
    virtual ISlotWorker& Slot(int slot) = 0;
    // Before the window goes: every worker stopped (the message in hand ends, links closed).
    virtual void Shutdown() = 0;
};

// The link library files the window binds.
struct LinkLibraryNames {
    std::string uart = "libkvruart.so";
    std::string usb = "libkvrusb.so";
};

// The program's sequencers, with the LOADER resources they download (kept for the runs), of a sequencer
// kind: the partition sequencer (the one the window runs) or the single-binary one.
std::unique_ptr<ISlotWorkers> MakeSlotWorkers(const LoaderResourceTable& loaders, LinkLibraryNames names = {},
                                              uint8_t kind = SEQUENCER_KIND_MULTIPLE_FILE);
