#include "phonesim/core/LinkCommands.h"

#include <algorithm>
#include <cctype>

namespace phonesim {

namespace {

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

const LinkCommandInfo* FindLinkCommand(std::string_view name) {
    for (int number = kFirstLinkCommand; number <= kLastLinkCommand; ++number) {
        const LinkCommandInfo* info = FindLinkCommand(number);
        if (info != nullptr && SameName(info->name, name)) {
            return info;
        }
    }
    return nullptr;
}

int HostResultFor(uint8_t status, int command) {
    return status == 0 ? COM_OK : MapTargetCode(status, command);
}

std::optional<uint8_t> StatusForResult(int command, int result) {
    for (int status = 1; status <= 0xFF; ++status) {
        if (HostResultFor(static_cast<uint8_t>(status), command) == result) {
            return static_cast<uint8_t>(status);
        }
    }
    return std::nullopt;
}

} // namespace phonesim
