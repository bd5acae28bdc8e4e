/*
 * Turns a command number and the caller's buffers into a list of link steps, runs such a list over
 * a channel, and translates the phone's error codes into results. A table row gives each command
 * its opcode and rule; PlanLinkCommand checks the arguments by that rule and writes the steps
 * through StepWriter, and RunLinkPlan later plays them in order, stopping at the first failure.
 * Messages hold copies of the parameter bytes, but an in-memory payload only points at the
 * caller's bytes, so those must outlive the run. Receive steps hold offsets, not pointers, so the
 * run must be given a receive buffer as large as the one that was planned for.
 */
#include "link/LinkCommands.h"

#include "platform/file/File.h"
#include "platform/text/LittleEndian.h"

#include <algorithm>
#include <array>
#include <climits>
#include <sys/stat.h>
#include <system_error>
#include <utility>

// Held through a shared pointer, so copies of a payload or plan read from the same descriptor
// instead of opening the path again.
struct LinkPayloadFile {
    explicit LinkPayloadFile(platform::file::Fd opened) : fd(std::move(opened)) {}
    platform::file::Fd fd;
};

namespace {

using R = PackRule;

// Indexed by command number; rows without a name are not commands.
constexpr std::array<LinkCommandInfo, kLastLinkCommand + 1> kCommands = {{
    {},
    {1, "CMD_BR_WAITCON", 0x44, R::None},
    {2, "CMD_BR_CHANGE_BAUDRATE", 0x52, R::General},
    {3, "CMD_BR_SET_TIMEOUT", 0x54, R::CheckByte},
    {4, "SET_ADD", 0x53, R::Even},
    {5, "CMD_05", 0x48, R::TwoBytes},
    {6, "CMD_BR_LOAD_DATA", 0x4C, R::Frame},
    {7, "CMD_BR_GET_DATA", 0x47, R::Read1024},
    {8, "CMD_08", 0x57, R::NineBytes},
    {9, "CMD_BR_EXECUTE", 0x4A, R::Bare},
    {10, "CMD_BR_EXECUTE_DELAYED", 0x45, R::Execute},
    {},
    {},
    {13, "CMD_BR_GET_SIGNATURE", 0x43, R::Signature},
    {14, "CMD_BR_READ_PRODUCT_ID", 0x50, R::ProductId},
    {15, "CMD_15", 0x54, R::General},
    {16, "CMD_LD_CHANGE_BAUDRATE", 0x52, R::General},
    {17, "CMD_LD_EXECUTE", 0x4A, R::Execute},
    {18, "CMD_LD_EXECUTE_BOOTROM", 0x43, R::General},
    {19, "CMD_LD_SET_ADD", 0x53, R::Even},
    {20, "CMD_LD_GET_MEMORY_DEVICE", 0x44, R::General},
    {21, "CMD_LD_ERASE", 0x45, R::General},
    {22, "CMD_LD_LOAD_DATA", 0x4C, R::DataDownload},
    {23, "CMD_LD_READ_DATA", 0x47, R::DataRead},
    {24, "CMD_24", 0x54, R::General},
    {25, "CMD_25", 0x55, R::General},
    {26, "CMD_LD_GET_VERSION", 0x56, R::General},
    {27, "CMD_LD_LAST_DATA", 0x46, R::General},
    {28, "CMD_LD_INIT_BBM", 0x49, R::BlockInit},
    {29, "CMD_LD_SET_PARTITION_NUMBER", 0x58, R::General},
    {30, "CMD_LD_START_PARTITION", 0x50, R::General},
    {31, "CMD_LD_GET_EMMC_CID", 0x3A, R::General},
    {32, "CMD_GET_ERROR_CODE", 0x3E, R::General},
    {33, "CMD_33", 0x00, R::General},
    {34, "CMD_LD_SET_VERIFY", 0x3D, R::General},
    {35, "CMD_LD_SET_PARTITION_MODE", 0x41, R::General},
    {36, "CMD_BR_BURN_OTP", 0x42, R::General},
    {37, "CMD_BR_CHANGE_UART_CONFIG", 0x55, R::General},
    {38, "CMD_BR_READ_VERSION", 0x56, R::ReadVersion},
    {39, "CMD_BR_READ_OTP", 0x58, R::General},
    {40, "CMD_LD_FORMAT_BBM", 0x4B, R::General},
    {41, "CMD_LD_SET_AES_HEADER", 0x48, R::General},
    {42, "CMD_LD_SET_PARAMETERS", 0x4D, R::General},
    {43, "CMD_LD_CHECK_CRC", 0x24, R::General},
    {44, "CMD_LD_GET_STATUS", 0x23, R::General},
    {45, "CMD_LD_GET_RCB", 0x4E, R::BlockRead},
    {46, "CMD_LD_BURN_OTP", 0x51, R::General},
    {47, "CMD_LD_READ_OTP", 0x4F, R::General},
    {48, "CMD_LD_READ_IDS", 0x57, R::General},
    {49, "CMD_49", 0x42, R::General},
    {50, "CMD_LD_INIT_FILE_SYSTEM", 0x59, R::General},
    {51, "CMD_BR_UART_SYNCHRO", 0x16, R::General},
    {52, "CMD_BR_SECURE_LOAD_DATA", 0xFF, R::General},
    {53, "CMD_BR_CHECK_SECURE_LOAD", 0x30, R::General},
    {54, "CMD_BR_READ_VERSION_UART", 0x3F, R::General},
    {55, "CMD_55", 0x08, R::General},
    {56, "CMD_56", 0x00, R::General},
    {57, "UNLOCK_HCM", 0x41, R::SendOnly},
    {58, "UNLOCK_DEBUG", 0x46, R::SendOnly},
    {59, "CMD_BR_UNLOCK_CHIPSET", 0x4B, R::General},
    {60, "CMD_BR_SEND_ROOT_KEY", 0x49, R::General},
    {61, "CMD_BR_GET_MAGIC_NUMBER", 0x4D, R::General},
    {62, "CMD_BR_GET_RANDOM", 0x4E, R::General},
    {63, "VERIF_DWL_KEY", 0x59, R::General},
    {64, "VERIF_DWL_EXEC", 0x5A, R::SendOnly},
    {65, "CMD_LD_SET_RAM_CONFIG", 0x3B, R::General},
}};

// 1024 is the largest chunk whose word count fits the single count byte of these messages: 1024 /
// 4 - 1 = 255.
constexpr std::size_t kRead1024Chunk = 1024;
// A full block gives the count 4096 / 4 - 1 = 1023, too large for one byte, so the block rules
// send it as a 32-bit value.
constexpr std::size_t kBlockChunk = 4096;
constexpr uint8_t kSignatureDriverMode = 100;
constexpr uint8_t kExecuteDriverMode = 255;
// The block rules overwrite bytes 1 to 4 of [opcode][tx] with the chunk's word count.
constexpr int kBlockRuleMinTx = 4;

using platform::text::SetU32Le;

// Writes the steps of a plan over the ones it holds, so that their storage serves again: a worker
// sending thousands of commands a second allocates nothing per command once its plan has held them.
class StepWriter {
public:
    // Writing starts at step 0 whatever the plan holds; steps left from an earlier command stay
    // behind the written ones until the destructor cuts them off.
    explicit StepWriter(LinkPlan& plan) : plan_(plan) {}
    // A refused command has no steps.
    ~StepWriter() { plan_.steps.resize(plan_.result == COM_OK ? used_ : 0); }
    // A copy would have its own count and cut the same plan a second time when destroyed.
    StepWriter(const StepWriter&) = delete;
    StepWriter& operator=(const StepWriter&) = delete;

