#pragma once

// The sequencer's own dialogues against simulated phones through the loaded link libraries: the boot-ROM
// dialogue and its step machine run as they are, the flash database is libkvrdb.so bound by name, and
// the loader phase (the partition sequencer's) is played by a road that opens the loader dialogue and
// sends the parameter frame.

#include "PhoneRoads.h"

#include "FlashDb.h"
#include "phonesim/serial/SerialPhone.h"
#include "platform/serial/SerialPortMap.h"

#include <gmock/gmock.h>

#include <memory>
#include <string>

namespace seqtest {

// The version text the simulated loaders report (the program's own).
inline constexpr const char* kSimLoaderVersion = "7.5.3 Tolvo v0.4 Lite";

// The memory type a run has on the target's current location, as the partition sequencer finds it.
inline int MemoryTypeOfLocation(const CTargetConfig& t) {
    const int index = t.GetCurMemory();
    const CMemoryDevice* d = t.GetMemoryDevice(index);
    if (index == MEMORY_DEVICE_NAND) {
        return MEMORY_TYPE_NAND;
    }
    if (index == MEMORY_DEVICE_SDRAM) {
        return MEMORY_TYPE_SD_DRAM;
    }
    if (index == MEMORY_DEVICE_EMMC1 || index == MEMORY_DEVICE_EMMC2) {
        return MEMORY_TYPE_EMMC;
    }
    if (d->GetSpecificLocationType() == LOCATION_TYPE_NOR_FLASH) {
        return MEMORY_TYPE_NOR;
    }
    if (d->GetSpecificLocationType() == LOCATION_TYPE_PELLIX_FLASH) {
        return MEMORY_TYPE_PELLIX;
    }
    return MEMORY_TYPE_RAM;
}

// The phone of a road, on USB or on a serial port.
struct RoadPhone {
    UsbPhone usb;
    std::unique_ptr<phonesim::SerialPhone> serial;

    // `look` at the phone's core, under the serial phone's lock where it has one.
    template <class F>
    auto Inspect(F&& look) {
        return serial ? serial->Inspect(look) : look(usb.Core());
    }
};

class DialogueFixture : public UsbRoads {
protected:
    void SetUp() override { platform::serial::SetScanDevices(false); }

    // Target `id` with its own dialogues on the link of that kind (the window chooses it before the
    // images are read); the loader phase is the road below.
    void Prepare(int id, bool usb, int cmd = CMD_TYPE_ERASE | CMD_TYPE_WRITE) {
        UseTarget(id);
        seq->SetUsbSelected(usb ? 1 : 0);
        seq->SetUartSelected(usb ? 0 : 1);
        target->GetScenario()->SetCmdType(cmd);
        ASSERT_TRUE(db.Default());
        job = host.Job(*seq);
        job.appVersion = kSimLoaderVersion;
        job.startTick = kStartTick;
        job.flashDb = db.HandOver();
        seq->TakeJob(job);
        seq->detectedMemoryType = MemoryTypeOfLocation(*target);
        Start();
        ASSERT_TRUE(seq->InitSeq());
        // The worker may still be in the hook when a test moves on to a fresh sequencer.
        CTestSequencer* s = seq.get();
        seq->processLoaderCmd = [this, s] { return LoaderRoad(*s); };
    }

    // What the loader phase starts with: the dialogue, the memory of the run and the parameter frame.
    int LoaderRoad(CTestSequencer& s) {
        s.LD_InitializeDialog();
        s.RegisterProgressCallback();
        const uint32_t base = target->GetCurrentMemoryDevice()->GetBaseAddress();
        const int r = s.LD_GetMemoryDevice(base, MemoryQueryCodeOf(s.GetMemoryType()));
        if (r != 1) {
            return r;
        }
        s.LD_PrepareLoaderParams(0, 0, 0);
        s.LD_SendParameters();
        framesSent++;
        s.Step() = kStepDone;
        if (s.IsUsbSelected() == 1) {
            s.SendFinish();
            s.CloseLinkNow();
        }
        return 1;
    }

    // A phone of the keys served as the window serves it, on USB or on COM`com`, until the slot's run
    // ended; false when it did not start or end.
    bool Serve(bool usb, const std::string& keys, int com, RoadPhone& phone) {
        if (usb) {
            phone.usb = Plug(keys);
            if (!host.StartUsb(0, phone.usb.name, "3")) {
                return false;
            }
        } else {
            const std::string error = StartSerialPhone(keys, com, phone.serial);
            EXPECT_EQ(error, "");
            if (!error.empty() || !host.StartSerial(0, com)) {
                return false;
            }
        }
        return host.RunUntilEnded(0, 60000);
    }
    // A phone of the keys plugged, its link open in the worker (the window's START taken, no phase
    // advanced by the host): steps run as jobs from here.
    UsbPhone OpenUsb(const std::string& keys) {
        UsbPhone phone = Plug(keys + "\nReenumerateDelay=0\nRecord=1\n");
        seq->Link().SetDevicePath(phone.name);
        seq->Link().SetPortText("3");
        EXPECT_TRUE(seq->Link().BindUsb());
        host.advance = false;
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
        EXPECT_TRUE(host.Run(*seq, [this] { seq->InitCommunicationWithDevice(); }));
        host.ClearReports(0);
        return phone;
    }
    // The same on a serial phone on COM`com`.
    std::unique_ptr<phonesim::SerialPhone> OpenSerial(const std::string& keys, int com) {
        std::unique_ptr<phonesim::SerialPhone> phone;
        EXPECT_EQ(StartSerialPhone(keys + "\nRecord=1\n", com, phone), "");
        seq->Link().SetPortText(std::to_string(com));
        EXPECT_TRUE(seq->Link().BindUart());
        host.advance = false;
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
        EXPECT_TRUE(host.Run(*seq, [this] { seq->InitCommunicationWithDevice(); }));
        host.ClearReports(0);
        return phone;
    }
    // Parameters of the phone's recorded calls of one command.
    static std::vector<phonesim::Bytes> ParamsOf(const phonesim::PhoneCore& core, int command) {
        std::vector<phonesim::Bytes> out;
        for (const auto& c : core.Recorded()) {
            if (c.command == command) {
                out.push_back(c.params);
            }
        }
        return out;
    }
    std::vector<std::string> Errors() const { return host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR); }
    std::vector<std::string> Warnings() const { return host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING); }
    std::vector<std::string> Infos() const { return host.Texts(0, KORVANEAPP_THREADTOMMI_INFO); }
    // Writes `text` into the working folder as `name`.
    void WorkFile(const std::string& name, const std::string& text) {
        testsupport::WriteFile(dir / name, text);
    }

    FlashDb db;
    SlotJob job; // the one the sequencer took last
    int framesSent = 0;
};

} // namespace seqtest
