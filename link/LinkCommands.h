#pragma once

// The link command vocabulary and how each command becomes messages to the phone, independent of the
// link that carries them: the USB library sends each message as one DFU download and reads each answer
// with one upload; a serial link frames the same messages its own way. Nothing here knows of USB.
//
// A message is the command's opcode byte followed by its parameter bytes. Multi-byte values are 32-bit
// little-endian.

#include "link/LinkResult.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Link command numbers (the command argument of KORVANE_ComSendCmd). 11 and 12 are not commands.
enum LinkCommand : int {
    CMD_BR_WAITCON = 1,
    CMD_BR_CHANGE_BAUDRATE = 2,
    CMD_BR_SET_TIMEOUT = 3,
    SET_ADD = 4,
    CMD_05 = 5,
    CMD_BR_LOAD_DATA = 6,
    CMD_BR_GET_DATA = 7,
    CMD_08 = 8,
    CMD_BR_EXECUTE = 9,
    CMD_BR_EXECUTE_DELAYED = 10,
    CMD_BR_GET_SIGNATURE = 13,
    CMD_BR_READ_PRODUCT_ID = 14,
    CMD_15 = 15,
    CMD_LD_CHANGE_BAUDRATE = 16,
    CMD_LD_EXECUTE = 17,
    CMD_LD_EXECUTE_BOOTROM = 18,
    CMD_LD_SET_ADD = 19,
    CMD_LD_GET_MEMORY_DEVICE = 20,
    CMD_LD_ERASE = 21,
    CMD_LD_LOAD_DATA = 22,
    CMD_LD_READ_DATA = 23,
    CMD_24 = 24,
    CMD_25 = 25,
    CMD_LD_GET_VERSION = 26,
    CMD_LD_LAST_DATA = 27,
    CMD_LD_INIT_BBM = 28,
    CMD_LD_SET_PARTITION_NUMBER = 29,
    CMD_LD_START_PARTITION = 30,
    CMD_LD_GET_EMMC_CID = 31,
    CMD_GET_ERROR_CODE = 32,
    CMD_33 = 33,
    CMD_LD_SET_VERIFY = 34,
    CMD_LD_SET_PARTITION_MODE = 35,
    CMD_BR_BURN_OTP = 36,
    CMD_BR_CHANGE_UART_CONFIG = 37,
    CMD_BR_READ_VERSION = 38,
    CMD_BR_READ_OTP = 39,
    CMD_LD_FORMAT_BBM = 40,
    CMD_LD_SET_AES_HEADER = 41,
    CMD_LD_SET_PARAMETERS = 42,
    CMD_LD_CHECK_CRC = 43,
    CMD_LD_GET_STATUS = 44,
    CMD_LD_GET_RCB = 45,
    CMD_LD_BURN_OTP = 46,
    CMD_LD_READ_OTP = 47,
    CMD_LD_READ_IDS = 48,
    CMD_49 = 49,
    CMD_LD_INIT_FILE_SYSTEM = 50,
    CMD_BR_UART_SYNCHRO = 51,
    CMD_BR_SECURE_LOAD_DATA = 52,
    CMD_BR_CHECK_SECURE_LOAD = 53,
    CMD_BR_READ_VERSION_UART = 54,
    CMD_55 = 55,
    CMD_56 = 56,
    UNLOCK_HCM = 57,
    UNLOCK_DEBUG = 58,
    CMD_BR_UNLOCK_CHIPSET = 59,
    CMD_BR_SEND_ROOT_KEY = 60,
    CMD_BR_GET_MAGIC_NUMBER = 61,
    CMD_BR_GET_RANDOM = 62,
    VERIF_DWL_KEY = 63,
    VERIF_DWL_EXEC = 64,
    CMD_LD_SET_RAM_CONFIG = 65,
};

inline constexpr int kFirstLinkCommand = 1;
inline constexpr int kLastLinkCommand = 65;

// How a command's parameters are checked and packed (see PlanLinkCommand).
enum class PackRule : uint8_t {
    None,         // nothing is sent
    CheckByte,    // tx length 1; nothing is sent
    Even,         // tx length even: [opcode][tx]
    TwoBytes,     // tx length 2: [opcode][tx]
    Frame,        // [opcode][(tx length / 4) - 1 as one byte][tx]
    Read1024,     // rx in chunks of at most 1024: [opcode][(chunk / 4) - 1 as one byte], then the chunk
    NineBytes,    // tx length 9: [opcode][tx]; driver mode tx[0] before, 0 after
    Bare,         // tx length 0: [opcode]
    Execute,      // tx length 1: [opcode][tx]; driver mode 255 before
    Signature,    // rx 16, 32 or 77: [opcode], then the answer; driver mode 100 before, 0 after
    ProductId,    // rx 5 or 8: [opcode], then the answer; driver mode 0 after
    ReadVersion,  // rx 8 or 2: [opcode], then the answer; driver mode 0 after
    DataDownload, // [opcode][length], then the payload (tx, or the file tx names when tx length is -1)
    DataRead,     // [opcode][(rx / 4) - 1], then the whole answer
    BlockInit,    // [opcode][0][tx 4..], then per chunk of at most 4096: [opcode][(chunk / 4) - 1][tx 4..]
    BlockRead,    // as BlockInit without its first message
    SendOnly,     // [opcode][tx]; the receive arguments are ignored
    General,      // [opcode][tx], then the answer when rx length is not 0
};

