#pragma once

// Link functions of our own in place of a loaded library, for the tests of the sequencer's logic: every
// call is recorded, answers are scripted.

#include "link/LinkInterface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace fakelink {

struct Call {
    int command = 0;
    std::vector<uint8_t> tx;
    int rxLength = 0;
    int timeoutMs = 0;
    std::vector<uint8_t> file; // a send of a file (length -1): its bytes, read as the link reads them
    std::string fileName;      // the name that send gave
    int fileResult = 1;        // what the link's packing of that file gave
};

struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    int openResult = 1;
    int closeResult = 1;
    int opens = 0;
    int closes = 0;
    int aborts = 0;
    std::atomic<int> abortFlag{0};    // the last set-abort value
    std::vector<uint32_t> closeTicks; // platform clock at each close
    uint16_t usbVersion = 0x0200;
    std::string version = "USB_QVRM_2.5.2";
    // Answers a send; without one every send gives 1.
    std::function<int(const Call&, uint8_t* rx, int* received)> onSend;
    // Runs as a file's send (length -1) begins, before the link opens the file.
    std::function<void(const std::string& file)> onFileSend;
};

// The state behind the functions; Reset() before each test.
State& S();
void Reset();
LinkFunctions Functions();
// The sends of one command.
std::vector<Call> CallsOf(int command);
// The sends of one command with the address the last send of `setAddress` before each gave.
struct AddressedCall {
    uint32_t address = 0;
    Call call;
};
std::vector<AddressedCall> AddressedCallsOf(int command, int setAddress);
// The (address, length, time-out) of each loader erase.
std::vector<std::tuple<uint32_t, uint32_t, int>> Erases();

} // namespace fakelink
