// OTP registers burnt and read through the running loader, and the chip's identifiers. The loader takes
// word lists (32-bit little-endian) and answers lists of the same shape; what was burnt or read stays in
// the sequencer's OTP buffer for the window's OTP pages.

#include "app_sequencer/source/Sequencer.h"

#include "link/LinkCommands.h"
#include "link/UartResult.h"
#include "platform/text/Format.h"

#include <new>

namespace {

// Burns and reads one-time-programmable registers as word lists, and shows the chip's identifiers.
// A list holds a command word and then three words per register; the answer is decoded back into
// the caller's list, and the burn and read methods copy it into m_OtpBuffer. On Dunaro targets the
// lock word goes in a separate second pass that depends on the register pass. A refusal by the
// chip comes back as a result code, while other link failures end the run through Fail or
// FailLink, which do not return.
constexpr int kCommandTimeoutMs = 1000;
// The command word of a list: it selects the registers or the lock bits, for burning and reading
// alike.
constexpr uint32_t kRegisterList = 1;
constexpr uint32_t kLockList = 2;
// Byte count of a lock read: the command word and the lock word, without the count word itself.
constexpr uint32_t kLockReadBytes = 8;
// One register's record: three words, with a result code first, the register's address or index
// next and its value last.
constexpr std::size_t kRecordSize = 12;
// Six words: four of device id and two of chip id.
constexpr std::size_t kIdsAnswer = 24;
// Status bits of a register burn that say not every register was burnt (0x02 says nothing).
constexpr uint32_t kRegisterBurnFailed = 0x01 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40;

// Results that count as the chip's own answer. SendOtpList and ReadOtpList return them to the
// caller, and treat any other result than 1 as a broken link.
bool IsOtpTransferRefusal(int result) {
    return result == 301 || result == 302 || result == COMERR_TARGET_OTP;
}

struct StatusText {
    uint8_t bit;
    const char* text;
};
// The bits are independent, so one status can give several warnings, in the order of this table.
// Bit 0x08 also makes LD_ProgramOTPReg go through the single records.
constexpr StatusText kRegisterStatus[] = {
    {0x01, "Unknown burn OTP command"},
    {0x04, "Burning OTP not possible: General lock bit set"},
    {0x08, "Following OTP registers have not been burnt"},
    {0x10, "Burning OTP not possible: Enable interface error"},
    {0x20, "Burning OTP: Disable interface error"},
    {0x40, "OTP burn error"},
};
// The same bit can mean something else here than for registers: 0x02 is reported for locks but
// left out for registers.
constexpr StatusText kLockStatus[] = {
    {0x01, "Unknown burn OTP command"},
    {0x02, "No lock bits have been burnt"},
    {0x10, "Burning OTP lock bits not possible: Enable interface error"},
    {0x20, "Burning OTP lock bits: Disable interface error"},
};
// Indexed by the bit's position in the lock word, so the order matters and the eight entries must
// match the eight bits tested in LD_ProgramOTPLock.
constexpr const char* kLockBitWarnings[] = {
    "But OTP LOCK bit not burn",
    "But TRIM LOCK bit not burn",
    "But CHARGER LOCK bit not burn",
    "But RTC LOCK bit not burn",
    "But RTC ANTI ROLLBACK LOCK bit not burn",
    "But ARM JTAG LOCK bit not burn",
    "But SEC KEYS LOCK bit not burn",
    "But SEC BOOT LOCK bit not burn",
};

// Lays the words out in the loader's byte order whatever the host's is: 0x12345678 becomes 78 56
// 34 12.
std::vector<uint8_t> ToBytes(std::span<const uint32_t> words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        CSequencer::WriteU32Le(words[i], bytes.data() + 4 * i);
    }
    return bytes;
}

