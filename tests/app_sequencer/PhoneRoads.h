#pragma once

// Runs against simulated phones through the loaded link libraries. The test sequencer's steps stand in
// for the boot-ROM and loader dialogues (the dialogue roads run those): they do what the core gives
// them, the boot ROM receives the run's first image in internal RAM and starts it, and the loader that
// then runs answers.

#include "SequencerFixture.h"
#include "SilentLine.h"

#include "link/LinkCommands.h"
#include "phonesim/usb/SimBus.h"
#include "platform/serial/PseudoTerminal.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/usb/UsbBus.h"

#include <memory>
#include <poll.h>
#include <unistd.h>

namespace seqtest {

class PhoneRoads : public SequencerFixture {
protected:
    // Boot ROM: the boot image into internal RAM, started; on USB the link is closed while the phone
    // comes back with the loader running. Loader: the link opened again (USB) and the version read.
    void ScriptLoaderRoad() {
        seq->brInitializeDialog = [] { return 1; };
        seq->processBootRomCmd = [this] {
            const uint32_t base = target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
            uint32_t offset = 0;
            seq->DownloadViaBootRom(base, *seq->BootImage(), 0, offset);
            seq->ExecuteViaBootRom(base, 0);
            if (seq->IsUsbSelected() == 1) {
                seq->CloseLinkNow();
            }
            seq->Step() = 9;
            return 1;
        };
        seq->processLoaderCmd = [this] {
            if (seq->IsUsbSelected() == 1) {
                if (const int r = seq->OpenLink(); r != 1) {
                    return r;
                }
            }
            std::vector<uint8_t> version(64);
            const int r = seq->Link().Send(CMD_LD_GET_VERSION, {}, version, 1000);
            if (r != 1 && r != 307) { // a serial answer shorter than asked for
                return r;
            }
            loaderVersion = std::string(reinterpret_cast<const char*>(version.data()));
            seq->Step() = kStepDone;
            if (seq->IsUsbSelected() == 1) {
                seq->SendFinish();
                seq->CloseLinkNow();
            }
            return 1;
        };
    }

    // Worker only: asks the running loader for the memory at `address` (`code` 6: RAM there).
    int QueryMemory(uint32_t address, uint8_t code) {
        uint8_t bytes[4];
        CSequencer::WriteU32Le(address, bytes);
        if (const int r = seq->Link().Send(CMD_LD_SET_ADD, bytes, {}, 1000); r != 1) {
            return r;
        }
        const uint8_t query[4] = {code, 0, 0, 0};
        std::vector<uint8_t> answer(64);
        return seq->Link().Send(CMD_LD_GET_MEMORY_DEVICE, query, answer, 1000);
    }

    std::string loaderVersion;
};

using testsupport::SilentLine;

// The same on USB: a simulated bus as the process bus.
class UsbRoads : public PhoneRoads {
protected:
    // Plugs a phone of the keys; fails the test when it cannot.
    UsbPhone Plug(const std::string& keys) {
        UsbPhone phone;
        const std::string error = PlugUsbPhone(*sim, keys, phone);
        EXPECT_EQ(error, "");
        return phone;
    }

    std::shared_ptr<phonesim::SimBus> sim = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{sim};
};

} // namespace seqtest
