#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "link/LinkCommands.h"
#include "link/UartFrame.h"
#include "link/UartResult.h"
#include "platform/serial/SerialPort.h"

// One open connection of the serial link library: a port with its line settings, over which each link
// command goes as the messages of its packing, one request frame and one answer frame each
// (link/UartFrame.h).
//
// One command runs at a time (the connection's mutex). Abort() and Close() may come from another
// thread while a command runs: the port's wake event ends a blocked read or write at once and the
// command returns COMERR_ABORT; Close() then waits for it before it closes the port. The process-wide
// abort flag is read at every wait and at the start and end of every command.
class CUartConnection {
public:
    CUartConnection(int slot, uint32_t startTick, std::string traceFile,
                    const std::atomic<int>& processAbort);
    ~CUartConnection();
    CUartConnection(const CUartConnection&) = delete;
    CUartConnection& operator=(const CUartConnection&) = delete;

    // Opens COM`com` of the serial-port map: COM_OK or COMERR_COMPORT.
    int Open(int com, const platform::serial::LineSettings& settings);
    // Lets what was written go out, then applies the settings: COM_OK, COMERR_ABORT once closed, or
    // COMERR_COMPORT when the port refuses them.
    int ChangeConfig(const platform::serial::LineSettings& settings);
    // One link command (KORVANE_ComSendCmd); a negative time-out waits until answered or aborted.
    int SendCommand(int command, int txLength, const uint8_t* tx, int rxLength, int timeoutMs, uint8_t* rx,
                    int* received);
    // Ends the command in flight, if any (any thread).
    void Abort();
    // Wakes the command in flight so that it sees the process-wide abort flag (any thread).
    void Wake() { port_.Wake(); }
    // Aborts, waits for the command in flight, closes the port; every later command gets COMERR_ABORT.
    void Close();

    int Slot() const { return slot_; }
    // Tests only: runs as each command begins, once it has taken its mark of the aborts so far.
    void SetCommandStartHookForTesting(std::function<void()> hook) { commandStartHook_ = std::move(hook); }
    // The settings the port holds now, as read back from it.
    bool ReadBack(platform::serial::LineSettings& settings) const { return port_.ReadBack(settings); }

private:
    class Channel;

    // When an exchange must be over, on the process clock (platform/clock); none for a wait without
    // limit.
    struct Deadline {
        bool limited = false;
        uint32_t start = 0;
        uint64_t spanMs = 0;
        int Remaining() const;
    };
    struct Answer {
        uint16_t status = 0;
        std::vector<uint8_t> data;
    };

    // One request frame (a message, or a download's payload streamed block by block) and its answer.
    int Exchange(int command, std::span<const uint8_t> message, const LinkPayload* payload, int timeoutMs,
                 std::size_t answerBytes, Answer& answer);
    // Writes line bytes; the deadline gets the time they take on the line.
    int WriteOut(const std::vector<uint8_t>& bytes, Deadline& deadline);
    int AwaitAnswer(uint8_t sequence, int command, const Deadline& deadline, Answer& answer);
    // What a read or write that ended so means for the command: its result, or COM_OK to go on (also
    // for a wake left from an abort before this command).
    int AfterIo(platform::serial::IoResult r);
    bool Aborted() const;
    // The connection request: empty requests until the phone answers one, the time runs out or an abort.
    int WaitConnection(int timeoutMs);
    void Trace(const std::string& text) const;

    const int slot_;
    const uint32_t startTick_;
    const std::string traceFile_;
    const std::atomic<int>& processAbort_;

    std::mutex mutex_; // one command at a time; Close() waits on it
    platform::serial::SerialPort port_;
    platform::serial::LineSettings settings_;
    int com_ = 0;
    CFrameDecoder decoder_{FrameKind::Answer};
    std::atomic<uint32_t> abortCount_{0}; // raised by every Abort()
    uint32_t abortSeen_ = 0;              // its value when the command in flight began
    std::atomic<bool> closing_{false};
    std::function<void()> commandStartHook_;
};
