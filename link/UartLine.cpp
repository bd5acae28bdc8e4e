/*
 * Translates the list indexes of a LinkRecord into serial line settings, and derives a trace text
 * and a transmission time from such settings. An index is never trusted: Pick checks it against
 * the length of its list, and one bad field makes the whole conversion fail with a reason.
 */
#include "link/UartLine.h"

#include <array>

using platform::serial::FlowControl;
using platform::serial::LineSettings;
using platform::serial::Parity;
using platform::serial::StopBits;

namespace {

constexpr std::array<uint32_t, 11> kBaudRates = {9600,   19200,  38400,   57600,   115200, 230400,
                                                 460800, 921600, 1152000, 1498000, 2996000};
constexpr std::array<int, 4> kDataBits = {5, 6, 7, 8};
constexpr std::array<Parity, 5> kParities = {Parity::None, Parity::Odd, Parity::Even, Parity::Mark,
                                             Parity::Space};
constexpr std::array<StopBits, 3> kStopBits = {StopBits::One, StopBits::OneAndHalf, StopBits::Two};
constexpr std::array<FlowControl, 3> kFlows = {FlowControl::None, FlowControl::Hardware,
                                               FlowControl::XonXoff};

// Leaves `out` as it was when the index is outside the list. The negative test comes first,
// because the cast would turn -1 into a huge unsigned number.
template <class T, std::size_t N>
bool Pick(const std::array<T, N>& list, int32_t index, T& out) {
    if (index < 0 || static_cast<std::size_t>(index) >= N) {
        return false;
    }
    out = list[static_cast<std::size_t>(index)];
    return true;
}

} // namespace

std::optional<uint32_t> BaudRateOfIndex(int index) {
    uint32_t rate = 0;
    return Pick(kBaudRates, index, rate) ? std::optional<uint32_t>(rate) : std::nullopt;
}

std::optional<LineSettings> LineSettingsOf(const LinkRecord& r, std::string& why) {
    LineSettings s;
    struct Field {
        const char* name;
        int32_t value;
        bool ok;
    };
    // Building this array does the conversion: each Pick writes its member of `s` while its
    // success is noted. The loop below then reports the first bad field in this order; `why` is
    // not touched on success.
    const Field fields[] = {
        {"baudrate", r.baudrate, Pick(kBaudRates, r.baudrate, s.baudRate)},
        {"databit", r.databit, Pick(kDataBits, r.databit, s.dataBits)},
        {"parity", r.parity, Pick(kParities, r.parity, s.parity)},
        {"stopbit", r.stopbit, Pick(kStopBits, r.stopbit, s.stopBits)},
        {"ctrlflow", r.ctrlflow, Pick(kFlows, r.ctrlflow, s.flow)},
    };
    for (const Field& f : fields) {
        if (!f.ok) {
            why = std::string(f.name) + " index " + std::to_string(f.value) + " is not in its list";
            return std::nullopt;
        }
    }
    return s;
}

std::string DescribeLine(const LineSettings& s) {
    // These tables are indexed by the numeric values of the enumerators, so their order must match
    // the enums.
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    static const char* const kStop[] = {"1", "1.5", "2"};
    static const char* const kFlow[] = {"no flow control", "RTS/CTS", "XON/XOFF"};
    return std::to_string(s.baudRate) + " " + std::to_string(s.dataBits) +
           kParity[static_cast<int>(s.parity)] + kStop[static_cast<int>(s.stopBits)] + ", " +
           kFlow[static_cast<int>(s.flow)];
}

// Example: 1000 bytes at 115200 8E1 take 2 * (1 + 8 + 1) + 2 = 22 half bits each; 22000000 /
// 230400 is 95.5, rounded up to 96 ms. A zero rate gives 0 instead of a division by zero.
uint32_t LineTimeMs(const LineSettings& s, uint64_t bytes) {
    if (s.baudRate == 0) {
        return 0;
    }
    // Halves of a bit, so that one and a half stop bits count exactly.
    const uint64_t stopHalves = s.stopBits == StopBits::One ? 2 : s.stopBits == StopBits::OneAndHalf ? 3 : 4;
    const uint64_t halves =
        2 * (1 + static_cast<uint64_t>(s.dataBits) + (s.parity != Parity::None ? 1 : 0)) + stopHalves;
    // Doubled because the character length above is in half bits; adding den - 1 before the
    // division rounds up.
    const uint64_t den = 2ull * s.baudRate;
    return static_cast<uint32_t>((bytes * halves * 1000 + den - 1) / den);
}
