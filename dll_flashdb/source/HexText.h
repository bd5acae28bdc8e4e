#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Hexadecimal texts of the editor: ids in the tree's cells and the dialog's id fields.

// Reads a hexadecimal number as the C library's "%x" does: leading blanks, an optional "0x", then
// digits up to the first character that is none. No digit reads 0; a value beyond 32 bits reads
// 0xFFFFFFFF.
uint32_t ReadHex(std::string_view text);
// "0x%x": lower case without leading zeros (0x20, 0xec).
std::string FormatHex(uint32_t value);
// "0x%02X": upper case, at least two digits (0x0A, 0xEC, 0x887E).
std::string FormatHex02(uint32_t value);
