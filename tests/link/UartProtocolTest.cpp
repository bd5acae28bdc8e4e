#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "link/LinkCommands.h"
#include "link/UartFrame.h"
#include "link/UartLine.h"

using platform::serial::FlowControl;
using platform::serial::LineSettings;
using platform::serial::Parity;
using platform::serial::StopBits;

namespace {

// Every frame the bytes hold, fed in pieces of `piece` bytes; damaged ones as frames with status 0xDEAD.
std::vector<UartFrame> Decode(FrameKind kind, const std::vector<uint8_t>& bytes, std::size_t piece) {
    CFrameDecoder decoder(kind);
    std::vector<UartFrame> frames;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::span<const uint8_t> rest(bytes.data() + at, std::min(piece, bytes.size() - at));
        while (!rest.empty()) {
            std::size_t used = 0;
            const auto e = decoder.Feed(rest, used);
            rest = rest.subspan(used);
            if (e == CFrameDecoder::Event::Frame) {
                frames.push_back(decoder.TakeFrame());
            } else if (e == CFrameDecoder::Event::Damaged) {
                frames.push_back(decoder.Frame());
                frames.back().status = 0xDEAD;
            }
        }
    }
    return frames;
}

bool Same(const UartFrame& a, const UartFrame& b) {
    return a.kind == b.kind && a.sequence == b.sequence && a.command == b.command && a.status == b.status &&
           a.data == b.data;
}

std::vector<uint8_t> AllBytes() {
    std::vector<uint8_t> b(512);
    std::iota(b.begin(), b.end(), 0); // every value twice, the escaped ones included
    return b;
}

} // namespace

TEST(UartFrame, RoundTripsWhateverTheBytesAndTheReads) {
    const UartFrame frames[] = {
        {FrameKind::Request, 0, 22, 0, AllBytes()},
        {FrameKind::Request, 0x7E, 0x7D, 0, {}}, // header bytes that need escaping
        {FrameKind::Answer, 9, 23, 1, AllBytes()},
        {FrameKind::Answer, 0x13, 0x11, 0x7E7D, {0x7E}},
    };
    for (const UartFrame& f : frames) {
        const std::vector<uint8_t> line = EncodeFrame(f);
        EXPECT_EQ(std::count(line.begin(), line.end(), kFrameStart), 1)
            << "only the first byte starts a frame";
        EXPECT_EQ(std::count(line.begin(), line.end(), kXon) + std::count(line.begin(), line.end(), kXoff), 0)
            << "nothing a XON/XOFF line would swallow";
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, line.size()}) {
            const auto got = Decode(f.kind, line, piece);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(Same(got[0], f)) << "command " << int(f.command) << ", pieces of " << piece;
        }
    }
}

