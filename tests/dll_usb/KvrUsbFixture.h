/*
 * Lets a test call the loaded link library and look at both ends of the exchange: the result and
 * bytes the caller gets, and the requests and downloads the simulated device and its handler
 * recorded. Link() supplies the bound functions, and the fixture supplies a fresh clock, bus,
 * device and link record for each test. A device must be plugged before the link is opened,
 * because plugging writes its path into the record the open call reads; Opened() does both in that
 * order. Sending then goes through the same record and cell, both passed by address. TamperBus can
 * wrap another bus to alter answers on their way back.
 */
#pragma once

// Tests of libkvrusb.so: the library loaded by name from the programs' folder and bound by export name,
// as the main program does, driving a simulated download device on a simulated bus, on a clock that
// moves only when someone waits.

#include "link/LinkCommands.h"
#include "link/LinkInterface.h"
#include "phonesim/usb/DfuDevice.h"
#include "phonesim/usb/SimBus.h"
#include "phonesim/usb/SimConfig.h"
#include "platform/clock/Clock.h"
#include "platform/library/Library.h"
#include "platform/usb/UsbBus.h"
#include "platform/usb/UsbProtocol.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvrusbtest {

namespace usb = platform::usb;
using phonesim::DfuDeviceConfig;
using phonesim::DfuFault;
using phonesim::DfuRequestKind;
using phonesim::DfuRequestRecord;

// The exports of libkvrusb.so, bound once per test program.
inline const LinkFunctions& Link() {
    // Function-local statics are initialised in order on the first call, so the library and the
    // table exist before the lambda fills them. They last until the program ends, which keeps the
    // bound pointers usable across tests.
    static platform::Library library;
    static LinkFunctions functions;
    static const std::vector<std::string> missing = [] {
        if (!library.Load("libkvrusb.so")) {
            // A failed load is reported as one entry holding the loader's error, so the check
            // below covers it as well as unbound names.
            return std::vector<std::string>{library.Error()};
        }
        std::vector<platform::Library::Binding> bindings;
        for (const LinkExport& e : LinkExports(functions)) {
            bindings.push_back({e.name, e.slot});
        }
        return library.BindAll(bindings);
    }();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(missing.empty()) << missing.front();
    return functions;
}

// A bus in front of the simulated one that lets a test change what a device answers: `tamper` sees
// every control transfer after the device answered it and may change the answer.
class TamperBus final : public usb::UsbBus {
public:
    using Tamper =
        std::function<void(uint8_t bRequest, std::span<uint8_t> data, usb::TransferResult& result)>;

    TamperBus(std::shared_ptr<usb::UsbBus> inner, Tamper tamper)
        : inner_(std::move(inner)), tamper_(std::move(tamper)) {}

    std::vector<usb::UsbDeviceInfo> Devices() override { return inner_->Devices(); }
    std::unique_ptr<usb::UsbTransport> Open(std::string_view name, usb::UsbError& error) override {
        auto t = inner_->Open(name, error);
        // A failed open passes through as null, with the error left as the inner bus set it.
        return t ? std::make_unique<Transport>(std::move(t), tamper_) : nullptr;
    }

private:
    class Transport final : public usb::UsbTransport {
    public:
        Transport(std::unique_ptr<usb::UsbTransport> inner, Tamper tamper)
            : inner_(std::move(inner)), tamper_(std::move(tamper)) {}
        usb::TransferResult Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                    std::span<uint8_t> data) override {
            usb::TransferResult r = inner_->Control(type, request, value, index, data);
            // Requests of other types return to the caller unaltered; the tamper function sees
            // only class requests to the interface here.
            if (type == usb::kRequestClassInterfaceIn || type == usb::kRequestClassInterfaceOut) {
                tamper_(request, data, r);
            }
            return r;
        }
        usb::TransferResult ControlOut(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                       std::span<const uint8_t> data) override {
            usb::TransferResult r = inner_->ControlOut(type, request, value, index, data);
            // The data sent is const and has already gone out, so the tamper function gets an
            // empty span and can change only the result.
            tamper_(request, {}, r);
            return r;
        }
        usb::TransferResult BulkOut(std::span<const uint8_t> data) override { return inner_->BulkOut(data); }
        usb::TransferResult BulkIn(std::span<uint8_t> data) override { return inner_->BulkIn(data); }
        usb::UsbError Reset() override { return inner_->Reset(); }
        const usb::UsbDeviceInfo& Info() const override { return inner_->Info(); }

    private:
        std::unique_ptr<usb::UsbTransport> inner_;
        Tamper tamper_;
    };

    std::shared_ptr<usb::UsbBus> inner_;
    Tamper tamper_;
};

