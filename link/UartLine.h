#pragma once

// The serial settings of a LinkRecord: its five fields are indexes into these lists.
//
//   baudrate  0 9600, 1 19200, 2 38400, 3 57600, 4 115200, 5 230400, 6 460800, 7 921600, 8 1152000,
//             9 1498000, 10 2996000
//   databit   0 five, 1 six, 2 seven, 3 eight data bits
//   parity    0 none, 1 odd, 2 even, 3 mark, 4 space
//   stopbit   0 one, 1 one and a half, 2 two stop bits
//   ctrlflow  0 none, 1 hardware (RTS/CTS), 2 XON/XOFF
//
// The boot ROM's own character-format byte follows the same parity and stop-bit indexes.

#include <cstdint>
#include <optional>
#include <string>

#include "app_target/source/LinkRecord.h"
#include "platform/serial/SerialPort.h"

// The rate of a baud-rate index; none outside the list.
std::optional<uint32_t> BaudRateOfIndex(int index);

// The line settings of a record; none, with `why` naming the field, when an index is outside its list.
std::optional<platform::serial::LineSettings> LineSettingsOf(const LinkRecord& record, std::string& why);

// "115200 8E1, no flow control": the settings as a trace line shows them.
std::string DescribeLine(const platform::serial::LineSettings& settings);

// Milliseconds that `bytes` characters take on a line with these settings (start bit, data bits,
// parity bit, stop bits), rounded up.
uint32_t LineTimeMs(const platform::serial::LineSettings& settings, uint64_t bytes);
