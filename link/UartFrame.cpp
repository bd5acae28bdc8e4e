/*
 * Turns link messages into escaped line bytes and back. On the way out Begin, Add and Finish run
 * in that order on one CRC register, and Take hands over what has gathered, also between blocks.
 * On the way in Feed finds frame starts and undoes the escaping, and Take(byte) moves through
 * header, data and CRC. The CRC covers unescaped bytes on both sides, so escaping never affects
 * it.
 */
#include "link/UartFrame.h"

#include "platform/text/LittleEndian.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::size_t kDataReservedAhead = 64 * 1024;

using platform::text::GetU16Le;
using platform::text::GetU32Le;
using platform::text::PutU16Le;
using platform::text::PutU32Le;

} // namespace

std::size_t FrameHeaderSize(FrameKind kind) {
    return kind == FrameKind::Request ? 6 : 8;
}

// Resets the CRC but not out_, so bytes of an earlier frame that were not taken yet stay ahead of
// this one. The start byte bypasses Put, which would escape it. For a request the status is
// ignored.
void CFrameEncoder::Begin(FrameKind kind, uint8_t sequence, uint8_t command, uint16_t status,
                          uint32_t length) {
    out_.push_back(kFrameStart);
    crc_ = Crc();
    std::vector<uint8_t> header{sequence, command};
    if (kind == FrameKind::Answer) {
        PutU16Le(header, status);
    }
    PutU32Le(header, length);
    crc_.Update(header);
    Put(header);
}

void CFrameEncoder::Add(std::span<const uint8_t> data) {
    crc_.Update(data);
    Put(data);
}

void CFrameEncoder::Finish() {
    std::vector<uint8_t> crc;
    PutU32Le(crc, crc_.Register());
    Put(crc);
}

std::vector<uint8_t> CFrameEncoder::Take() {
    return std::exchange(out_, {});
}

// Header, data and CRC all pass through here, since any of them can hold a reserved value: 0x7E
// goes out as 7D 5E and 0x11 as 7D 31.
void CFrameEncoder::Put(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        if (b == kFrameStart || b == kFrameEscape || b == kXon || b == kXoff) {
            out_.push_back(kFrameEscape);
            out_.push_back(static_cast<uint8_t>(b ^ kEscapeXor));
        } else {
            out_.push_back(b);
        }
    }
}

std::vector<uint8_t> EncodeFrame(const UartFrame& frame) {
    CFrameEncoder e;
    e.Begin(frame.kind, frame.sequence, frame.command, frame.status,
            static_cast<uint32_t>(frame.data.size()));
    e.Add(frame.data);
    e.Finish();
    return e.Take();
}

void CFrameDecoder::Reset() {
    state_ = State::Hunt;
    escaped_ = false;
    at_ = 0;
}

void CFrameDecoder::StartFrame() {
    state_ = State::Header;
    escaped_ = false;
    at_ = 0;
    crc_ = Crc();
    frame_ = UartFrame{};
    frame_.kind = kind_;
}

CFrameDecoder::Event CFrameDecoder::Feed(std::span<const uint8_t> bytes, std::size_t& used) {
    used = 0;
    while (used < bytes.size()) {
        const uint8_t b = bytes[used++];
        // Tested before the state and the escape, because a raw start byte can only mean a new
        // frame, even right after an escape byte.
        if (b == kFrameStart) {
            StartFrame(); // a frame in progress was cut short: it is dropped
            continue;
        }
        if (state_ == State::Hunt) {
            continue;
        }
        if (b == kFrameEscape) {
            // Kept in a member, so an escape at the end of one read still applies to the first
            // byte of the next.
            escaped_ = true;
            continue;
        }
        const Event e = Take(escaped_ ? static_cast<uint8_t>(b ^ kEscapeXor) : b);
        escaped_ = false;
        if (e != Event::None) {
            return e;
        }
    }
    return Event::None;
}

CFrameDecoder::Event CFrameDecoder::Take(uint8_t byte) {
    switch (state_) {
    case State::Hunt:
        break;
    case State::Header: {
        header_[at_++] = byte;
        const std::size_t size = FrameHeaderSize(kind_);
        if (at_ < size) {
            break;
        }
        crc_.Update(std::span<const uint8_t>(header_.data(), size));
        frame_.sequence = header_[0];
        frame_.command = header_[1];
        if (kind_ == FrameKind::Answer) {
            frame_.status = GetU16Le(&header_[2]);
        }
        // The length is the header's last field: offset 2 of a request's 6 bytes, offset 4 of an
        // answer's 8.
        length_ = GetU32Le(&header_[size - 4]);
        if (length_ > kMaxFrameData) {
            Reset();
            return Event::Damaged;
        }
        // Noise can read as a header of any length up to the limit: the buffer grows with the bytes
        // that come, and only a small part of an announced length is taken ahead.
        frame_.data.reserve(std::min<std::size_t>(length_, kDataReservedAhead));
        at_ = 0;
        // A frame without data must skip State::Data, which compares sizes only after storing a
        // byte and would swallow the CRC's first one.
        state_ = length_ == 0 ? State::Crc : State::Data;
        break;
    }
    case State::Data:
        frame_.data.push_back(byte);
        if (frame_.data.size() == length_) {
            crc_.Update(frame_.data);
            state_ = State::Crc;
        }
        break;
    case State::Crc:
        crcBytes_[at_++] = byte;
        if (at_ == crcBytes_.size()) {
            const bool good = GetU32Le(crcBytes_.data()) == crc_.Register();
            // Leaves frame_ alone, so the caller can still read it after the event, until the next
            // start byte clears it.
            Reset();
            return good ? Event::Frame : Event::Damaged;
        }
        break;
    }
    return Event::None;
}
