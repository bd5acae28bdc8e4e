#include "phonesim/core/LinkCommands.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace phonesim {

namespace {

constexpr std::array<LinkCommandInfo, 63> kCommands = {{
    {1, "CMD_BR_WAITCON", 0x44},
    {2, "CMD_BR_CHANGE_BAUDRATE", 0x52},
    {3, "CMD_BR_SET_TIMEOUT", 0x54},
    {4, "SET_ADD", 0x53},
    {5, "CMD_05", 0x48},
    {6, "CMD_BR_LOAD_DATA", 0x4C},
    {7, "CMD_BR_GET_DATA", 0x47},
    {8, "CMD_08", 0x57},
    {9, "CMD_BR_EXECUTE", 0x4A},
    {10, "CMD_BR_EXECUTE_DELAYED", 0x45},
    {13, "CMD_BR_GET_SIGNATURE", 0x43},
    {14, "CMD_BR_READ_PRODUCT_ID", 0x50},
    {15, "CMD_15", 0x54},
    {16, "CMD_LD_CHANGE_BAUDRATE", 0x52},
    {17, "CMD_LD_EXECUTE", 0x4A},
    {18, "CMD_LD_EXECUTE_BOOTROM", 0x43},
    {19, "CMD_LD_SET_ADD", 0x53},
    {20, "CMD_LD_GET_MEMORY_DEVICE", 0x44},
    {21, "CMD_LD_ERASE", 0x45},
    {22, "CMD_LD_LOAD_DATA", 0x4C},
    {23, "CMD_LD_READ_DATA", 0x47},
    {24, "CMD_24", 0x54},
    {25, "CMD_25", 0x55},
    {26, "CMD_LD_GET_VERSION", 0x56},
    {27, "CMD_LD_LAST_DATA", 0x46},
    {28, "CMD_LD_INIT_BBM", 0x49},
    {29, "CMD_LD_SET_PARTITION_NUMBER", 0x58},
    {30, "CMD_LD_START_PARTITION", 0x50},
    {31, "CMD_LD_GET_EMMC_CID", 0x3A},
    {32, "CMD_GET_ERROR_CODE", 0x3E},
    {33, "CMD_33", 0x00},
    {34, "CMD_LD_SET_VERIFY", 0x3D},
    {35, "CMD_LD_SET_PARTITION_MODE", 0x41},
    {36, "CMD_BR_BURN_OTP", 0x42},
    {37, "CMD_BR_CHANGE_UART_CONFIG", 0x55},
    {38, "CMD_BR_READ_VERSION", 0x56},
    {39, "CMD_BR_READ_OTP", 0x58},
    {40, "CMD_LD_FORMAT_BBM", 0x4B},
    {41, "CMD_LD_SET_AES_HEADER", 0x48},
    {42, "CMD_LD_SET_PARAMETERS", 0x4D},
    {43, "CMD_LD_CHECK_CRC", 0x24},
    {44, "CMD_LD_GET_STATUS", 0x23},
    {45, "CMD_LD_GET_RCB", 0x4E},
    {46, "CMD_LD_BURN_OTP", 0x51},
    {47, "CMD_LD_READ_OTP", 0x4F},
    {48, "CMD_LD_READ_IDS", 0x57},
    {49, "CMD_49", 0x42},
    {50, "CMD_LD_INIT_FILE_SYSTEM", 0x59},
    {51, "CMD_BR_UART_SYNCHRO", 0x16},
    {52, "CMD_BR_SECURE_LOAD_DATA", 0xFF},
    {53, "CMD_BR_CHECK_SECURE_LOAD", 0x30},
    {54, "CMD_BR_READ_VERSION_UART", 0x3F},
    {55, "CMD_55", 0x08},
    {56, "CMD_56", 0x00},
    {57, "UNLOCK_HCM", 0x41},
    {58, "UNLOCK_DEBUG", 0x46},
    {59, "CMD_BR_UNLOCK_CHIPSET", 0x4B},
    {60, "CMD_BR_SEND_ROOT_KEY", 0x49},
    {61, "CMD_BR_GET_MAGIC_NUMBER", 0x4D},
    {62, "CMD_BR_GET_RANDOM", 0x4E},
    {63, "VERIF_DWL_KEY", 0x59},
    {64, "VERIF_DWL_EXEC", 0x5A},
    {65, "CMD_LD_SET_RAM_CONFIG", 0x3B},
}};

// The host's mapping of a target code to a result, first matching row wins.
struct MappingRow {
    int status;  // -1: any
    int command; // 0: any
    int result;
};
constexpr MappingRow kMapping[] = {
    {9, 0, 602},     {12, 0, 602},    {-1, 8, 600},    {-1, 36, 600},   {-1, 39, 600},   {8, 19, 610},
    {14, 20, 609},   {4, 21, 604},    {3, 22, 605},    {7, 22, 606},    {0x13, 22, 611}, {0x23, 22, 612},
    {0x33, 22, 613}, {0x43, 22, 614}, {0x53, 22, 615}, {0x63, 22, 616}, {0x73, 22, 617}, {0x83, 22, 618},
    {0x93, 22, 619}, {2, 23, 608},    {0x12, 23, 620}, {0x22, 23, 621}, {0x32, 23, 622}, {0x42, 23, 623},
    {0x52, 23, 624}, {6, 28, 612},    {6, 43, 607},    {2, 43, 608},
};

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

const LinkCommandInfo* FindLinkCommand(int number) {
    const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                                 [number](const LinkCommandInfo& c) { return c.number == number; });
    return it == kCommands.end() ? nullptr : &*it;
}

const LinkCommandInfo* FindLinkCommand(std::string_view name) {
    const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                                 [name](const LinkCommandInfo& c) { return SameName(c.name, name); });
    return it == kCommands.end() ? nullptr : &*it;
}

int HostResultFor(uint8_t status, int command) {
    if (status == 0) {
        return 1;
    }
    for (const MappingRow& row : kMapping) {
        if ((row.status == -1 || row.status == status) && (row.command == 0 || row.command == command)) {
            return row.result;
        }
    }
    return 1;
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