// The bytes of an OTP list and a zeroed answer of `answerBytes`; false when memory ran out.
bool OtpListBuffers(std::span<const uint32_t> list, std::size_t answerBytes, std::vector<uint8_t>& send,
                    std::vector<uint8_t>& answer) {
    try {
        send = ToBytes(list);
        answer.assign(answerBytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Does no range check: the caller must make sure that four bytes are there from this offset on.
uint32_t WordAt(const std::vector<uint8_t>& bytes, std::size_t at) {
    uint32_t value = 0;
    CSequencer::ReadU32Le(bytes.data() + at, value);
    return value;
}

} // namespace

int CSequencer::ProcessWriteOtpCmd() {
    SeqTraceLevel("CSequencer::ProcessWriteOtpCmd()\n", "CALL");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Burn OTP ...", m_nSequencerId);
    SeqTraceInfo("Burn OTP ...");
    // The loader names the memory it drives and takes the word lists next; an unknown flash does not
    // matter to the OTP.
    LD_GetMemoryDevice(0, MEMORY_QUERY_OTP);
    return LD_BurnOtp();
}

// Builds the register list from the scenario, burns it and keeps what the loader answered. Dunaro
// targets then burn the lock word, but only after a complete register burn.
int CSequencer::LD_BurnOtp() {
    SeqTraceLevel("CSequencer::LD_BurnOtp()\n", "CALL");
    const int bits = m_pTarget->GetOtpLength();
    // Counted in bits over the whole table. With 1024 OTP bits there are 32 registers, so 96
    // words, and the bound is 3104 bits: those 96 words plus one for the lock word at index 96.
    const int bound = 3 * bits + 32; // reaches the lock word
    const std::size_t words = 3 * static_cast<std::size_t>(bits / 32);
    const bool dunaro = IsDunaroTarget();
    const CScenario* scenario = m_pTarget->GetScenario();
    std::vector<uint32_t> list;
    try {
        // Room for the longest header, which is two words; a Dunaro list uses one of them.
        list.reserve(words + 2);
    } catch (const std::bad_alloc&) {
        return COMERR_NOMEMORY;
    }
    list.push_back(kRegisterList);
    // Other targets expect the OTP size in bits after the command word. This moves the records by
    // one word, which is why the header length is noted below and not assumed.
    if (!dunaro) {
        list.push_back(static_cast<uint32_t>(bits));
    }
    const std::size_t header = list.size();
    for (std::size_t k = 0; k < words; ++k) {
        list.push_back(static_cast<uint32_t>(scenario->GetOtpValue(static_cast<int>(k), bound)));
    }
    int result = LD_ProgramOTPReg(list);
    // LD_ProgramOTPReg returns 1 even when the status reports registers that were not burnt, so
    // the result alone proves nothing. On success list[0] no longer holds the command but the
    // answer's status: 0x02 still counts as clean, 0x08 does not.
    const bool clean = result == 1 && (list[0] & kRegisterBurnFailed) == 0;
    for (std::size_t k = 0; k < words; ++k) {
        // The first word of each record is the loader's result code and not OTP content, so it is
        // stored as 0. With a two-word header, k = 4 reads list[6], the address or index word of
        // the second register.
        const int value = k % 3 == 0 ? 0 : static_cast<int>(list[header + k]);
        CScenario::SetOtpBufferValue(static_cast<int>(k), value, bound, m_OtpBuffer);
    }
    if (dunaro) {
        // The lock word sits directly behind the last record, so its index equals the number of
        // record words.
        const auto lockWord = static_cast<uint32_t>(scenario->GetOtpValue(static_cast<int>(words), bound));
        if (clean) {
            std::vector<uint32_t> lock = {kLockList, lockWord};
            result = LD_ProgramOTPLock(lock);
            // After the call lock[1] holds the lock word from the loader's answer, not the one
            // that was asked for, if the burn succeeded.
            CScenario::SetOtpBufferValue(static_cast<int>(words), static_cast<int>(lock[1]), bound,
                                         m_OtpBuffer);
        } else if (lockWord != 0) {
            // Locked registers could never be burnt again: the lock waits for a whole register burn.
            Fail(0, "Lock bits not burnt: OTP registers were not all burnt");
        }
    }
    SeqTraceLevel(platform::text::Format("CSequencer::LD_BurnOtp(), Result=%d\n", result), "END CALL");
    return result;
}

// Burns the registers and replaces the list with the loader's answer, which has the same shape. It
// returns 1 once a whole answer has arrived, even if bits in the status report failures; these are
// only shown as warnings, so the caller must check list[0].
int CSequencer::LD_ProgramOTPReg(std::span<uint32_t> list) {
    SeqTraceLevel("CSequencer::LD_ProgramOTPReg()\n", "CALL");
    const std::size_t bytes = list.size() * 4;
    std::vector<uint8_t> send;
    std::vector<uint8_t> answer;
    if (!OtpListBuffers(list, bytes, send, answer)) {
        return COMERR_NOMEMORY;
    }
    // Traced before the send, because the list is overwritten with the answer afterwards.
    for (uint32_t w : list) {
        SeqTraceLevel(platform::text::Format("0x%08x\n", w), "Dump OTP write buffer ");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Burning OTP registers", m_nSequencerId);
    SeqTraceInfo("Burning OTP registers\n");
    int received = 0;
    int result = SendOtpList(send, answer, received, "Link error during burn OTP");
    if (result != 1) {
        return result;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = WordAt(answer, 4 * i);
    }
    // Only answers under 1000 bytes are traced, and only their complete words.
    if (received >= 0 && received < 1000) {
        for (int at = 0; at + 4 <= received; at += 4) {
            SeqTraceLevel(platform::text::Format("0x%08x\n", WordAt(answer, static_cast<std::size_t>(at))),
                          "Dump OTP read after write buffer ");
        }
    }
    if (received != static_cast<int>(bytes)) {
        SeqTraceInfo("Return data size error during burn OTP\n");
        SeqTraceLevel(platform::text::Format("Receive buffer size: %d  expected size: %d\n", received,
                                             static_cast<int>(bytes)),
                      "");
        Fail(result, "Return data size error during burn OTP");
    }
    // The status is the lowest byte of the first word, which comes first in little-endian order.
    const uint8_t status = answer[0];
    for (const StatusText& s : kRegisterStatus) {
        if ((status & s.bit) == 0) {
            continue;
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, s.text, m_nSequencerId);
        SeqTraceInfo(std::string(s.text) + "\n");
        // Only this bit points to single registers; the others concern the burn as a whole and
        // need no look at the records.
        if (s.bit != 0x08) {
            continue;
        }
        // The records follow the list's header words: the command word, and on chips that name
        // registers by index the OTP size.
        const std::size_t first = IsDunaroTarget() ? 4 : 8;
        // Steps through whole records only. Two registers on a Dunaro target make 28 bytes, so the
        // records start at 4 and 16 and the loop stops at 28.
        for (std::size_t at = first; at + kRecordSize <= bytes; at += kRecordSize) {
            // The code is the low byte of the record's first word, and 0 means there is nothing to
            // report for that register.
            const uint32_t code = answer[at];
            if (code == 0) {
                continue;
            }
            const uint32_t address = WordAt(answer, at + 4);
            // Taken from the sent bytes, as the message shows the value that was meant to be
            // burnt; the answer carries its own word at this place.
            const uint32_t value = WordAt(send, at + 8);
            if (code == 0x0A) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          platform::text::Format(
                              "Register already written: @ 0x%03x value to be burnt: 0x%08x", address, value),
                          m_nSequencerId);
                SeqTraceLevel(platform::text::Format("@ 0x%03x value to be burnt: 0x%08x\n", address, value),
                              "Register already written:");
            } else if (code == 0x0C) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          platform::text::Format("Verify data error: @ 0x%03x value to be burnt: 0x%08x",
                                                 address, value),
                          m_nSequencerId);
                SeqTraceLevel(platform::text::Format("@ 0x%03x value to be burnt: 0x%08x\n", address, value),
                              "Verify data error:");
            } else {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          platform::text::Format("Other error: error 0x%x @ 0x%03x value to be burnt: 0x%08x",
                                                 code, address, value),
                          m_nSequencerId);
                SeqTraceLevel(platform::text::Format(" error 0x%x @ 0x%03x value to be burnt: 0x%08x\n", code,
                                                     address, value),
                              "Other error:");
            }
        }
    }
    SeqTraceLevel("CSequencer::LD_ProgramOTPReg()\n", "END CALL");
    return 1;
}