    // Also the index the next step will get. An index stays good when the step vector grows; a
    // reference to a step does not.
    std::size_t Used() const { return used_; }
    // [opcode][tx]; the reference holds until the next step is written.
    std::vector<uint8_t>& Send(uint8_t opcode, const uint8_t* tx = nullptr, int txLength = 0) {
        LinkStep& s = Next(LinkStep::Kind::Message);
        s.message.assign(1, opcode);
        // With length 0 the pointer is not touched, so it may be null.
        if (txLength > 0) {
            s.message.insert(s.message.end(), tx, tx + txLength);
        }
        return s.message;
    }
    // As with Send, the reference is good until the next step is written, because adding a step
    // may move the vector's storage.
    LinkPayload& Payload() { return Next(LinkStep::Kind::Payload).payload; }
    void Receive(std::size_t offset, int length) {
        LinkStep& s = Next(LinkStep::Kind::Receive);
        s.rxOffset = offset;
        s.rxLength = length;
    }

private:
    // Hands out the next step, reset to defaults: an old one while the plan still has some,
    // otherwise a new one at the end.
    LinkStep& Next(LinkStep::Kind kind) {
        if (used_ == plan_.steps.size()) {
            plan_.steps.emplace_back();
        }
        LinkStep& s = plan_.steps[used_++];
        // A fresh step over the old one's message storage.
        std::vector<uint8_t> message = std::move(s.message);
        // Clearing drops the old bytes but keeps the capacity, which is what saves the allocation.
        message.clear();
        // The reset also lets go of the old payload's file and clears the receive range, so
        // nothing of an earlier command leaks into this step.
        s = LinkStep{};
        s.kind = kind;
        s.message = std::move(message);
        return s;
    }

