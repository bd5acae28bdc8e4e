#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phonesim/serial/SerialPhone.h"

// The serial phones of a KORVANE_SIM file: its sections with Link=serial (the USB bus leaves them out).
// Besides the phone's own keys (phonesim/core/PhoneKeys.h) such a section reads:
//
//   Port=COM3              the COM number of its port in the serial-port map, COM3 or 3 (1..255);
//                          default: the lowest number still free
//   ReenumerateDelay=50    ms the phone is busy when it starts new code (a loader, the boot ROM again)
namespace phonesim {

struct SerialSimResult {
    std::vector<std::unique_ptr<SerialPhone>> phones; // answering, in file order
    std::vector<std::string> names;                   // their sections
    std::vector<std::string> errors;                  // "<file>: line N: ..." or "<file>: [name] ..."
};

// A COM port as the simulator file names it: "COM3" or "3" (1..255).
std::optional<int> ParseComNumber(std::string_view text);

// Starts the serial phones of a file's text. A section with an error is reported and left out.
SerialSimResult LoadSerialPhones(std::string_view text, const std::filesystem::path& folder,
                                 std::string_view source);

// Starts the serial phones of the KORVANE_SIM file (none when it is unset) for the life of the
// program; errors in the file go to stderr.
void InstallSerialPhones();

} // namespace phonesim
