#pragma once

#include "app_target/source/Partition.h"
#include "dll_flashdb/source/KvrDb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

class CTargetConfig;

namespace platform {
class WindowChannel;
}

// What the main window does with one slot's sequencer. Set-up calls (GUI thread) are made only while
// the slot's worker is idle (IsWorkerIdle); the worker is then addressed by posted messages and the
// link library's abort functions only.
class ISlotWorker {
public:
    virtual ~ISlotWorker() = default;

    // ---- Link library

    // Bind the serial or the USB link library; false when the library or one of its functions is
    // missing (the functions of the other kind are released either way).
    virtual bool BindUartLink() = 0;
    virtual bool BindUsbLink() = 0;
    // The bound library's version text; nothing when the last binding left it unbound.
    virtual std::optional<std::string> LinkVersion() const = 0;
    // "<library file>: <why>" of the last binding that failed.
    virtual std::string BindFailure() const = 0;
    // Which link the steps of a run use.
    virtual void SetLinkSelected(bool usb) = 0;
    // The bound set-abort function (process-wide on USB) and the bound abort function; nothing when
    // unbound.
    virtual void SetAbort(int flag) = 0;
    virtual void AbortDialog(int slot) = 0;

    // ---- The device of a run
    virtual void SetDevicePath(const std::string& path) = 0;
    virtual void SetPortNumber(const std::string& text) = 0;
    virtual int GetPortNumber() const = 0;

    // ---- Tables (the partition sequencer's)
    virtual void SetMainPartition(int index, const CPartition& partition) = 0;
    virtual void SetBootFileName(const std::string& name) = 0;
    virtual void SetMainFolder(const std::string& folder) = 0;
    virtual void SetMainFile(const std::string& file) = 0;
    virtual void SetBootMajorVersion(int version) = 0;
    virtual void SetBootMinorVersion(int version) = 0;
    virtual void SetTolvoPartition(int index, const CPartition& partition) = 0;
    virtual void SetTolvoFolder(const std::string& folder) = 0;
    virtual void SetTolvoFile(const std::string& file) = 0;
    virtual void SetTableSelection(int selection) = 0;

    // ---- Thread and run
    virtual bool HasThread() const = 0;
    // Creates the worker: InitInstance on this thread, then the message loop.
    virtual void CreateThread() = 0;
    // Re-arms an existing worker for the next run.
    virtual void InitInstance() = 0;
    // No message in hand and none queued.
    virtual bool IsWorkerIdle() const = 0;
    // Frees the download's buffers (the images stay); only while the worker is idle.
    virtual void ReleaseMemory() = 0;
    virtual void SetMainWindow(platform::WindowChannel* channel) = 0;
    virtual void SetSequencerId(int slot) = 0;
    virtual void SetAppVersion(const std::string& version) = 0;
    virtual void SetStartTick(uint32_t tick) = 0;
    virtual bool SetTarget(CTargetConfig* target, const std::string& workFolder,
                           const std::string& logFile) = 0;
    // Reads the loader images and the application file (GUI thread, before the run).
    virtual bool InitSeq() = 0;
    virtual void SetFlashDatabase(KVRDB_GetFlashType_t getType, KVRDB_GetFlashName_t getName,
                                  KVRDB_SetEmbeddedFlashParameter_t setParameter, void** database) = 0;
    virtual void SetPageSize(int bytes) = 0;
    // Queues a thread message for the worker (first parameter the slot, second 0).
    virtual bool Post(uint32_t message, int slot) = 0;
    // The memory type the run detected (atomic).
    virtual int GetMemoryType() const = 0;
    // Stops the worker for good: the message in hand ends, the link is closed. Idempotent.
    virtual void Shutdown() = 0;

    // ---- The OTP buffer (what the last run read or burnt), shown and edited by the advanced settings
    // dialog while the worker is idle
    virtual std::span<int> OtpBuffer() = 0;
    virtual void ClearOtpBufferFilled() = 0;
};