    LinkPlan& plan_;
    // Steps written so far; never more than the plan holds.
    std::size_t used_ = 0;
};

// The word count of a chunk as the phone expects it: (bytes / 4) - 1.
uint32_t WordsMinusOne(std::size_t bytes) {
    // 4 bytes give 0, 1024 give 255. Fewer than 4 would wrap round to 0xFFFFFFFF; ReadLengthOk
    // keeps that out, since a positive multiple of 4 cut at 1024 or 4096 leaves pieces of at least
    // 4 bytes.
    return static_cast<uint32_t>(bytes / 4) - 1;
}

// Chunks of at most `chunk` bytes over rxLength, each one message (from `make`) and its answer.
template <class Make>
void Chunked(StepWriter& steps, int rxLength, std::size_t chunk, Make make) {
    // A length of 2500 by 1024 gives pieces of 1024, 1024 and 452 bytes at offsets 0, 1024 and
    // 2048, with word counts 255, 255 and 112.
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(rxLength); offset += chunk) {
        const std::size_t n = std::min(chunk, static_cast<std::size_t>(rxLength) - offset);
        // The request must be written before its Receive, as the steps run in the order written.
        make(n);
        steps.Receive(offset, static_cast<int>(n));
    }
}

// For the reads that ask by word count: a length that is not a multiple of 4 could not be
// expressed in the message.
bool ReadLengthOk(int rxLength, const uint8_t* rx) {
    return rxLength > 0 && rxLength % 4 == 0 && rx != nullptr;
}

