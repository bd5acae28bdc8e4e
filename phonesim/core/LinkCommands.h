#pragma once

#include "link/LinkCommands.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The link command vocabulary as the phone sees it: the link's own table of numbers, names and opcodes,
// and its mapping of the phone's codes to results, so that the phone speaks of a command and injects a
// result exactly as the link library reads them. The phone's own reading of the messages is in its
// personalities' decode tables (BootRom.cpp, Loader.cpp): a wrong opcode in the link's table sends a
// message the phone does not take for that command.
namespace phonesim {

using ::FindLinkCommand;
using ::LinkCommandInfo;

// By name, case-insensitive ("CMD_LD_ERASE"), for the phone's keys.
const LinkCommandInfo* FindLinkCommand(std::string_view name);

// The result code the host derives from a status reported during `command`: 1 (success) for status 0,
// which the link library never maps (its callers take 0 as done), and where the mapping has no row.
int HostResultFor(uint8_t status, int command);
// A status that the host turns into `result` for `command`, the lowest that does; none when no
// status reaches that result.
std::optional<uint8_t> StatusForResult(int command, int result);

} // namespace phonesim