// Burns the lock bits and then compares the answer with the request. Like the register burn it
// returns 1 for any whole answer and shows a bad status only as warnings.
int CSequencer::LD_ProgramOTPLock(std::span<uint32_t> list) {
    SeqTraceLevel("CSequencer::LD_ProgramOTPLock()\n", "CALL");
    const std::size_t bytes = list.size() * 4;
    std::vector<uint8_t> send;
    std::vector<uint8_t> answer;
    if (!OtpListBuffers(list, bytes, send, answer)) {
        return COMERR_NOMEMORY;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Burning OTP lock bits", m_nSequencerId);
    SeqTraceInfo("Burning OTP lock bits\n");
    int received = 0;
    int result = SendOtpList(send, answer, received, "Link error during burn OTP lock bits");
    if (result != 1) {
        return result;
    }
    // Checked before the answer is copied back, so the caller's list never takes words from an
    // incomplete one.
    if (received != static_cast<int>(bytes)) {
        Fail(result, "Return data size error during burn OTP lock bits");
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = WordAt(answer, 4 * i);
    }
    const uint8_t status = answer[0];
    if (status == 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Lock bits have been burnt", m_nSequencerId);
        SeqTraceInfo("Lock bits have been burnt\n");
        // A list with only its command word has no lock word; 0 stands in for it, which makes the
        // comparison below find nothing.
        const uint32_t wanted = list.size() > 1 ? WordAt(send, 4) : 0;
        const uint32_t burnt = list.size() > 1 ? list[1] : 0;
        for (int bit = 0; bit < 8; ++bit) {
            const uint32_t mask = 1u << bit;
            // Warns about bits that were requested but are missing in the answer. With 0x05 wanted
            // and 0x01 burnt, bit 2 is missing and the charger text is shown; bits that were not
            // requested are ignored.
            if ((wanted & mask) != 0 && (burnt & mask) == 0) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, kLockBitWarnings[bit], m_nSequencerId);
                SeqTraceInfo(std::string(kLockBitWarnings[bit]) + "\n");
            }
        }
    } else {
        for (const StatusText& s : kLockStatus) {
            if ((status & s.bit) != 0) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, s.text, m_nSequencerId);
                SeqTraceInfo(std::string(s.text) + "\n");
            }
        }
    }
    SeqTraceLevel("CSequencer::LD_ProgramOTPLock()\n", "END CALL");
    return 1;
}