// The checks of one rule; the steps follow in PlanLinkCommand.
bool RuleAccepts(R rule, int txLength, const uint8_t* tx, int rxLength, const uint8_t* rx) {
    const bool txPresent = tx != nullptr;
    // A null tx is fine as long as no bytes are announced.
    const bool txWhenNeeded = txLength == 0 || txPresent;
    switch (rule) {
    case R::None:
        return true;
    case R::CheckByte:
    case R::Execute:
        return txLength == 1 && txPresent;
    case R::Even:
        // Zero counts as even, but tx must still be non-null; the message is then the opcode
        // alone.
        return txLength % 2 == 0 && txPresent;
    case R::TwoBytes:
        return txLength == 2 && txPresent;
    case R::Frame:
    case R::DataDownload:
        // The length is not looked at here, because a data download may carry -1, with tx naming a
        // file.
        return txPresent;
    case R::Read1024:
    case R::DataRead:
        return ReadLengthOk(rxLength, rx);
    case R::NineBytes:
        return txLength == 9 && txPresent;
    case R::Bare:
        return txLength == 0;
    case R::Signature:
        return txLength == 0 && (rxLength == 16 || rxLength == 32 || rxLength == 77) && rx != nullptr;
    case R::ProductId:
        return txLength == 0 && (rxLength == 5 || rxLength == 8) && rx != nullptr;
    case R::ReadVersion:
        return txLength == 0 && (rxLength == 8 || rxLength == 2) && rx != nullptr;
    case R::BlockInit:
    case R::BlockRead:
        // The word count is written over message bytes 1 to 4, so tx needs 4 bytes at least: with
        // exactly 4 the message has 5 bytes and the count just fits.
        return ReadLengthOk(rxLength, rx) && txLength >= kBlockRuleMinTx && txPresent;
    case R::SendOnly:
        return txWhenNeeded;
    case R::General:
        return txWhenNeeded && (rxLength == 0 || rx != nullptr);
    }
    // Reached only by a value that is no PackRule. The switch has no default, so a compiler can
    // warn when a new rule is left out.
    return false;
}

// The payload of a data download and the length its header announces; false when the file cannot be
// opened, is not a regular file (a FIFO would block the command) or does not fit the 32-bit signed
// length.
bool DownloadPayload(int txLength, const uint8_t* tx, LinkPayload& payload) {
    if (txLength != -1) {
        // The bytes are not copied; the payload borrows the caller's pointer until the plan has
        // run.
        payload.data = tx;
        payload.length = txLength;
        return true;
    }
    // In the file form tx is read as a zero-terminated path.
    payload.file = std::filesystem::path(reinterpret_cast<const char*>(tx));
    struct stat st {};
    platform::file::ReadResult result;
    auto opened = std::make_shared<LinkPayloadFile>(
        platform::file::OpenRegularFile(payload.file, static_cast<std::size_t>(INT_MAX), st, result));
    if (!opened->fd.Valid()) {
        // The half-filled payload does no harm: the caller sets a failing result, and StepWriter
        // then drops the steps.
        return false;
    }
    // Its length as opened: every block comes from this descriptor.
    payload.length = static_cast<int>(st.st_size);
    payload.opened = std::move(opened);
    return true;
}

} // namespace

const LinkCommandInfo* FindLinkCommand(int number) {
    // Checked before the table is indexed; a negative number cast to size_t would become a huge
    // index.
    if (number < kFirstLinkCommand || number > kLastLinkCommand) {
        return nullptr;
    }
    const LinkCommandInfo& info = kCommands[static_cast<std::size_t>(number)];
    return info.name != nullptr ? &info : nullptr;
}

const uint8_t* LinkPayload::Block(std::size_t offset, std::size_t n, std::vector<uint8_t>& buffer) const {
    // Subtracting instead of adding offset and n avoids overflow. With length 10 and offset 8, 2
    // bytes remain, so n = 3 is refused and n = 2 passes.
    if (length < 0 || offset > static_cast<std::size_t>(length) ||
        n > static_cast<std::size_t>(length) - offset) {
        return nullptr;
    }
    // An empty block is a success, and nullptr means failure, so it needs some address to return;
    // being static, it stays valid after the call.
    static const uint8_t kNothing = 0;
    if (n == 0) {
        return &kNothing;
    }
    if (!IsFile()) {
        return data != nullptr ? data + offset : nullptr;
    }
    if (!opened || !opened->fd.Valid()) {
        return nullptr;
    }
    // The result points into this buffer, so it holds until the caller next changes the buffer.
    // Passing the same buffer for each block reuses its storage.
    buffer.resize(n);
    // Short: a read error, or the file is shorter than it was.
    if (platform::file::ReadAt(opened->fd.Get(), reinterpret_cast<char*>(buffer.data()), n, offset) !=
        static_cast<long>(n)) {
        return nullptr;
    }
    return buffer.data();
}