// Builds a repeatable pattern in steps of 7 that wraps at 256: from 1 it runs 1, 8, 15, and index
// 37 gives 260, stored as 4. As 7 is odd, 256 consecutive bytes are all different, so shifted or
// swapped data shows up.
inline std::vector<uint8_t> Bytes(std::size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(first + i * 7);
    }
    return v;
}

// A test name from a case's description.
inline std::string CaseName(const char* what) {
    // Each run of other characters becomes one underscore and leading ones are dropped, since
    // GoogleTest parameter names take only letters, digits and underscores: "even: command 4"
    // gives "even_command_4". Descriptions that differ only in punctuation would collide.
    std::string name;
    for (const char* p = what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += *p;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// The answer of one command.
struct Answer {
    int result = 0;
    std::vector<uint8_t> rx;
    // Starts at -1 so that an untouched count differs from a reported count of zero.
    int received = -1;
};

class KvrUsbTest : public testing::Test {
protected:
    static constexpr uint32_t kStart = 100000;
    static constexpr int kTraceId = 3;

    KvrUsbTest() {
        static const bool installed = [] {
            phonesim::InstallSimBackend();
            return true;
        }();
        (void)installed;
        record.packet_size = 4096;
    }

    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test calls through an
        // unbound pointer.
        ASSERT_NE(Link().ComSendCmd, nullptr);
        // The abort setting takes no cell, so it is cleared before and after each test to keep one
        // test from affecting the next.
        Link().ComSetAbort(0);
    }

    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the bus, device and clock still
        // exist while the link closes.
        if (cell != nullptr) {
            Link().ComCloseDialog(&cell);
        }
        Link().ComSetAbort(0);
    }

    // Plugs a device with the scripted phone behind it and names it in the record.
    void Plug(DfuDeviceConfig config = {}) {
        dfu = std::make_shared<phonesim::DfuDevice>(std::move(config), handler);
        name = bus->Plug(dfu);
        ASSERT_FALSE(name.empty());
        SetLinkRecordDevicePath(record, name);
    }

    int Open() { return Link().ComConfigInitDialog(1, &record, &cell, kTraceId, kStart, trace.c_str()); }

    // Plug, open, and forget the requests of the open.
    void Opened(DfuDeviceConfig config = {}) {
        Plug(std::move(config));
        ASSERT_EQ(Open(), COM_OK);
        // Counts made later then cover only the commands the test itself sends.
        dfu->ClearRequests();
    }

    Answer Send(int command, const std::vector<uint8_t>& tx, int rxLength) {
        return SendRaw(command, static_cast<int>(tx.size()), tx.empty() ? nullptr : tx.data(), rxLength);
    }

    Answer SendRaw(int command, int txLength, const void* tx, int rxLength) {
        Answer a;
        // The buffer has the full length asked for, even if less arrives; after 1024 of 3072
        // bytes, received tells how much is valid. A zero or negative length gives an empty buffer
        // and a null pointer, while the original number still reaches the library so its refusal
        // can be tested.
        a.rx.assign(rxLength > 0 ? static_cast<std::size_t>(rxLength) : 0, 0xCC);
        a.result = Link().ComSendCmd(&cell, command, txLength, tx, rxLength, 1000,
                                     a.rx.empty() ? nullptr : a.rx.data(), &a.received);
        return a;
    }

    std::vector<DfuRequestRecord> Requests(DfuRequestKind kind) const {
        std::vector<DfuRequestRecord> out;
        for (const DfuRequestRecord& r : dfu->Requests()) {
            if (r.kind == kind) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::size_t Count(DfuRequestKind kind) const { return Requests(kind).size(); }

    std::vector<std::vector<uint8_t>> Downloads() {
        // The lock is held until the returned copy is made, so the caller can compare it without
        // locking.
        std::lock_guard lock(handler->mutex);
        return handler->downloads;
    }

    void QueueUpload(std::vector<uint8_t> answer) {
        std::lock_guard lock(handler->mutex);
        handler->uploads.push_back(std::move(answer));
    }

    // Declaration order matters: the trace path needs the folder, and the bus must exist before
    // the scope that installs it. Destruction runs in reverse.
    testsupport::TempDir dir;
    std::string trace = (dir / "trace.csv").string();
    platform::ScopedTestClock scopedClock{kStart};
    platform::TestClock& clock = *scopedClock;
    std::shared_ptr<phonesim::SimBus> sim = std::make_shared<phonesim::SimBus>();
    usb::ScopedProcessBus scope{sim};
    phonesim::SimBus* bus = sim.get();
    std::shared_ptr<testsupport::ScriptedHandler> handler = std::make_shared<testsupport::ScriptedHandler>();
    std::shared_ptr<phonesim::DfuDevice> dfu;
    std::string name;
    LinkRecord record{};
    void* cell = nullptr;
};

} // namespace kvrusbtest
