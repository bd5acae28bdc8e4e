#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The link command vocabulary as the phone sees it: numbers, names and the opcode byte that leads
// each message, and which DFU status a phone reports so that the host sees a given result code.
namespace phonesim {

struct LinkCommandInfo {
    int number;
    std::string_view name;
    uint8_t opcode;
};

const LinkCommandInfo* FindLinkCommand(int number);
// By name, case-insensitive ("CMD_LD_ERASE").
const LinkCommandInfo* FindLinkCommand(std::string_view name);

// The result code the host derives from a target code reported during `command`: the host's
// mapping, first matching row; 1 (success) where no row matches.
int HostResultFor(uint8_t status, int command);
// A status that the host turns into `result` for `command`, the lowest that does; none when no
// status reaches that result.
std::optional<uint8_t> StatusForResult(int command, int result);

} // namespace phonesim
