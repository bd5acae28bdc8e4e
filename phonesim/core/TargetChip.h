#pragma once

#include <cstdint>
#include <optional>

#include "phonesim/core/PhoneConfig.h"

// The chip a simulated phone impersonates when it names a built-in target.
namespace phonesim {

// Identity, OTP geometry, signature lengths and address map of the target's chip; none for an id
// outside the built-in table. `serial` tells phones of the same target apart (product id, chip id).
std::optional<ChipIdentity> ChipForTarget(int targetId, uint32_t serial);

// Bus address of NOR flash on the target's external bus: its current location when that is typed
// NOR, else its first chip select typed NOR; none when it has no such location.
std::optional<uint32_t> NorBaseForTarget(int targetId);

// Bus address of the window of the target's NAND, Pellix or eMMC interface, where an execute boots
// that memory from its start (the host writes it from address 0): the NAND or eMMC location, the
// Pellix chip select as for NOR; none when the target has none.
std::optional<uint32_t> BootWindowForTarget(int targetId, MemoryKind kind);

} // namespace phonesim
