#pragma once

// The window's part for tests and benchmarks of the sequencers: the GUI loop (an EventQueue on the
// thread that builds the host), the window channel every sequencer reports to, a receiver that records
// each report with the phase the handler saw, and the window's next step per phase result. On USB the
// host waits for the slot's phone to come back under the same interface name (a subscription to the
// process bus) before it posts the next command, advancing the test clock while it waits.
//
// Phones: helpers that plug simulated USB phones described as in a simulator file (their phone kept
// for inspection) and start simulated serial phones on pseudo-terminals.

#include "TestSequencer.h"

#include "app_sequencer/source/Sequencer.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/serial/SerialPhone.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/thread/EventQueue.h"
#include "platform/thread/WindowChannel.h"
#include "platform/usb/UsbBus.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace seqtest {

// The LOADER resources of the simulated phones, as the main program hands them to its sequencers.
LoaderResourceTable SimLoaderResources();

// One report of a worker, as the window's handler saw it.
struct Report {
    uint32_t message = 0;
    int slot = 0;
    std::string text;
    int phase = 0; // the sequencer's phase while the handler ran
};

class SequencerHost {
public:
    // The clock the host advances while it waits for a phone (nullptr: it does not advance any).
    explicit SequencerHost(platform::TestClock* clock = nullptr);
    ~SequencerHost();
    SequencerHost(const SequencerHost&) = delete;
    SequencerHost& operator=(const SequencerHost&) = delete;

    platform::WindowChannel& Channel() { return *channel_; }
    platform::EventQueue& Queue() { return queue_; }

    // Makes the host the slot's window: report channel, slot number, start tick.
    void Attach(CSequencer& sequencer, int slot);
    // A job as the window hands one over: its reports to the host, on the link the sequencer has now.
    SlotJob Job(const CSequencer& sequencer) const;

    // The two starts write the sequencer's set-up: its worker must be waiting between messages.
    // A phone arrived on USB for the slot: path and port number handed over, the USB library bound, the
    // abort flag cleared, START and EXEC_BR_CMD posted. `ok` false when the binding failed.
    bool StartUsb(int slot, const std::string& interfaceName, const std::string& portText);
    // A serial run: the port number handed over, the serial library bound, START posted (INIT_DONE
    // brings EXEC_BR_CMD).
    bool StartSerial(int slot, int com);

    // Runs the GUI loop until `done` holds or `realTimeoutMs` of real time passed; true when done.
    bool RunUntil(const std::function<bool()>& done, uint32_t realTimeoutMs = 30000);
    // Until the slot's run ended (FINISH or an error report).
    bool RunUntilEnded(int slot, uint32_t realTimeoutMs = 30000);
    // Runs `body` on the slot's worker as a step (see CTestSequencer::PostJob); false when the error
    // manager ended it.
    bool Run(CTestSequencer& sequencer, std::function<void()> body, uint32_t realTimeoutMs = 30000);

    std::vector<Report> Reports(int slot) const;
    // The texts of one kind of report of the slot, in order.
    std::vector<std::string> Texts(int slot, uint32_t message) const;
    // The messages of the slot's reports, in order.
    std::vector<uint32_t> Messages(int slot) const;
    void ClearReports(int slot);
    bool Ended(int slot) const;

    // Called on the GUI thread for every report, before the host acts on it.
    std::function<void(const Report&)> onReport;
    // Off: the host records phase results and posts nothing.
    bool advance = true;
    // Most the host advances the test clock while it waits for one phone.
    uint32_t waitBoundMs = 60000;

private:
    struct Slot {
        CSequencer* sequencer = nullptr;
        bool usb = false;
        std::string interfaceName;
        uint32_t waitingToPost = 0; // the message to post once the phone is back; 0: not waiting
        uint32_t waitedMs = 0;
        bool ended = false;
        std::vector<Report> reports;
    };

    intptr_t OnReport(uint32_t message, uintptr_t wParam, const std::string& text);
    void OnPhaseResult(Slot& slot, int index, uint32_t message);
    void WaitForPhone(Slot& slot, int index, uint32_t then);
    void OnArrival(const std::string& interfaceName);
    void Post(Slot& slot, int index, uint32_t message);

    platform::TestClock* clock_;
    platform::EventQueue queue_;
    std::unique_ptr<platform::WindowChannel> channel_;
    platform::usb::Subscription subscription_;
    std::map<int, Slot> slots_; // GUI thread only
    mutable std::mutex reportsMutex_;
};

// A simulated USB phone of a simulator-file section, plugged into a bus.
struct UsbPhone {
    std::shared_ptr<phonesim::PhoneHandler> handler;
    std::shared_ptr<phonesim::DfuDevice> device;
    std::string name; // its interface name

    phonesim::PhoneCore& Core() { return handler->Core(); }
};

// Plugs the phone the keys describe (keys of one section; "" on success, else the error).
std::string PlugUsbPhone(phonesim::SimBus& bus, const std::string& keys, UsbPhone& phone);

// Starts the serial phone the keys describe on COM`com` (Link=serial is added); "" on success.
std::string StartSerialPhone(const std::string& keys, int com, std::unique_ptr<phonesim::SerialPhone>& phone);

} // namespace seqtest
