#pragma once

// Link functions of our own in place of a loaded library, for the tests of the sequencer's logic: every
// call is recorded, answers are scripted.

#include "link/LinkInterface.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fakelink {

struct Call {
    int command = 0;
    std::vector<uint8_t> tx;
    int rxLength = 0;
    int timeoutMs = 0;
};

struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    int openResult = 1;
    int closeResult = 1;
    int opens = 0;
    int closes = 0;
    int aborts = 0;
    std::vector<uint32_t> closeTicks; // platform clock at each close
    uint16_t usbVersion = 0x0200;
    std::string version = "USB_QVRM_2.5.2";
    // Answers a send; without one every send gives 1.
    std::function<int(const Call&, uint8_t* rx, int* received)> onSend;
};

// The state behind the functions; Reset() before each test.
State& S();
void Reset();
LinkFunctions Functions();
// The sends of one command.
std::vector<Call> CallsOf(int command);

} // namespace fakelink