// Burning takes two commands: the first loads the list into the loader, the second starts the burn
// and gives the list's size in bytes. If the load fails no burn is sent, and received keeps the
// value the caller gave it.
int CSequencer::SendOtpList(std::span<const uint8_t> send, std::span<uint8_t> answer, int& received,
                            const char* linkError) {
    int result = m_Link.Send(CMD_LD_LOAD_DATA, send, {}, kCommandTimeoutMs);
    if (result == 1) {
        uint8_t length[4];
        WriteU32Le(static_cast<uint32_t>(send.size()), length);
        result = m_Link.Send(CMD_LD_BURN_OTP, length, answer, kCommandTimeoutMs, &received);
    }
    // Only the chip's refusals come back; a link that failed ends the run.
    if (result != 1 && !IsOtpTransferRefusal(result)) {
        SeqTraceInfo(std::string(linkError) + "\n");
        FailLink(result, linkError);
    }
    return result;
}

int CSequencer::ProcessReadOtpCmd() {
    SeqTraceLevel("CSequencer::ProcessReadOTP()\n", "CALL");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Read OTP ...", m_nSequencerId);
    SeqTraceInfo("Read OTP ...\n");
    const int result = LD_ReadOtp();
    SeqTraceLevel(platform::text::Format("CSequencer::ProcessReadOtpCmd(), Result=%d\n", result), "END CALL");
    return result;
}

