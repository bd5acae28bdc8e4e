// Set address, load and execute: how every image reaches the phone, through the boot ROM (stage 0) or
// a running loader (stage 1).

#include "app_sequencer/source/Sequencer.h"

#include "link/LinkCommands.h"
#include "platform/text/Format.h"

#include <algorithm>

namespace {

constexpr int kCommandTimeoutMs = 1000;
constexpr int kUsbLoaderLoadTimeoutMs = 600000;
constexpr std::size_t kBootRomFrame = 512;
constexpr std::size_t kSerialRamFrame = 512;
constexpr std::size_t kSerialFrame = 4096;
constexpr uint32_t kLongestDelayBase = 25500;
// A signed image carries the offset of its signature area at byte 68, after the link tag.
constexpr std::size_t kSignatureOffsetField = 68;
constexpr std::size_t kSignedImageMinSize = 73;
// The answer of the secure serial load's check when the chip refused the image.
constexpr uint8_t kSecureLoadRefused = 52;

} // namespace

uint8_t CSequencer::DelayByte(uint32_t delayBase) {
    return delayBase < kLongestDelayBase ? static_cast<uint8_t>(delayBase / 100) : 255;
}

int CSequencer::SetAddressAndExecute(int stage, uint32_t address, uint32_t delayBase) {
    if (stage != 0 && stage != 1) {
        return 0;
    }
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    int result = m_Link.Send(stage == 0 ? SET_ADD : CMD_LD_SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during set address");
    }
    const uint8_t delay = DelayByte(delayBase);
    if (stage == 0 && delayBase == 0) {
        result = m_Link.Send(CMD_BR_EXECUTE, {}, {}, kCommandTimeoutMs);
    } else {
        result = m_Link.Send(stage == 0 ? CMD_BR_EXECUTE_DELAYED : CMD_LD_EXECUTE, std::span(&delay, 1), {},
                             kCommandTimeoutMs);
    }
    if (result != 1) {
        Fail(result, "Error during execute command");
    }
    return 1;
}

int CSequencer::LoadData(int stage, uint32_t address, std::span<const uint8_t> data) {
    if (stage != 0 && stage != 1) {
        return 0;
    }
    const bool usb = UsesUsb();
    const bool dunaro = IsDunaroTarget();
    // The secure serial load of the Dunaro boot ROM carries no address.
    if (!dunaro || usb || stage == 1) {
        uint8_t bytes[4];
        WriteU32Le(address, bytes);
        const int result = m_Link.Send(stage == 0 ? SET_ADD : CMD_LD_SET_ADD, bytes, {}, kCommandTimeoutMs);
        if (result != 1) {
            Fail(result, "Error during set address");
        }
    }
    std::size_t frame = kBootRomFrame;
    int timeoutMs = kCommandTimeoutMs;
    int command = CMD_BR_LOAD_DATA;
    if (stage == 0) {
        command = dunaro && !usb ? CMD_BR_SECURE_LOAD_DATA : CMD_BR_LOAD_DATA;
    } else {
        command = CMD_LD_LOAD_DATA;
        if (usb) {
            // The USB link streams the image in its own blocks and reports its own progress.
            frame = data.size();
            timeoutMs = kUsbLoaderLoadTimeoutMs;
        } else {
            frame = GetMemoryType() == MEMORY_TYPE_RAM ? kSerialRamFrame : kSerialFrame;
        }
    }
    const std::size_t size = data.size();
    if (size < frame) {
        const int result = m_Link.Send(command, data, {}, timeoutMs);
        if (result != 1) {
            Fail(result, "Error during load command");
        }
    } else {
        for (std::size_t offset = 0; offset < size; offset += frame) {
            // Taken before the frame goes; 64 bits, since offset × 100 passes 32 bits from 42 MB on.
            const uint64_t progress = uint64_t{offset} * 100 / size + 1;
            const std::size_t n = std::min(frame, size - offset);
            const int result = m_Link.Send(command, data.subspan(offset, n), {}, timeoutMs);
            if (result != 1) {
                const std::string where = platform::text::Format(
                    "Index: %d / Frame size: %d", static_cast<int>(offset), static_cast<int>(frame));
                if (result == COMERR_TARGET_WRITE || result == 301) {
                    SendToMmi(KORVANEAPP_THREADTOMMI_STATUS, where, m_nSequencerId);
                    Fail(result, "Write flash error during Load command");
                }
                if (result == COMERR_TARGET_USB) {
                    Fail(result, "Error during USB communication");
                }
                if (result == COMERR_TRANSFER && usb) {
                    Fail(result, "Error during USB communication : STALL packet received");
                }
                SendToMmi(KORVANEAPP_THREADTOMMI_STATUS, where, m_nSequencerId);
                Fail(result, "Error during load command");
            }
            SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(progress), m_nSequencerId);
        }
    }
    if (stage == 0 && dunaro && !usb) {
        uint8_t answer = 0;
        m_Link.Send(CMD_BR_CHECK_SECURE_LOAD, {}, std::span(&answer, 1), kCommandTimeoutMs);
        if (m_bPkiProtected != 0 && answer == kSecureLoadRefused) {
            Fail(SEQERR_BAD_SIGNATURE, "Invalid signature in secure download");
        }
    }
    return 1;
}

