#pragma once

#include "app_sequencer/source/PhaseSteps.h"
#include "app_sequencer/source/Sequencer.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Where a flash keeps its erase units, in bytes from its start: the low-end parameter blocks, the main
// blocks, the high-end parameter blocks (devices other than NOR have no parameter blocks).
struct FlashLayout {
    uint64_t paramBlock = 0; // P: size of a parameter block
    uint64_t block = 0;      // bs: size of a main block
    uint64_t lowEnd = 0;     // B0: end of the low-end parameter blocks
    uint64_t mainEnd = 0;    // E: end of the main blocks
    uint64_t capacity = 0;   // C: end of the high-end parameter blocks
};
FlashLayout FlashLayoutOf(const FlashCommonParams& common, const NorFlashParams& nor);

// The erase units that hold bytes [offset, offset + length): their start and length in bytes; a length
// of 0 when the bytes do not all lie on the device.
struct FlashRange {
    uint64_t start = 0;
    uint64_t length = 0;
};
FlashRange SignatureBlocks(const FlashLayout& layout, uint64_t offset, uint64_t length);

// The single-binary sequencer: the application file of the target's current memory location, into RAM
// through the boot ROM, or into NOR, NAND, Pellix, eMMC or S/D-DRAM through the loader; upload, erase,
// OTP, execute, and the signature phases that put the chip's signature into the image in RAM or into the
// flash blocks that hold its signature area. The window never selects it; a slot built over this class
// runs it through the phase dispatch.
//
// Everything but construction runs on the slot's worker.
class CSingleFileSequencer : public CSequencer {
public:
    CSingleFileSequencer();
    ~CSingleFileSequencer() override;

    // The source of the RAM check's value (a random number by default).
    void SetRandomSource(std::function<uint32_t()> source) { m_RandomSource = std::move(source); }

    // Re-arms the run: no signature offset or reservoir kind of the previous one.
    bool InitInstance() override;
    // The buffers of the run's upload and flash read.
    void ReleaseMemory() override;

    // ---- Per-kind slots

    int RAM_ProcessBootRomCmd() override;
    int ProcessLoaderCmd() override;
    // The loader phase starts the image itself: an execute asked for, no upload, no signature to come.
    bool ExecutesInLoaderPhase(int cmd) const;
    int ProcessWriteSignature() override;
    int ProcessCloseDialog() override;
    int LD_ProcessExecCmd() override;
    int RAM_ProcessExecCmd() override;
    int LD_DownloadLastData() override;
    int ProcessGetSignature() override;
    void DetectMemoryType() override;

protected:
    // The loader phase as a list of steps (ProcessLoaderCmd walks it).
    static std::span<const PhaseStep<CSingleFileSequencer>> LoaderSteps();
    // ---- Memory type

    // Writes a value at `address` through the boot ROM and reads it back: `confirmed` when RAM holds it.
    // 1; a failed exchange ends the run.
    int BR_CheckRam(uint32_t address, bool& confirmed);
    // The location's type by its name and kind, the RAM check for the rest.
    int LocationMemoryType();

    // ---- RAM phase

    // The RAM phase as a list of steps (RAM_ProcessBootRomCmd walks it).
    static std::span<const PhaseStep<CSingleFileSequencer>> RamSteps();
    // The image into RAM through the boot ROM: 1; a failed download ends the run.
    int RAM_ProcessWriteCmd();
    // The step after the image went into RAM: the signature's, the launch, or the end of the phase when
    // the boot ROM started the image itself.
    int RamWriteVerdict() const;

    // ---- Loader phase

    int LD_Init();
    // The reservoir control block of NAND and Pellix by the target's default BBM version: its length
    // (`m_nRcbSize`) and kind; the run ends on a geometry or version it cannot work with.
    void SetReservoirControlBlock();
    int ProcessEraseCmd();
    // Erases the range of an erase option (the scenario's offset and length for the custom option; an
    // image of `appLength` bytes), with the estimate. 0 for an option without a range of its own.
    int EraseRange(int option, uint32_t offset, uint32_t length, uint32_t appLength);
    int ProcessWriteCmd();
    int PlainWrite(uint32_t address);
    int SignedWrite(uint32_t address);
    int ProcessUploadCmd();
    int FlashUpload(uint32_t offset, uint32_t length, const std::string& fileName);
    // The loader's address of an offset of the location: bus addresses on NOR and S/D-DRAM.
    uint32_t LoaderAddress(uint64_t offset) const;
    // The location's flash layout as the loader reported it (no parameter blocks but on NOR).
    FlashLayout Layout() const;
    // The loader dialogue's memory query and the geometry checks both loader phases make.
    void QueryMemoryDevice();

    // ---- Signature phases

    int RAM_ProcessGetSignature();
    int ProcessGetSignature_FLASH();
    int RAM_ProcessWriteSignature();
    int ProcessWriteSignature_FLASH();
    int BR_WriteSignature(uint32_t address, std::span<const uint8_t> signature);
    int WriteSignatureBlocks(std::span<const uint8_t> signature);
    // The signature bytes a run writes: the target's length, never more than the chip's 32 bytes.
    std::span<const uint8_t> SignatureBytes() const;
    // A signature length the run cannot take ends it before anything is written.
    void CheckSignatureLength();

    std::function<uint32_t()> m_RandomSource;
    uint32_t m_nSignatureOffset = 0;
    int m_nBbmKind = 0;
};