LinkPlan PlanLinkCommand(int command, int txLength, const uint8_t* tx, int rxLength, const uint8_t* rx) {
    LinkPlan plan;
    PlanLinkCommand(plan, command, txLength, tx, rxLength, rx);
    return plan;
}

void PlanLinkCommand(LinkPlan& plan, int command, int txLength, const uint8_t* tx, int rxLength,
                     const uint8_t* rx) {
    // Taken out first, because the reset on the next line would throw the steps away with the
    // rest.
    std::vector<LinkStep> held = std::move(plan.steps); // their storage serves again
    plan = LinkPlan{};
    plan.steps = std::move(held);
    plan.command = command;
    // Its destructor trims the steps by plan.result on each way out, so a refusal must set the
    // result before returning.
    StepWriter steps(plan);
    const LinkCommandInfo* info = FindLinkCommand(command);
    if (info == nullptr) {
        plan.result = COMERR_BADCOMMAND;
        return;
    }
    const R rule = info->rule;
    const uint8_t op = info->opcode;
    // -1 is a length only under this rule; under the others it is refused like any negative
    // number.
    const bool fileForm = rule == R::DataDownload && txLength == -1;
    // Must come before the rule's own checks, which do not all catch negatives: -2 % 2 is 0, so
    // the Even check would accept -2.
    if (rxLength < 0 || (txLength < 0 && !fileForm)) {
        plan.result = COMERR_BADPARAMETER;
        return;
    }
    // A wrong length such as rx 20 is refused below yet still sets the mode, as RunLinkPlan
    // applies it before looking at the result. A negative length has already returned and sets
    // none.
    if (rule == R::Signature) {
        plan.driverModeBefore = kSignatureDriverMode; // set before the checks
    }
    if (!RuleAccepts(rule, txLength, tx, rxLength, rx)) {
        plan.result = COMERR_BADPARAMETER;
        return;
    }

    switch (rule) {
    // The plan stays good but empty, so running it gives COM_OK without touching the channel.
    case R::None:
    case R::CheckByte:
        break;
    case R::Even:
    case R::TwoBytes:
    case R::Bare:
    case R::SendOnly:
        steps.Send(op, tx, txLength);
        break;
    case R::Frame: {
        std::vector<uint8_t>& m = steps.Send(op);
        // 8 parameter bytes give the count 8 / 4 - 1 = 1, so the message is the opcode, 1 and the
        // 8 bytes.
        m.push_back(static_cast<uint8_t>(txLength / 4 - 1));
        m.insert(m.end(), tx, tx + txLength);
        break;
    }
    case R::Read1024:
        // Each chunk is an answer of its own, so the counts must add up instead of each replacing
        // the last.
        plan.countFromZero = true;
        Chunked(steps, rxLength, kRead1024Chunk,
                [&](std::size_t n) { steps.Send(op).push_back(static_cast<uint8_t>(WordsMinusOne(n))); });
        break;
    case R::NineBytes:
        // Reading tx[0] relies on RuleAccepts having required 9 bytes.
        plan.driverModeBefore = tx[0];
        plan.driverModeAfter = 0;
        steps.Send(op, tx, txLength);
        break;
    case R::Execute:
        plan.driverModeBefore = kExecuteDriverMode;
        steps.Send(op, tx, txLength);
        break;
    case R::Signature:
    case R::ProductId:
    case R::ReadVersion:
        plan.driverModeAfter = 0;
        steps.Send(op);
        steps.Receive(0, rxLength);
        break;
    case R::DataDownload: {
        // Kept as an index because writing the payload step may move the header step.
        const std::size_t header = steps.Used();
        // Reserves four bytes after the opcode; they are filled once the payload's length is
        // known.
        steps.Send(op).resize(5);
        LinkPayload& payload = steps.Payload();
        if (!DownloadPayload(txLength, tx, payload)) {
            plan.result = COMERR_BADPARAMETER;
            return;
        }
        plan.dataDownload = true;
        // A length in bytes, not words less one: 4096 goes out as 00 10 00 00.
        SetU32Le(&plan.steps[header].message[1], static_cast<uint32_t>(payload.length));
        break;
    }
    case R::DataRead: {
        plan.countFromZero = true;
        std::vector<uint8_t>& m = steps.Send(op);
        m.resize(5);
        // One request covers the whole read, whatever its size: 8192 bytes give the count 2047.
        SetU32Le(&m[1], WordsMinusOne(static_cast<std::size_t>(rxLength)));
        steps.Receive(0, rxLength);
        break;
    }
    case R::BlockInit:
    case R::BlockRead: {
        plan.countFromZero = true;
        // [op][tx] with the word count of each message over tx's first four bytes.
        if (rule == R::BlockInit) {
            // The opening message carries the count 0 and has no Receive after it. A read of 8192
            // bytes thus makes five steps: this one, then two pairs of request and answer.
            SetU32Le(&steps.Send(op, tx, txLength)[1], 0);
        }
        Chunked(steps, rxLength, kBlockChunk,
                [&](std::size_t n) { SetU32Le(&steps.Send(op, tx, txLength)[1], WordsMinusOne(n)); });
        break;
    }
    case R::General:
        // Erase is packed like the other General commands; only this flag sets it apart.
        plan.eraseProgress = command == CMD_LD_ERASE;
        steps.Send(op, tx, txLength);
        if (rxLength != 0) {
            steps.Receive(0, rxLength);
        }
        break;
    }
}