// The line bytes written out by hand (CRC computed once outside this code), so that a fault mirrored in
// the encoder and the decoder cannot pass as it would in a round trip.
TEST(UartFrame, LiteralLineBytes) {
    // SET_ADD with the address bytes 00 7E 13 7D: opcode 0x53, then the four bytes.
    const uint8_t address[] = {0x00, 0x7E, 0x13, 0x7D};
    const LinkPlan plan = PlanLinkCommand(SET_ADD, 4, address, 0, nullptr);
    ASSERT_EQ(plan.result, COM_OK);
    ASSERT_EQ(plan.steps.size(), 1u);
    const std::vector<uint8_t> message = plan.steps[0].message;
    EXPECT_EQ(message, (std::vector<uint8_t>{0x53, 0x00, 0x7E, 0x13, 0x7D}));

    const std::vector<uint8_t> request = {
        0x7E,                                           // start
        0x7D, 0x31,                                     // sequence 0x11 (XON), escaped
        0x04,                                           // command 4
        0x05, 0x00, 0x00, 0x00,                         // length 5
        0x53, 0x00, 0x7D, 0x5E, 0x7D, 0x33, 0x7D, 0x5D, // payload, 7E 13 7D escaped
        0x7F, 0x0C, 0xFB, 0xD6,                         // CRC 0xD6FB0C7F
    };
    EXPECT_EQ(EncodeFrame({FrameKind::Request, 0x11, SET_ADD, 0, message}), request);

    // The answer to CMD_BR_READ_PRODUCT_ID: sequence 0x7D, status 1, five data bytes.
    const std::vector<uint8_t> answer = {
        0x7E,                                                 // start
        0x7D, 0x5D,                                           // sequence 0x7D, escaped
        0x0E,                                                 // command 14
        0x01, 0x00,                                           // status 1
        0x05, 0x00, 0x00, 0x00,                               // length 5
        0x7D, 0x33, 0x7D, 0x5E, 0x00, 0x7D, 0x5D, 0x7D, 0x31, // data 13 7E 00 7D 11, escaped
        0xA2, 0xF1, 0xFA, 0x33,                               // CRC 0x33FAF1A2
    };
    const auto got = Decode(FrameKind::Answer, answer, answer.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(
        Same(got[0], {FrameKind::Answer, 0x7D, CMD_BR_READ_PRODUCT_ID, 1, {0x13, 0x7E, 0x00, 0x7D, 0x11}}));
}

TEST(UartFrame, EncoderInPiecesMakesTheSameLine) {
    const std::vector<uint8_t> data = AllBytes();
    CFrameEncoder e;
    e.Begin(FrameKind::Request, 3, 22, 0, static_cast<uint32_t>(data.size()));
    e.Add(std::span(data).first(100));
    std::vector<uint8_t> line = e.Take();
    e.Add(std::span(data).subspan(100));
    e.Finish();
    const std::vector<uint8_t> rest = e.Take();
    line.insert(line.end(), rest.begin(), rest.end());
    EXPECT_EQ(line, EncodeFrame({FrameKind::Request, 3, 22, 0, data}));
}

TEST(UartFrame, DamageAndLostPlace) {
    const UartFrame a{FrameKind::Answer, 1, 14, 1, {1, 2, 3, 4, 5}};
    const UartFrame b{FrameKind::Answer, 2, 14, 1, {6, 7}};
    const std::vector<uint8_t> la = EncodeFrame(a);
    const std::vector<uint8_t> lb = EncodeFrame(b);

    // A bit flipped in the data: the frame is damaged, its header still tells whose it was.
    std::vector<uint8_t> flipped = la;
    flipped[10] ^= 0x01;
    auto got = Decode(FrameKind::Answer, flipped, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0xDEAD);
    EXPECT_EQ(got[0].sequence, 1);

    // Noise before a frame, and a frame cut short by the next one: the next one still comes whole.
    std::vector<uint8_t> line = {0x00, 0xFF, 0x42};
    line.insert(line.end(), la.begin(), la.begin() + 8);
    line.insert(line.end(), lb.begin(), lb.end());
    got = Decode(FrameKind::Answer, line, 4);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(Same(got[0], b));

    // A length no frame may have is refused at once, without waiting for the data.
    CFrameEncoder e;
    e.Begin(FrameKind::Request, 5, 22, 0, kMaxFrameData + 1);
    got = Decode(FrameKind::Request, e.Take(), 64);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0xDEAD);
}

TEST(UartFrame, AnnouncedLengthIsNotTakenAheadOfItsBytes) {
    // Noise that reads as headers of the largest length, each cut short by the next start byte: the
    // buffer holds what came in, not what each header announced.
    CFrameEncoder e;
    e.Begin(FrameKind::Request, 5, 22, 0, kMaxFrameData);
    std::vector<uint8_t> damaged = e.Take();
    const std::vector<uint8_t> someData(100, 0x42);
    damaged.insert(damaged.end(), someData.begin(), someData.end());
    CFrameDecoder decoder(FrameKind::Request);
    for (int header = 0; header < 1000; ++header) {
        std::size_t used = 0;
        ASSERT_EQ(decoder.Feed(damaged, used), CFrameDecoder::Event::None);
        ASSERT_EQ(used, damaged.size());
        ASSERT_EQ(decoder.Frame().data, someData);
        ASSERT_LE(decoder.Frame().data.capacity(), std::size_t{1} << 20) << "header " << header;
    }

    // The frame after them comes whole, also when it is larger than any buffer taken ahead.
    UartFrame good{FrameKind::Request, 6, 22, 0, {}};
    for (int i = 0; i < 1024; ++i) {
        const std::vector<uint8_t> all = AllBytes();
        good.data.insert(good.data.end(), all.begin(), all.end());
    }
    const std::vector<uint8_t> line = EncodeFrame(good);
    std::size_t used = 0;
    ASSERT_EQ(decoder.Feed(line, used), CFrameDecoder::Event::Frame);
    EXPECT_EQ(used, line.size());
    EXPECT_TRUE(Same(decoder.Frame(), good));
}

