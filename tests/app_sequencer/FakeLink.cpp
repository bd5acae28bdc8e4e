/*
 * Functions() hands the sequencer a table of plain functions that share one State, reached through
 * S(). A send becomes a Call in Send, goes through ReadAsTheLink when it names a file, and ends in
 * Answer, which stores it and lets the test's script decide the result. CallsOf, AddressedCallsOf
 * and Erases then read the stored calls back in the order they came. The state outlives a test, so
 * Reset must run before the next one.
 */
#include "FakeLink.h"

#include "link/LinkCommands.h"
#include "platform/clock/Clock.h"

#include <algorithm>
#include <cstring>

namespace fakelink {

namespace {

int g_cell = 0; // what an open link's handle points at

// A scripted failure still counts as an open, but leaves the record and the handle as they were.
int Open(int, LinkRecord* record, void** handle, int, uint32_t, const char*) {
    std::lock_guard lock(S().mutex);
    ++S().opens;
    if (S().openResult != 1) {
        return S().openResult;
    }
    record->usb_version = S().usbVersion;
    *handle = &g_cell;
    return 1;
}

int Change(void**, LinkRecord*) {
    return 1;
}

// A file's bytes as the link packs and reads them.
void ReadAsTheLink(Call& call, int command, const char* file) {
    std::function<void(const std::string&)> opening;
    {
        // The hook is copied under the lock and run without it: the mutex is not recursive, so a
        // hook that reads the state through CallsOf would otherwise deadlock.
        std::lock_guard lock(S().mutex);
        opening = S().onFileSend;
    }
    if (opening) {
        opening(file);
    }
    const LinkPlan plan = PlanLinkCommand(command, -1, reinterpret_cast<const uint8_t*>(file), 0, nullptr);
    call.fileName = file;
    call.fileResult = plan.result;
    for (const LinkStep& step : plan.steps) {
        std::vector<uint8_t> buffer;
        // A negative length would turn into a huge size in the cast, so it counts as 0.
        const std::size_t length = static_cast<std::size_t>(std::max(step.payload.length, 0));
        if (step.kind == LinkStep::Kind::Payload) {
            if (const uint8_t* bytes = step.payload.Block(0, length, buffer)) {
                call.file.assign(bytes, bytes + length);
            }
        }
    }
}

// Records the call and answers it; a file's send the link refused to pack gets the refusal.
int Answer(void** handle, Call& call, uint8_t* rx, int* received) {
    std::function<int(const Call&, uint8_t*, int*)> answer;
    {
        std::lock_guard lock(S().mutex);
        // Stored before the handle is looked at, so a send on a closed link is on record too,
        // although it gets 100.
        S().calls.push_back(call);
        answer = S().onSend;
    }
    if (handle == nullptr || *handle == nullptr) {
        return 100;
    }
    // The full length is only the default; the script runs later and may set a shorter count.
    if (received != nullptr) {
        *received = call.rxLength;
    }
    if (call.fileResult != 1) {
        return call.fileResult;
    }
    return answer ? answer(call, rx, received) : 1;
}

int Send(void** handle, int command, int txLength, const void* tx, int rxLength, int timeoutMs, void* rx,
         int* received) {
    Call call;
    call.command = command;
    if (txLength > 0 && tx != nullptr) {
        const auto* p = static_cast<const uint8_t*>(tx);
        call.tx.assign(p, p + txLength);
    }
    // With length -1, tx is a file's name and not data, so call.tx stays empty.
    if (txLength == -1 && tx != nullptr) {
        ReadAsTheLink(call, command, static_cast<const char*>(tx));
    }
    call.rxLength = rxLength;
    call.timeoutMs = timeoutMs;
    return Answer(handle, call, static_cast<uint8_t*>(rx), received);
}

int Abort(int) {
    std::lock_guard lock(S().mutex);
    ++S().aborts;
    return 1;
}

int SetAbort(int value) {
    S().abortFlag.store(value);
    return 1;
}

// The handle is cleared even when closeResult scripts a failure, so later sends through it get
// 100.
int Close(void** handle) {
    std::lock_guard lock(S().mutex);
    ++S().closes;
    S().closeTicks.push_back(platform::TickMs());
    if (handle != nullptr) {
        *handle = nullptr;
    }
    return S().closeResult;
}

const char* Version() {
    std::lock_guard lock(S().mutex);
    return S().version.c_str();
}

} // namespace

State& S() {
    static State state;
    return state;
}

// Sets the fields one by one because the mutex makes State unassignable; a new field needs its
// line here.
void Reset() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.openResult = 1;
    s.closeResult = 1;
    s.opens = 0;
    s.closes = 0;
    s.aborts = 0;
    s.abortFlag.store(0);
    s.closeTicks.clear();
    s.usbVersion = 0x0200;
    s.version = "USB_QVRM_2.5.2";
    s.onSend = nullptr;
    s.onFileSend = nullptr;
}

LinkFunctions Functions() {
    LinkFunctions f;
    f.ComConfigInitDialog = &Open;
    f.ComChangeConfig = &Change;
    f.ComSendCmd = &Send;
    f.ComAbortDialog = &Abort;
    f.ComSetAbort = &SetAbort;
    f.ComCloseDialog = &Close;
    f.GetDllVersion = &Version;
    return f;
}

std::vector<Call> CallsOf(int command) {
    std::lock_guard lock(S().mutex);
    std::vector<Call> out;
    for (const Call& c : S().calls) {
        if (c.command == command) {
            out.push_back(c);
        }
    }
    return out;
}

// An address holds until the next one is set: set 0x1000, erase, erase gives 0x1000 twice. Sends
// before the first address get 0, and a set-address send under 4 bytes changes nothing.
std::vector<AddressedCall> AddressedCallsOf(int command, int setAddress) {
    std::lock_guard lock(S().mutex);
    std::vector<AddressedCall> out;
    uint32_t address = 0;
    for (const Call& c : S().calls) {
        if (c.command == setAddress && c.tx.size() >= 4) {
            std::memcpy(&address, c.tx.data(), 4);
        } else if (c.command == command) {
            out.push_back({address, c});
        }
    }
    return out;
}

std::vector<std::tuple<uint32_t, uint32_t, int>> Erases() {
    std::vector<std::tuple<uint32_t, uint32_t, int>> erases;
    for (const AddressedCall& a : AddressedCallsOf(CMD_LD_ERASE, CMD_LD_SET_ADD)) {
        uint32_t length = 0;
        if (a.call.tx.size() >= 4) {
            std::memcpy(&length, a.call.tx.data(), 4);
        }
        erases.emplace_back(a.address, length, a.call.timeoutMs);
    }
    return erases;
}

} // namespace fakelink