int RunLinkPlan(const LinkPlan& plan, LinkChannel& channel, uint8_t* rx, int* receivedCount) {
    // Comes before the result test on purpose: a refused signature command still changes the mode.
    if (plan.driverModeBefore) {
        channel.SetDriverMode(*plan.driverModeBefore);
    }
    if (plan.result != COM_OK) {
        return plan.result;
    }
    int total = 0;
    // Cleared before the first step, so a failure there leaves 0. Without this flag, a command
    // that fails before an answer comes leaves the caller's count as it was.
    if (plan.countFromZero && receivedCount != nullptr) {
        *receivedCount = 0;
    }
    for (const LinkStep& step : plan.steps) {
        int result = COM_OK;
        switch (step.kind) {
        case LinkStep::Kind::Message:
            result = channel.SendMessage(step.message, plan.command);
            break;
        case LinkStep::Kind::Payload:
            result = channel.SendPayload(step.payload, plan.command);
            break;
        case LinkStep::Kind::Receive: {
            // Receive changes this only when an answer came, so -1 tells no answer from an answer
            // of 0 bytes.
            int received = -1;
            result = channel.Receive(
                std::span<uint8_t>(rx + step.rxOffset, static_cast<std::size_t>(step.rxLength)), received);
            // Counted before the result is tested, so bytes that came along with an error of the
            // phone are included.
            if (received >= 0 && receivedCount != nullptr) {
                total = plan.countFromZero ? total + received : received;
                *receivedCount = total;
            }
            break;
        }
        }
        if (result != COM_OK) {
            return result;
        }
    }
    // Not reached when a step failed, so the mode set before the steps then stays in force.
    if (plan.driverModeAfter) {
        channel.SetDriverMode(*plan.driverModeAfter);
    }
    return COM_OK;
}

