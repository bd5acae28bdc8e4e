#pragma once

#include "app_sequencer/source/RunImages.h"
#include "app_sequencer/source/SequencerTypes.h"
#include "app_sequencer/source/SlotJob.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

class CTargetConfig;

// A slot's link library as its last binding left it.
struct LinkBinding {
    std::optional<std::string> version; // the bound library's version text; none while unbound
    std::string failure;                // "<library file>: <why>" of the last binding that failed
};

// What the window reads of a slot's worker while it runs (all of it safe to read then).
struct WorkerState {
    bool thread = false; // the worker's thread exists (it was created by the slot's first job)
    bool idle = true;    // no message in hand and none queued
    int memoryType = MEMORY_TYPE_NOT_DETECTED; // the memory type the run detected
    int portNumber = 0; // the port number the worker took from the port text when it opened the link
};

// What the main window does with one slot's sequencer. Set-up calls (GUI thread) are made only while
// the slot's worker is idle (WorkerState::idle); the worker is then addressed by posted messages and the
// link library's abort functions only.
class ISlotWorker {
public:
    virtual ~ISlotWorker() = default;

    // ---- Link library

    // Binds the USB or the serial link library; false when the library or one of its functions is
    // missing (the functions of the other kind are released either way).
    virtual bool Bind(bool usb) = 0;
    virtual LinkBinding Binding() const = 0;
    // Which link the steps use until a job brings its own (the operator's link choice).
    virtual void SetLinkSelected(bool usb) = 0;
    // The bound set-abort function (process-wide on USB) and the bound abort function; nothing when
    // unbound.
    virtual void SetAbort(int flag) = 0;
    virtual void AbortDialog(int slot) = 0;

    // ---- The phone of a run (given at its arrival, or by the serial slot's port)
    virtual void SetDevicePath(const std::string& path) = 0;
    virtual void SetPortNumber(const std::string& text) = 0;

    // ---- The run

    // Takes the run's job as slot `slot`, then readies the worker for it: created on the slot's first
    // job (true; InitInstance on this thread, then the message loop), re-armed on every later one.
    virtual bool TakeJob(int slot, const SlotJob& job) = 0;
    // Keeps the run's target (not owned), working folder and main log, then reads the loader images and
    // the application file (GUI thread, before the run), or takes those `shared` holds for the same
    // target, folder and link; images read whole are left in `shared` for the run's next slot. False
    // without a target or when an image does not read.
    virtual bool InitSeq(CTargetConfig* target, const std::string& workFolder, const std::string& logFile,
                         SharedRunImages& shared) = 0;
    // Lets the last run go: its images and the release START held for it (the tables' files); only
    // while the worker is idle.
    virtual void DropLastRun() = 0;
    // Queues a thread message for the worker (first parameter the slot, second 0).
    virtual bool Post(uint32_t message, int slot) = 0;
    virtual WorkerState State() const = 0;
    // Frees the download's buffers (the images stay); only while the worker is idle.
    virtual void ReleaseMemory() = 0;

    // ---- The OTP buffer (what the last run read or burnt), shown and edited by the advanced settings
    // dialog while the worker is idle
    virtual std::span<int> OtpBuffer() = 0;
    virtual void ClearOtpBufferFilled() = 0;
};
