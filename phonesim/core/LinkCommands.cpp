/*
 * Finds link commands by name and inverts the link library's mapping of statuses to results by
 * trying the status values in turn.
 */
#include "phonesim/core/LinkCommands.h"

#include "platform/text/Case.h"

namespace phonesim {

const LinkCommandInfo* FindLinkCommand(std::string_view name) {
    for (int number = kFirstLinkCommand; number <= kLastLinkCommand; ++number) {
        const LinkCommandInfo* info = FindLinkCommand(number);
        // A number in the range may have no entry, hence the null test.
        if (info != nullptr && platform::text::EqualsNoCase(info->name, name)) {
            return info;
        }
    }
    return nullptr;
}

int HostResultFor(uint8_t status, int command) {
    return status == 0 ? COM_OK : MapTargetCode(status, command);
}

std::optional<uint8_t> StatusForResult(int command, int result) {
    // Starts at 1 because status 0 gives COM_OK without consulting the mapping.
    for (int status = 1; status <= 0xFF; ++status) {
        if (HostResultFor(static_cast<uint8_t>(status), command) == result) {
            return static_cast<uint8_t>(status);
        }
    }
    return std::nullopt;
}

} // namespace phonesim