namespace {

constexpr int kAny = -1;
// Fills the unused places of a row. Codes are unsigned and command numbers start at 1, so neither
// can equal it.
constexpr int kNone = -2;

// One row of the mapping of the phone's error codes: up to two codes and three commands (kAny: any).
struct TargetCodeRow {
    std::array<int, 2> codes;
    std::array<int, 3> commands;
    int result;
};

// Order matters, as the first matching row wins: code 9 on command 36 gives the USB result, not
// the OTP one. The second row takes any other code for its three commands, 0 included.
constexpr std::array<TargetCodeRow, 25> kTargetCodes = {{
    {{9, 12}, {kAny, kNone, kNone}, COMERR_TARGET_USB},
    {{kAny, kNone}, {8, 36, 39}, COMERR_TARGET_OTP},
    {{8, kNone}, {19, kNone, kNone}, COMERR_TARGET_RESERVOIR_FULL},
    {{14, kNone}, {20, kNone, kNone}, COMERR_TARGET_MEMORY_DEVICE},
    {{4, kNone}, {21, kNone, kNone}, COMERR_TARGET_ERASE},
    {{3, kNone}, {22, kNone, kNone}, COMERR_TARGET_WRITE},
    {{7, kNone}, {22, kNone, kNone}, COMERR_TARGET_WRITE_VERIFY},
    {{0x13, kNone}, {22, kNone, kNone}, COMERR_TARGET_WRITE_ADDRESS},
    {{0x23, kNone}, {22, kNone, kNone}, COMERR_TARGET_BBM},
    {{0x33, kNone}, {22, kNone, kNone}, COMERR_TARGET_WRITE_DMA},
    {{0x43, kNone}, {22, kNone, kNone}, COMERR_TARGET_WRITE_LENGTH},
    {{0x53, kNone}, {22, kNone, kNone}, COMERR_TARGET_RCB_FULL},
    {{0x63, kNone}, {22, kNone, kNone}, COMERR_TARGET_WRITE_TIMEOUT},
    {{0x73, kNone}, {22, kNone, kNone}, COMERR_TARGET_WRITE_PROTECTED},
    {{0x83, kNone}, {22, kNone, kNone}, COMERR_TARGET_HEADER_ENCRYPTION},
    {{0x93, kNone}, {22, kNone, kNone}, COMERR_TARGET_BAD_BLOCK_INFO},
    {{2, kNone}, {23, kNone, kNone}, COMERR_TARGET_READ},
    {{0x12, kNone}, {23, kNone, kNone}, COMERR_TARGET_READ_RANGE},
    {{0x22, kNone}, {23, kNone, kNone}, COMERR_TARGET_READ_DMA},
    {{0x32, kNone}, {23, kNone, kNone}, COMERR_TARGET_READ_TIMEOUT},
    {{0x42, kNone}, {23, kNone, kNone}, COMERR_TARGET_READ_ADDRESS},
    {{0x52, kNone}, {23, kNone, kNone}, COMERR_TARGET_READ_OTHER},
    {{6, kNone}, {28, kNone, kNone}, COMERR_TARGET_BBM},
    {{6, kNone}, {43, kNone, kNone}, COMERR_TARGET_CRC},
    {{2, kNone}, {43, kNone, kNone}, COMERR_TARGET_READ},
}};

template <std::size_t N>
bool Matches(const std::array<int, N>& values, int value) {
    return std::any_of(values.begin(), values.end(), [value](int v) { return v == kAny || v == value; });
}

} // namespace

// The same code can mean different things by command: 6 gives COMERR_TARGET_BBM for command 28,
// COMERR_TARGET_CRC for 43, and COM_OK for 22, which has no row for it.
int MapTargetCode(uint16_t code, int command) {
    for (const TargetCodeRow& row : kTargetCodes) {
        if (Matches(row.codes, code) && Matches(row.commands, command)) {
            return row.result;
        }
    }
    return COM_OK;
}

// Works without the command, so 6 gives COMERR_TARGET_CRC here even where MapTargetCode would give
// COMERR_TARGET_BBM; codes not listed give COM_OK.
int MapReceiveTargetCode(uint16_t code) {
    switch (code) {
    case 9:
    case 12:
        return COMERR_TARGET_USB;
    case 6:
        return COMERR_TARGET_CRC;
    case 2:
        return COMERR_TARGET_READ;
    default:
        return COM_OK;
    }
}