int CSequencer::DownloadViaBootRom(uint32_t address, std::span<const uint8_t> data, int isSigned,
                                   uint32_t& signatureOffset) {
    const CMemoryDevice* ram =
        m_pTarget != nullptr ? m_pTarget->GetMemoryDevice(MEMORY_DEVICE_SCRAM) : nullptr;
    const uint32_t limit = m_pTarget != nullptr ? m_pTarget->GetBootRomLoadMaxRam() : 0;
    if (ram != nullptr && address == ram->GetBaseAddress() &&
        uint64_t{address} + data.size() > uint64_t{ram->GetBaseAddress()} + limit) {
        Fail(0, platform::text::Format("Data to load in Internal RAM should be less than 0x%X", limit));
    }
    if (isSigned == 1) {
        if (data.size() < kSignedImageMinSize) {
            Fail(0, "Application file too short Signature offset not found ");
        }
        ReadU32Le(data.data() + kSignatureOffsetField, signatureOffset);
        const uint64_t lastOffset = data.size() - static_cast<uint64_t>(std::max(m_nSignatureLength, 0));
        if (m_nSignatureLength > static_cast<int64_t>(data.size()) || signatureOffset > lastOffset) {
            Fail(0, platform::text::Format(" Wrong signature offset 0x%08x", signatureOffset));
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_STATUS,
                  platform::text::Format("Signature offset 0x%08x", signatureOffset), m_nSequencerId);
    }
    const bool key =
        m_bPkiProtected != 0 && m_pSecurity != nullptr && (m_pSecurity->GetEnabledKeys() & PKI_MASK_DWL) != 0;
    if (IsDunaroTarget()) {
        m_bVerifiedDownload = key && m_bSecureDwlOtpBit != 0 ? 1 : 0;
        if (m_bSecureDwlOtpBit != 0 && !key) {
            Fail(SEQERR_SECURE_DWL_KEY_MISSING,
                 "Secure DWL key missing in pki_data.ini while OTP bit is set");
        }
    } else {
        m_bVerifiedDownload = key && m_bPkiProtected != 0 ? 1 : 0;
    }
    const int result =
        m_bVerifiedDownload != 0 ? VerifiedDownload(address, data) : LoadData(0, address, data);
    if (result != 1) {
        Fail(result, "Error during download data via Boot ROM");
    }
    return 1;
}

int CSequencer::ExecuteViaBootRom(uint32_t address, uint32_t delayBase) {
    const int result = SetAddressAndExecute(0, address, delayBase);
    if (result != 1) {
        Fail(result, "Error during download data via Boot ROM");
    }
    return 1;
}

int CSequencer::DownloadApplication(uint32_t address, std::span<const uint8_t> data) {
    const int result = LoadData(1, address, data);
    if (result != 1) {
        Fail(result, "Error during download application in Flash");
    }
    return 1;
}

int CSequencer::LD_ExecuteCode(uint32_t address, uint32_t delay) {
    return SetAddressAndExecute(1, address, delay);
}

void CSequencer::LD_ExecuteApplication() {
    if ((m_pTarget->GetScenario()->GetCmdType() & CMD_TYPE_EXEC) != 0) {
        const uint32_t delay = m_nJumpDelay == 0 ? 100 : static_cast<uint32_t>(m_nJumpDelay);
        if (LD_ExecuteCode(m_nAppAddress, delay) == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Application running", m_nSequencerId);
        }
    } else if (UsesUsb()) {
        LD_ExecuteAndClose(m_nAppAddress);
    }
}