TEST(UartLine, RecordIndexesGiveTheLineSettings) {
    struct Case {
        int32_t baud, data, parity, stop, flow;
        LineSettings expected;
    } cases[] = {
        // The record's defaults: 115200, 8 bits, even parity, one stop bit, no flow control.
        {4, 3, 2, 0, 0, {115200, 8, Parity::Even, StopBits::One, FlowControl::None}},
        {0, 0, 1, 1, 1, {9600, 5, Parity::Odd, StopBits::OneAndHalf, FlowControl::Hardware}},
        {10, 2, 3, 2, 2, {2996000, 7, Parity::Mark, StopBits::Two, FlowControl::XonXoff}},
        {6, 1, 4, 0, 0, {460800, 6, Parity::Space, StopBits::One, FlowControl::None}},
        {7, 3, 0, 0, 0, {921600, 8, Parity::None, StopBits::One, FlowControl::None}},
    };
    for (const Case& c : cases) {
        LinkRecord r{};
        r.baudrate = c.baud;
        r.databit = c.data;
        r.parity = c.parity;
        r.stopbit = c.stop;
        r.ctrlflow = c.flow;
        std::string why;
        const auto s = LineSettingsOf(r, why);
        ASSERT_TRUE(s) << why;
        EXPECT_EQ(DescribeLine(*s), DescribeLine(c.expected));
        // And so they reach the terminal driver.
        const auto flags = platform::serial::EncodeLineSettings(*s);
        EXPECT_EQ(DescribeLine(platform::serial::DecodeLineSettings(flags)),
                  DescribeLine({s->baudRate, s->dataBits, s->parity,
                                s->stopBits == StopBits::One ? StopBits::One : StopBits::Two, s->flow}));
    }
    EXPECT_EQ(DescribeLine(cases[0].expected), "115200 8E1, no flow control");

    int32_t LinkRecord::*const fields[] = {&LinkRecord::baudrate, &LinkRecord::databit, &LinkRecord::parity,
                                           &LinkRecord::stopbit, &LinkRecord::ctrlflow};
    const int32_t past[] = {11, 4, 5, 3, 3};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        for (int32_t bad : {int32_t{-1}, past[i]}) {
            LinkRecord r{};
            r.baudrate = 4;
            r.databit = 3;
            r.*fields[i] = bad;
            std::string why;
            EXPECT_FALSE(LineSettingsOf(r, why)) << i << ": " << bad;
            EXPECT_NE(why.find("index " + std::to_string(bad)), std::string::npos) << why;
        }
    }
}

TEST(UartLine, TimeOnTheLine) {
    // 8N1 is ten bits a character: 1152 characters take 100 ms at 115200 baud.
    EXPECT_EQ(LineTimeMs({115200, 8, Parity::None, StopBits::One, FlowControl::None}, 1152), 100u);
    // 7E1.5 is 10.5 bits: 960 characters at 9600 baud take 1050 ms.
    EXPECT_EQ(LineTimeMs({9600, 7, Parity::Even, StopBits::OneAndHalf, FlowControl::None}, 960), 1050u);
    EXPECT_EQ(LineTimeMs({115200, 8, Parity::None, StopBits::One, FlowControl::None}, 1), 1u) << "rounded up";
    EXPECT_EQ(LineTimeMs({115200, 8, Parity::None, StopBits::One, FlowControl::None}, 0), 0u);
}
