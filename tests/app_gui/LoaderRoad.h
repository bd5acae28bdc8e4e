#pragma once

// The road the run tests give their sequencer workers until the partition sequencer runs the slots:
// the boot image into internal RAM and started (on USB the link closed while the phone comes back with
// the loader), then the loader's version read and the end reported.

#include "TestSequencer.h"

#include "app_target/source/MemoryDevice.h"
#include "app_target/source/TargetConfig.h"
#include "link/LinkCommands.h"
#include "platform/usb/UsbBus.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace runfakes {

// `target` gives the run's target; while `racing` holds, the boot ROM step waits for its phone to be
// back on the bus (its events queued) before it reports.
inline void ScriptLoaderRoad(seqtest::CTestSequencer& seq, std::function<const CTargetConfig*()> target,
                             const std::atomic<bool>* racing = nullptr) {
    seq.brInitializeDialog = [] { return 1; };
    seq.processBootRomCmd = [&seq, target, racing] {
        const uint32_t base = target()->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
        uint32_t offset = 0;
        if (const int r = seq.DownloadViaBootRom(base, *seq.BootImage(), 0, offset); r != 1) {
            return r;
        }
        seq.ExecuteViaBootRom(base, 0);
        if (seq.IsUsbSelected() == 1) {
            seq.CloseLinkNow();
        }
        const std::string name(LinkRecordDevicePath(seq.Record()));
        for (int i = 0; i < 1000000 && racing != nullptr && racing->load(); ++i) {
            if (platform::usb::ProcessBus()->Find(name)) {
                break;
            }
            std::this_thread::yield();
        }
        seq.Step() = 9;
        return 1;
    };
    seq.processLoaderCmd = [&seq] {
        if (seq.IsUsbSelected() == 1) {
            if (const int r = seq.OpenLink(); r != 1) {
                return r;
            }
        }
        std::vector<uint8_t> version(64);
        const int r = seq.Link().Send(CMD_LD_GET_VERSION, {}, version, 1000);
        if (r != 1 && r != 307) { // a serial answer shorter than asked for
            return r;
        }
        seq.Step() = kStepDone;
        if (seq.IsUsbSelected() == 1) {
            seq.SendFinish();
            seq.CloseLinkNow();
        }
        return 1;
    };
}

} // namespace runfakes
