// The single-binary sequencer's signature phases: the chip's signature read from the boot ROM, then
// written into the image in RAM, or into the flash blocks that hold the image's signature area.

#include "app_sequencer/source/SingleFileSequencer.h"

#include "platform/text/Format.h"

#include <algorithm>
#include <optional>

namespace {

// The erase unit that holds byte `at` of the device: its start and its end (one past it); none past
// the device.
struct Unit {
    uint64_t start = 0;
    uint64_t end = 0;
};
std::optional<Unit> UnitOf(const FlashLayout& l, uint64_t at) {
    // Rounds down from the region's own start, not from the device's, because main blocks begin at
    // lowEnd and need not be multiples of their size. With regionStart 0x8000 and size 0x20000,
    // byte 0x30000 gives (0x28000 / 0x20000) * 0x20000 = 0x20000, so the unit is 0x28000 to
    // 0x48000. It divides by size, which is why each caller first checks for 0.
    const auto within = [at](uint64_t regionStart, uint64_t size) {
        const uint64_t start = regionStart + (at - regionStart) / size * size;
        return Unit{start, start + size};
    };
    if (at < l.lowEnd && l.paramBlock != 0) {
        return within(0, l.paramBlock);
    }
    // The regions are half-open and adjoin, so a byte exactly at lowEnd belongs to the first main
    // block. When lowEnd is 0 the branch above never matches and main blocks start at byte 0.
    if (at >= l.lowEnd && at < l.mainEnd && l.block != 0) {
        return within(l.lowEnd, l.block);
    }
    if (at >= l.mainEnd && at < l.capacity && l.paramBlock != 0) {
        return within(l.mainEnd, l.paramBlock);
    }
    // Also reached when the byte lies in a region whose unit size is 0, so a layout not filled in
    // yields no unit instead of a division by zero.
    return std::nullopt;
}

} // namespace

// Looks up only the units of the first and last byte and spans them, so the range may cross from
// one block size to another. With 0x20000 main blocks from 0, 32 bytes at 0x1FFF0 end at 0x2000F:
// the units are 0 to 0x20000 and 0x20000 to 0x40000, and the result is start 0, length 0x40000.
FlashRange SignatureBlocks(const FlashLayout& layout, uint64_t offset, uint64_t length) {
    // A length of 0 counts as 1. Otherwise the subtraction would put the last byte before the
    // offset.
    const uint64_t last = offset + std::max<uint64_t>(length, 1) - 1;
    const auto first = UnitOf(layout, offset);
    const auto final = UnitOf(layout, last);
    // The last test catches an offset plus length that wraps around 64 bits.
    if (!first || !final || last < offset) {
        return {};
    }
    return {first->start, final->end - first->start};
}

int CSingleFileSequencer::ProcessGetSignature() {
    SeqTraceLevel("CSingleFileSequencer::ProcessGetSignature()\n", "CALL");
    const int result = IsRam() == 1 ? RAM_ProcessGetSignature() : ProcessGetSignature_FLASH();
    if (m_pTarget->GetStopPoint() == 1) {
        ShowStopPoint("Loader downloaded: Check HW settings...");
    }
    SeqTraceLevel(platform::text::Format("CSingleFileSequencer::ProcessGetSignature(), Result:%d\n", result),
                  "END CALL");
    return result;
}

int CSingleFileSequencer::RAM_ProcessGetSignature() {
    // Cleared before the read, so that no signature of an earlier read stays in the buffer.
    m_Signature.fill(0);
    const int result = ReadSignature(m_Signature);
    if (result != 1) {
        Fail(result, "Error during get signature command");
    }
    return result;
}

