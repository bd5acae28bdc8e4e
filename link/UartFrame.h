#pragma once

// The framing of link messages on a serial line, shared by the serial link library and the simulated
// phone's serial end.
//
// A frame begins with kFrameStart. Everything after it is escaped: the start byte, the escape byte and
// the XON and XOFF characters go as kFrameEscape followed by the byte XOR kEscapeXor. So a start byte
// always begins a frame, a reader that lost its place (a frame cut short by an abort, noise on the
// line) takes up the next one, and a line with XON/XOFF flow control carries frames unchanged.
//
//   request, host to phone: sequence (1), command (1), length (4), payload (length bytes), CRC (4)
//   answer, phone to host:  sequence (1), command (1), status (2), length (4), data (length bytes), CRC (4)
//
// Numbers are little-endian. The command is the link command number (1..65) and the payload one
// message of the command as its packing made it (opcode first), or the data of a download. The answer
// repeats the sequence and command of its request, so that a late answer to an earlier request is never
// taken for the one awaited. Its status is the link result: 1 when done, else the code the host reports
// (600..624 with the same meaning as over USB). The data is what the command reads back. The CRC is the
// system CRC-32 of the unescaped bytes from the sequence to the end of the data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app_target/source/Crc.h"

enum class FrameKind : uint8_t { Request, Answer };

inline constexpr uint8_t kFrameStart = 0x7E;
inline constexpr uint8_t kFrameEscape = 0x7D;
inline constexpr uint8_t kEscapeXor = 0x20;
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;
// No frame carries more: a length above it is taken as a damaged header.
inline constexpr uint32_t kMaxFrameData = 64u << 20;

struct UartFrame {
    FrameKind kind = FrameKind::Request;
    uint8_t sequence = 0;
    uint8_t command = 0;
    uint16_t status = 0; // answers only
    std::vector<uint8_t> data;
};

// Bytes of the header after the start byte.
std::size_t FrameHeaderSize(FrameKind kind);

// Builds a frame whose data comes in pieces, so that a large payload is escaped and sent block by block.
class CFrameEncoder {
public:
    // Starts a frame of `length` data bytes: the start byte and the header.
    void Begin(FrameKind kind, uint8_t sequence, uint8_t command, uint16_t status, uint32_t length);
    void Add(std::span<const uint8_t> data);
    // Appends the CRC. The data added must add up to the length given to Begin.
    void Finish();
    // The line bytes made so far and not taken yet.
    std::vector<uint8_t> Take();

private:
    void Put(std::span<const uint8_t> bytes);

    Crc crc_;
    std::vector<uint8_t> out_;
};

std::vector<uint8_t> EncodeFrame(const UartFrame& frame);

// Takes frames out of the bytes read from the line.
class CFrameDecoder {
public:
    explicit CFrameDecoder(FrameKind kind) : kind_(kind) {}

    enum class Event {
        None,    // all bytes used, no frame complete
        Frame,   // Frame() holds a whole frame with a good CRC
        Damaged, // a frame whose CRC or length is wrong; Frame() holds its header as received
    };
    // Feeds bytes until a frame completes or is found damaged; `used` says how many were taken (feed the
    // rest afterwards). Bytes before a start byte, and a frame cut short by the next start byte, are
    // dropped.
    Event Feed(std::span<const uint8_t> bytes, std::size_t& used);
    const UartFrame& Frame() const { return frame_; }
    UartFrame TakeFrame() { return std::move(frame_); }
    void Reset();

private:
    enum class State { Hunt, Header, Data, Crc };
    Event Take(uint8_t byte);
    void StartFrame();

    FrameKind kind_;
    State state_ = State::Hunt;
    bool escaped_ = false;
    std::array<uint8_t, 8> header_{};
    std::array<uint8_t, 4> crcBytes_{};
    std::size_t at_ = 0;
    uint32_t length_ = 0;
    Crc crc_;
    UartFrame frame_;
};
