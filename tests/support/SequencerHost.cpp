/*
 * Plays the window for sequencers under test: a start posts the first commands to a slot's worker,
 * the worker's reports come back through the channel, and each phase result picks the next
 * command. When a USB phone has to come back first, that command is parked in the slot until an
 * arrival of the same interface name posts it. The loop in RunUntil runs the queued jobs, moves
 * the test clock during such waits and gives up on a phone that stays away too long. Attach must
 * come before a start, because the starts use the slot's sequencer unchecked.
 */
#include "SequencerHost.h"

#include "phonesim/loaders/LoaderResources.h"
#include "phonesim/serial/SerialSim.h"
#include "phonesim/usb/SimConfig.h"
#include "platform/usb/UsbTypes.h"

#include <algorithm>
#include <chrono>

namespace seqtest {

namespace {

constexpr uint32_t kWaitStepMs = 10;

// These reports are answered with 1 before the host acts on them; for the others the handler's
// return value, 0, is the answer.
bool EarlyReply(uint32_t message) {
    return message == KORVANEAPP_THREADTOMMI_INIT_DONE ||
           message == KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE ||
           message == KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED ||
           message == KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED || message == KORVANEAPP_THREADTOMMI_FINISH;
}

} // namespace

LoaderResourceTable SimLoaderResources() {
    return phonesim::LoaderTable();
}

SequencerHost::SequencerHost(platform::TestClock* clock) : clock_(clock) {
    channel_ = std::make_unique<platform::WindowChannel>(
        [this](uint32_t message, uintptr_t wParam, const std::string& text) {
            return OnReport(message, wParam, text);
        },
        [this](std::function<void()> job) { queue_.Post(std::move(job)); });
}

SequencerHost::~SequencerHost() {
    // The subscription and the channel hold callbacks that capture this object, so both are cut
    // off before the members they use are destroyed.
    subscription_.Reset();
    channel_->Close();
}

void SequencerHost::Attach(CSequencer& sequencer, int slot) {
    sequencer.Reporter().SetMainWindow(channel_.get());
    sequencer.SetSequencerId(slot);
    // The first use of a slot number creates its entry. The host keeps a bare pointer, so the
    // sequencer must outlive the host's use of it.
    Slot& s = slots_[slot];
    s.sequencer = &sequencer;
}

SlotJob SequencerHost::Job(const CSequencer& sequencer) const {
    SlotJob job;
    job.usb = sequencer.IsUsbSelected() == 1;
    job.window = channel_.get();
    return job;
}

bool SequencerHost::StartUsb(int slot, const std::string& interfaceName, const std::string& portText) {
    Slot& s = slots_[slot];
    // Clears what an earlier run left, or RunUntilEnded would return at once. The reports stay
    // until ClearReports.
    s.usb = true;
    s.ended = false;
    s.waitingToPost = 0;
    s.interfaceName = interfaceName;
    // One subscription serves all slots. The callback touches no slot itself: it queues the
    // arrival, so the slots are handled on the GUI thread.
    if (!subscription_.Active()) {
        subscription_ = platform::usb::ProcessBus()->Subscribe([this](const platform::usb::UsbEvent& event) {
            if (event.kind == platform::usb::UsbEvent::Kind::Arrival) {
                queue_.Post([this, name = event.device.interfaceName] { OnArrival(name); });
            }
        });
    }
    CSequencer& q = *s.sequencer;
    q.SetUsbSelected(1);
    q.SetUartSelected(0);
    q.Link().SetDevicePath(interfaceName);
    q.Link().SetPortText(portText);
    const bool bound = q.Link().BindUsb();
    if (q.Link().Functions().ComSetAbort != nullptr) {
        q.Link().Functions().ComSetAbort(0);
    }
    // Both commands are posted even when the binding failed; the caller learns of that from the
    // return value.
    Post(s, slot, KORVANEAPP_MMITOTHREAD_START);
    Post(s, slot, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD);
    return bound;
}

bool SequencerHost::StartSerial(int slot, int com) {
    Slot& s = slots_[slot];
    s.usb = false;
    s.ended = false;
    s.waitingToPost = 0;
    CSequencer& q = *s.sequencer;
    q.SetUsbSelected(0);
    q.SetUartSelected(1);
    q.Link().SetPortText(std::to_string(com));
    const bool bound = q.Link().BindUart();
    if (q.Link().Functions().ComSetAbort != nullptr) {
        q.Link().Functions().ComSetAbort(0);
    }
    // EXEC_BR_CMD follows from OnPhaseResult when INIT_DONE arrives, provided `advance` is on.
    Post(s, slot, KORVANEAPP_MMITOTHREAD_START);
    return bound;
}

bool SequencerHost::RunUntil(const std::function<bool()>& done, uint32_t realTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    for (;;) {
        // Queued reports run before the condition is asked, and the deadline is checked after it,
        // so even a time-out of 0 gives one full pass.
        queue_.ProcessPending();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        bool waiting = false;
        for (auto& [index, slot] : slots_) {
            if (slot.waitingToPost == 0) {
                continue;
            }
            // The bound counts simulated time: at 10 ms a pass, the default 60000 is reached after
            // 6000 waiting passes. The run then counts as ended, with a report of message 0 that
            // says why.
            if (slot.waitedMs >= waitBoundMs) {
                slot.waitingToPost = 0;
                slot.ended = true;
                std::lock_guard lock(reportsMutex_);
                slot.reports.push_back(
                    {0, index, "the phone did not come back", slot.sequencer->GetFsmState()});
                continue;
            }
            waiting = true;
            slot.waitedMs += kWaitStepMs;
        }
        // The clock moves one step a pass however many slots wait, which matches the 10 ms charged
        // to each of them.
        if (waiting) {
            if (clock_ != nullptr) {
                clock_->Advance(kWaitStepMs);
            }
            // The bus brings back the phones that are due, and tells the subscription.
            platform::usb::ProcessBus()->Devices();
        }
        if (queue_.RunUntil(done, 2)) {
            return true;
        }
    }
}

bool SequencerHost::RunUntilEnded(int slot, uint32_t realTimeoutMs) {
    return RunUntil([&] { return Ended(slot); }, realTimeoutMs);
}

// A time-out gives false too, and the body may then still be running on the worker, so whatever it
// captures must outlive this call.
bool SequencerHost::Run(CTestSequencer& sequencer, std::function<void()> body, uint32_t realTimeoutMs) {
    const auto job = sequencer.PostJob(std::move(body));
    const bool ran = RunUntil([&] { return job->done.load(); }, realTimeoutMs);
    return ran && !job->fatal.load();
}

// Returns a copy made under the lock, so the caller can walk it while new reports arrive. An
// unknown slot gives an empty list.
std::vector<Report> SequencerHost::Reports(int slot) const {
    std::lock_guard lock(reportsMutex_);
    const auto it = slots_.find(slot);
    return it == slots_.end() ? std::vector<Report>{} : it->second.reports;
}

std::vector<std::string> SequencerHost::Texts(int slot, uint32_t message) const {
    std::vector<std::string> texts;
    for (const Report& r : Reports(slot)) {
        if (r.message == message) {
            texts.push_back(r.text);
        }
    }
    return texts;
}

std::vector<uint32_t> SequencerHost::Messages(int slot) const {
    std::vector<uint32_t> messages;
    for (const Report& r : Reports(slot)) {
        messages.push_back(r.message);
    }
    return messages;
}

void SequencerHost::ClearReports(int slot) {
    std::lock_guard lock(reportsMutex_);
    slots_[slot].reports.clear();
}

bool SequencerHost::Ended(int slot) const {
    const auto it = slots_.find(slot);
    return it != slots_.end() && it->second.ended;
}

intptr_t SequencerHost::OnReport(uint32_t message, uintptr_t wParam, const std::string& text) {
    const int index = static_cast<int>(wParam);
    // A report for a slot that was never attached creates an entry with a null sequencer, hence
    // the null checks from here on.
    Slot& slot = slots_[index];
    Report report{message, index, text, slot.sequencer != nullptr ? slot.sequencer->GetFsmState() : 0};
    {
        std::lock_guard lock(reportsMutex_);
        slot.reports.push_back(report);
    }
    // Called after the lock is released, so the callback may itself call Reports or ClearReports
    // without a deadlock.
    if (onReport) {
        onReport(report);
    }
    if (EarlyReply(message)) {
        platform::WindowChannel::Reply(1);
    }
    if (message == KORVANEAPP_THREADTOMMI_ERROR) {
        slot.ended = true;
        // Drops a parked command, so a phone that comes back later does not restart a failed run.
        slot.waitingToPost = 0;
    } else if (message >= KORVANEAPP_THREADTOMMI_INIT_DONE && message <= KORVANEAPP_THREADTOMMI_FINISH) {
        OnPhaseResult(slot, index, message);
    }
    return 0;
}

void SequencerHost::OnPhaseResult(Slot& slot, int index, uint32_t message) {
    // Handled before `advance` is looked at, so a run also ends when the host is only recording.
    if (message == KORVANEAPP_THREADTOMMI_FINISH) {
        slot.ended = true;
        // The window closes a serial link at the end of a run.
        if (!slot.usb && slot.sequencer != nullptr) {
            slot.sequencer->CloseSeq();
        }
        return;
    }
    if (!advance || slot.sequencer == nullptr) {
        return;
    }
    // With RAM memory the signature steps follow at once; with other types they wait for the phone
    // to come back.
    const bool ramCase = slot.sequencer->GetMemoryType() == MEMORY_TYPE_RAM;
    switch (message) {
    case KORVANEAPP_THREADTOMMI_INIT_DONE:
        Post(slot, index, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD);
        break;
    case KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE:
        WaitForPhone(slot, index, KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD);
        break;
    case KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE:
        WaitForPhone(slot, index, KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER);
        break;
    case KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED:
        if (ramCase) {
            Post(slot, index, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE);
        } else {
            WaitForPhone(slot, index, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE);
        }
        break;
    case KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED:
        if (ramCase) {
            Post(slot, index, KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE);
        } else {
            WaitForPhone(slot, index, KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE);
        }
        break;
    default:
        break;
    }
}

void SequencerHost::WaitForPhone(Slot& slot, int index, uint32_t then) {
    // Arrivals are followed for USB alone, so a serial slot goes on without waiting.
    if (!slot.usb) {
        Post(slot, index, then);
        return;
    }
    // The phone left the bus before its worker reported: when it is back already, go on now.
    if (platform::usb::ProcessBus()->Find(slot.interfaceName)) {
        Post(slot, index, then);
        return;
    }
    // The parked message is also the waiting flag, so it must not be 0. The count restarts here,
    // which gives each wait the full bound.
    slot.waitingToPost = then;
    slot.waitedMs = 0;
}

void SequencerHost::OnArrival(const std::string& interfaceName) {
    for (auto& [index, slot] : slots_) {
        if (slot.waitingToPost != 0 && platform::usb::SameName(slot.interfaceName, interfaceName)) {
            const uint32_t message = slot.waitingToPost;
            // Cleared before posting, so a second arrival under the same name posts nothing.
            slot.waitingToPost = 0;
            Post(slot, index, message);
        }
    }
}

void SequencerHost::Post(Slot& slot, int index, uint32_t message) {
    if (slot.sequencer != nullptr) {
        slot.sequencer->Post(message, static_cast<uintptr_t>(index), 0);
    }
}

std::string PlugUsbPhone(phonesim::SimBus& bus, const std::string& keys, UsbPhone& phone) {
    std::vector<phonesim::SimSection> sections;
    std::string error;
    if (!phonesim::ParseSimIni("[phone]\n" + keys, sections, error)) {
        return error;
    }
    phonesim::DfuDeviceConfig device;
    std::string location;
    if (!phonesim::ReadDfuConfig(sections[0], device, location, error)) {
        return error;
    }
    auto made = phonesim::MakePhoneHandler(sections[0], device, error);
    if (!made) {
        return error;
    }
    // The device and the caller share one handler, so a test sees the state the simulated phone
    // works on. If plugging fails, handler and device stay set and the name is empty.
    phone.handler = std::static_pointer_cast<phonesim::PhoneHandler>(made);
    phone.device = std::make_shared<phonesim::DfuDevice>(device, phone.handler);
    phone.name = bus.Plug(phone.device, location);
    return phone.name.empty() ? "the phone could not be plugged" : "";
}

std::string StartSerialPhone(const std::string& keys, int com,
                             std::unique_ptr<phonesim::SerialPhone>& phone) {
    std::string text = "[phone]\nLink=serial\nPort=COM" + std::to_string(com) + "\n" + keys;
    // Without a delay of its own the phone gets 0. This is a plain text search, so the word
    // anywhere in the keys, even in a comment, keeps the default out.
    if (keys.find("ReenumerateDelay") == std::string::npos) {
        text += "\nReenumerateDelay=0\n";
    }
    phonesim::SerialSimResult result = phonesim::LoadSerialPhones(text, ".", "test");
    if (!result.errors.empty()) {
        return result.errors.front();
    }
    if (result.phones.empty()) {
        return "no serial phone started";
    }
    phone = std::move(result.phones.front());
    return {};
}

} // namespace seqtest