// The signature is read through the boot ROM, but the flash is written through the loader. Control
// therefore goes back to the boot ROM, reads the signature into m_Signature, then downloads and
// starts the loader again for ProcessWriteSignature_FLASH, which opens a new dialogue with it.
int CSingleFileSequencer::ProcessGetSignature_FLASH() {
    int result = 1;
    if (!UsesUsb()) {
        // Over a serial link the loader phase left the loader running.
        result = LD_ExecuteBootROM(1);
        if (result != 1) {
            Fail(result, "Error during LD_ExecuteBootROM()");
        }
    }
    m_Signature.fill(0);
    result = BR_InitializeDialog();
    if (result != 1) {
        Fail(result, "Error in Initialize Boot ROM dialog");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Boot rom initialization complete", m_nSequencerId);
    result = ReadSignature(m_Signature);
    if (result != 1) {
        Fail(result, "Error during get signature command");
    }
    const bool external = m_pTarget->GetExtLoader() == 1;
    const CMemoryDevice* loaderMemory = m_pTarget->GetLoaderMemoryDevice();
    const std::string where = loaderMemory != nullptr ? loaderMemory->GetLocationName() : std::string();
    uint32_t unused = 0;
    result = BR_DownloadImage(m_nLoaderAddress, MainLoaderForBootRom(), 0, unused);
    if (result != 1) {
        Fail(result, external ? platform::text::Format("Error during download loader in %s", where.c_str())
                              : std::string("Error during download loader in SCRAM"));
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              external ? platform::text::Format("External Loader downloaded in %s", where.c_str())
                       : std::string("Loader downloaded in SCRAM"),
              m_nSequencerId);
    BR_ExecuteCode(m_nLoaderAddress, 0);
    SeqTraceInfo(platform::text::Format(
        "CSingleFileSequencer::ProcessGetSignature_FLASH: m_bUsbSelected == %d)\n", m_bUsbSelected));
    if (UsesUsb()) {
        // The phone comes back with the loader running.
        CloseLinkChecked();
    }
    return 1;
}

// Any result but 1 also moves the run to the failed step here, on top of what the RAM or flash
// path reported.
int CSingleFileSequencer::ProcessWriteSignature() {
    SeqTraceLevel("CSingleFileSequencer::ProcessWriteSignature()\n", "CALL");
    const int result = IsRam() == 1 ? RAM_ProcessWriteSignature() : ProcessWriteSignature_FLASH();
    if (result != 1) {
        m_nStep = kStepFailed;
    }
    SeqTraceLevel(
        platform::text::Format("CSingleFileSequencer::ProcessWriteSignature(), Result:%d\n", result),
        "END CALL");
    return result;
}

int CSingleFileSequencer::BR_WriteSignature(uint32_t address, std::span<const uint8_t> signature) {
    const int result = BR_LoadData(0, address, signature);
    if (result != 1) {
        Fail(result, "Error during write signature");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Signature written", m_nSequencerId);
    return result;
}

int CSingleFileSequencer::RAM_ProcessWriteSignature() {
    // The signature offset counts from the start of the image, so the image's load address is
    // added: an image at 0x80000000 with offset 0x1000 gets its signature at 0x80001000.
    const int result = BR_WriteSignature(m_nAppAddress + m_nSignatureOffset, SignatureBytes());
    ShowStatus(3);
    return result;
}

// The loader was started afresh after the signature was read, so it gets its whole setup again
// before the first erase: dialogue, memory query, parameters and, on NAND and Pellix, bad block
// management.
int CSingleFileSequencer::ProcessWriteSignature_FLASH() {
    int result = LD_InitializeDialog();
    if (result != 1) {
        Fail(result, "Error during loader initialization");
    }
    QueryMemoryDevice();
    // The test fields are overwritten after this call and before LD_SendParameters, since the
    // loader only sees what the structure holds when it is sent.
    LD_PrepareLoaderParams(0, 0, 0);
    // No write test: the loader must leave the image alone.
    m_LoaderParams.TestAddress = 0xFFFFFFFFu;
    m_LoaderParams.TestSize = 0xFFFFFFFFu;
    LD_SendParameters();
    GateGeometry(0, false);
    RegisterProgressCallback();
    if (IsNandOrPellix() != 0) {
        result = LD_InitBbm(m_nBbmKind, m_RcbBuffer, m_nRcbSize);
        if (result != 1) {
            Fail(result, "Error during Init Bad Block Management");
        }
    }
    result = WriteSignatureBlocks(SignatureBytes());
    if (result != 1) {
        Fail(result, "Error during write signature in Flash");
    }
    return result;
}

// Flash is erased in whole units, so the bytes around the signature are lost with it. The method
// works out the units, erases them, rebuilds their content in a buffer and writes that back.
int CSingleFileSequencer::WriteSignatureBlocks(std::span<const uint8_t> signature) {
    const uint64_t at = m_nSignatureOffset;
    const FlashRange range = SignatureBlocks(Layout(), at, signature.size());
    // An empty range must end the run here: the steps below size the buffer by it and would copy
    // the signature outside it.
    if (range.length == 0 || at + signature.size() > Layout().capacity) {
        Fail(604, "Error in erase address of secured block");
    }
    const auto length = static_cast<uint32_t>(range.length);
    // The erase takes an offset within the device, while the load further down takes the address
    // LoaderAddress makes of the same offset.
    int result = EraseRange(ERASE_UPLOAD_CUSTOM, static_cast<uint32_t>(range.start), length, length);
    if (result != 1) {
        Fail(result, "Error during loader erase secured block");
    }
    const CMemoryDevice* current = m_pTarget->GetCurrentMemoryDevice();
    m_nAppAddress = current != nullptr ? current->GetBaseAddress() : 0;
    // The whole erased range goes back: the image's bytes where it covers the range, blank elsewhere,
    // the signature at its place. The run's image itself stays as read (the slot's next phone gets it).
    std::vector<uint8_t> blocks(length, 0xFF);
    // The image may end before the range starts. The test then leaves the buffer blank and keeps
    // the subtraction from wrapping. For an image of 0x25000 bytes and a range of 0x20000 bytes at
    // 0x20000, 0x5000 bytes are copied and the other 0x1B000 stay 0xFF.
    if (range.start < m_AppFile.size()) {
        const std::size_t n = std::min<std::size_t>(length, m_AppFile.size() - range.start);
        std::copy_n(m_AppFile.begin() + static_cast<std::ptrdiff_t>(range.start), n, blocks.begin());
    }
    // Must follow the image copy, which would otherwise overwrite the signature. The index is
    // relative to the range: offset 0x2FF00 in a range from 0x20000 lands at 0xFF00.
    std::copy(signature.begin(), signature.end(),
              blocks.begin() + static_cast<std::ptrdiff_t>(at - range.start));
    result = BR_LoadData(1, LoaderAddress(range.start), blocks);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Writing block(s) that contains signature", m_nSequencerId);
    if (result != 1) {
        Fail(result, "Error during loader write signature");
    }
    // The write counts as done only after this closing step, so the success message waits for it.
    result = LD_DownloadLastData();
    if (result != 1) {
        Fail(result, "Error during download application last block in Flash");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Signature written", m_nSequencerId);
    return result;
}