struct LinkCommandInfo {
    int number = 0;
    const char* name = nullptr;
    uint8_t opcode = 0;
    PackRule rule = PackRule::None;
};

// The row of a command number; nullptr for numbers without one (0, 11, 12, beyond 65).
const LinkCommandInfo* FindLinkCommand(int number);

// The opcode of CMD_GET_ERROR_CODE, sent alone to fetch a code the phone keeps after a failed long wait.
inline constexpr uint8_t kGetErrorCodeOpcode = 0x3E;

// An open payload file (one descriptor for the whole payload).
struct LinkPayloadFile;

// The data of a payload download: bytes in memory, or the content of a file, which is read one block at
// a time and never held whole.
struct LinkPayload {
    const uint8_t* data = nullptr;
    std::filesystem::path file; // not empty: the payload is this file's content
    int length = 0;
    // The file, opened once when the command is packed: its length is the length of what was opened,
    // and every block comes from that one descriptor, however the path changes meanwhile.
    std::shared_ptr<const LinkPayloadFile> opened;

    bool IsFile() const { return !file.empty(); }
    // Bytes [offset, offset + n) of the payload: a pointer into the caller's bytes, or into `buffer`
    // after reading them from the opened file. nullptr when the range is outside the payload or the
    // file cannot be read.
    const uint8_t* Block(std::size_t offset, std::size_t n, std::vector<uint8_t>& buffer) const;
};

// One thing a command does on the link, in order.
struct LinkStep {
    enum class Kind : uint8_t { Message, Payload, Receive };
    Kind kind = Kind::Message;
    std::vector<uint8_t> message; // Message: the bytes, opcode first
    LinkPayload payload;          // Payload
    std::size_t rxOffset = 0;     // Receive: where in rx the answer goes,
    int rxLength = 0;             // and how many bytes are asked for
};

// A command checked and packed.
struct LinkPlan {
    int command = 0;
    int result = COM_OK;                     // COMERR_BADPARAMETER: nothing is to be sent
    std::optional<uint8_t> driverModeBefore; // applied first, also when the command is refused
    std::optional<uint8_t> driverModeAfter;  // applied once every step went through
    bool countFromZero = false;              // received count := 0, then the answers add up
    bool eraseProgress = false;              // the erase: long waits report progress
    bool dataDownload = false;               // the data download: download running while it lasts
    std::vector<LinkStep> steps;
};

// Checks a command's lengths and buffers by its rule and packs its messages. Negative lengths are
// refused (except the -1 file form of the data download, whose file is opened here: its length is the
// header's), and so is a receive length without a buffer. A command number without a row gives
// COMERR_BADCOMMAND.
LinkPlan PlanLinkCommand(int command, int txLength, const uint8_t* tx, int rxLength, const uint8_t* rx);
// The same into `plan`, over what it held: its storage serves again, and nothing of the command it held
// before stays in it.
void PlanLinkCommand(LinkPlan& plan, int command, int txLength, const uint8_t* tx, int rxLength,
                     const uint8_t* rx);

// What carries the messages of a plan.
class LinkChannel {
public:
    virtual ~LinkChannel() = default;
    // One message; COM_OK or the failure.
    virtual int SendMessage(std::span<const uint8_t> message, int command) = 0;
    // A data payload after its header message.
    virtual int SendPayload(const LinkPayload& payload, int command) = 0;
    // One answer of up to into.size() bytes. `received` is set to the bytes stored when the answer
    // came (also when the result reports an error of the phone), and left as it is otherwise.
    virtual int Receive(std::span<uint8_t> into, int& received) = 0;
    virtual void SetDriverMode(uint8_t mode) { (void)mode; }
};

// Runs a plan's steps in order; the first one that does not give COM_OK ends the command with its
// result (chunks already read stay in rx, with their total in the received count).
int RunLinkPlan(const LinkPlan& plan, LinkChannel& channel, uint8_t* rx, int* receivedCount);

// The result a phone's error code gives for a command's send (first matching row of the mapping);
// COM_OK for a code without a mapping.
int MapTargetCode(uint16_t code, int command);
// The result the code of a command's send gives for its receive.
int MapReceiveTargetCode(uint16_t code);