// Asks for all registers with an empty value word in each record, and stores the answer in the OTP
// buffer at the same indexes as LD_BurnOtp. Dunaro targets then read the lock word too.
int CSequencer::LD_ReadOtp() {
    SeqTraceLevel("CSequencer::LD_ReadOtp()\n", "CALL");
    const int bits = m_pTarget->GetOtpLength();
    const int bound = 3 * bits + 32;
    const int n = bits / 32;
    const std::size_t words = 3 * static_cast<std::size_t>(n);
    const bool dunaro = IsDunaroTarget();
    std::vector<uint32_t> list;
    try {
        list.reserve(words + 2);
    } catch (const std::bad_alloc&) {
        return COMERR_NOMEMORY;
    }
    // The size in bytes of what follows this word: the command word and all records. For 64 OTP
    // bits that is 2 registers, 6 record words and a count of 28.
    list.push_back(static_cast<uint32_t>(4 * (words + 1)));
    list.push_back(kRegisterList);
    for (int i = 0; i < n; ++i) {
        list.push_back(0);
        // Dunaro targets name a register by its address, the others by its index.
        list.push_back(dunaro ? static_cast<uint32_t>(CTargetConfig::GetOtpAddress(i))
                              : static_cast<uint32_t>(i));
        list.push_back(0);
    }
    int result = LD_ReadOTPReg(list);
    if (result == 1) {
        for (std::size_t k = 0; k < words; ++k) {
            // The answer leaves out the count word, so after the read list[0] is the answer's
            // first word and the records start at index 1, not 2.
            const int value = k % 3 == 0 ? 0 : static_cast<int>(list[1 + k]);
            CScenario::SetOtpBufferValue(static_cast<int>(k), value, bound, m_OtpBuffer);
        }
    }
    // A refused register read is not made good by the lock read after it.
    if (dunaro && result == 1) {
        // The register list is reused for the lock read, which is possible because its values are
        // already in the OTP buffer. Afterwards list[1] holds the lock word, having moved down one
        // place from list[2].
        list[0] = kLockReadBytes;
        list[1] = kLockList;
        list[2] = 0;
        result = LD_ReadOTPLock(std::span(list).first(3));
        if (result == 1) {
            CScenario::SetOtpBufferValue(static_cast<int>(words), static_cast<int>(list[1]), bound,
                                         m_OtpBuffer);
        }
    }
    SeqTraceLevel(platform::text::Format("CSequencer::LD_ReadOtp(), Result=%d\n", result), "END CALL");
    return result;
}

int CSequencer::LD_ReadOTPReg(std::span<uint32_t> list) {
    return ReadOtpList(list, "CSequencer::LD_ReadOTPReg()\n", "Reading OTP registers",
                       "Link error during read OTP", "Return data size error during read OTP",
                       "Reading OTP registers done");
}

int CSequencer::LD_ReadOTPLock(std::span<uint32_t> list) {
    return ReadOtpList(list, "CSequencer::LD_ReadOTPLock()\n", "Reading OTP lock bits",
                       "Link error during read OTP lock bits",
                       "Return data size error during read OTP lock bits", "Reading OTP lock bits done");
}

