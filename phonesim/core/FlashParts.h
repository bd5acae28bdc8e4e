#pragma once

#include <optional>
#include <string_view>

#include "phonesim/core/PhoneConfig.h"

namespace phonesim {

// The geometry of a part of the built-in flash database, by its name, exactly as the database fills
// the records the host sends for it; none for a name the database does not hold.
std::optional<FlashPart> FlashPartFromDatabase(std::string_view name);

} // namespace phonesim