// Does the work of both OTP reads, which differ only in their texts. The list goes in with a
// leading byte count and comes back without it, so each answer word lands one index lower and the
// last element keeps its old value.
int CSequencer::ReadOtpList(std::span<uint32_t> list, const char* call, const char* reading,
                            const char* linkError, const char* sizeError, const char* done) {
    // Without this check the size minus one below would wrap around to a huge number.
    if (list.empty()) {
        return COMERR_BADPARAMETER;
    }
    const std::size_t answerBytes = (list.size() - 1) * 4;
    std::vector<uint8_t> send;
    std::vector<uint8_t> answer;
    if (!OtpListBuffers(list, answerBytes, send, answer)) {
        return COMERR_NOMEMORY;
    }
    SeqTraceLevel(call, "CALL");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, reading, m_nSequencerId);
    SeqTraceInfo(std::string(reading) + "\n");
    int received = 0;
    const int result = m_Link.Send(CMD_LD_READ_OTP, send, answer, kCommandTimeoutMs, &received);
    // Runs before the result is judged, so that even a failed read leaves its words in the trace.
    // The second condition keeps it inside the answer buffer whatever count was reported.
    for (int at = 0; at + 4 <= received && static_cast<std::size_t>(at) < answerBytes; at += 4) {
        SeqTraceLevel(platform::text::Format("0x%08x\n", WordAt(answer, static_cast<std::size_t>(at))),
                      "Dump OTP read buffer ");
    }
    // The list is left as it was sent, so the caller must not take its words for OTP content
    // unless the result is 1.
    if (IsOtpTransferRefusal(result)) {
        SeqTraceLevel(call, "END CALL");
        return result;
    }
    // Only a whole answer to a read that succeeded is the chip's OTP.
    if (result != 1) {
        SeqTraceInfo(std::string(linkError) + "\n");
        FailLink(result, linkError);
    }
    if (received != static_cast<int>(answerBytes)) {
        SeqTraceInfo(std::string(sizeError) + "\n");
        Fail(result, sizeError);
    }
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        list[i] = WordAt(answer, 4 * i);
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, done, m_nSequencerId);
    SeqTraceInfo(std::string(done) + "\n");
    SeqTraceLevel(call, "END CALL");
    return 1;
}

int CSequencer::ProcessDisplayIdCmd() {
    SeqTraceLevel("CSequencer::ProcessDisplayIdCmd()\n", "CALL");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Read device and chip IDs...", m_nSequencerId);
    SeqTraceInfo("Read device and chip IDs...\n");
    const int result = LD_ReadIds();
    SeqTraceLevel(platform::text::Format("CSequencer::ProcessDisplayIdCmd(), Result=%d\n", result),
                  "END CALL");
    return result;
}

// Reads the identifiers and shows them as hex text. A result of 0 ends the run, while other
// failure codes go back to the caller with nothing shown.
int CSequencer::LD_ReadIds() {
    SeqTraceLevel("CSequencer::LD_ReadIds()\n", "CALL");
    std::vector<uint8_t> answer(kIdsAnswer, 0);
    int received = 0;
    const int result = m_Link.Send(CMD_LD_READ_IDS, {}, answer, kCommandTimeoutMs, &received);
    if (result == 0) {
        SeqTraceInfo("Link error during read OTP\n");
        Fail(0, "Link error during read OTP");
    }
    if (result == 1) {
        // Zeros of a short answer would pass for the chip's identifiers.
        if (received != static_cast<int>(kIdsAnswer)) {
            SeqTraceInfo("Link error during read OTP\n");
            Fail(COMERR_SHORTRECEPTION, "Link error during read OTP");
        }
        // Each word is decoded from little-endian and the words are printed in the order received:
        // the first four form the device id, the last two the chip id.
        uint32_t w[6];
        for (std::size_t i = 0; i < 6; ++i) {
            w[i] = WordAt(answer, 4 * i);
        }
        const std::string device =
            platform::text::Format("Device id 0x%08x%08x%08x%08x", w[0], w[1], w[2], w[3]);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, device, m_nSequencerId);
        SeqTraceLevel(device + "\n", "");
        const std::string chip = platform::text::Format("Chip id 0x%08x%08x", w[4], w[5]);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, chip, m_nSequencerId);
        SeqTraceLevel(chip + "\n", "");
    }
    SeqTraceLevel(platform::text::Format("CSequencer::LD_ReadIds(), Result=%d\n", result), "END CALL");
    return result;
}
