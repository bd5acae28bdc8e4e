#pragma once

#include "app_sequencer/source/FirstBlock.h"
#include "app_sequencer/source/FlashGeometry.h"
#include "app_sequencer/source/PartitionFiles.h"
#include "app_sequencer/source/PhaseSteps.h"
#include "app_sequencer/source/Sequencer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Source of the partition table written into block 0.
enum PttUpdateSource : int {
    PTT_UPDATE_NONE = 0,
    PTT_UPDATE_FROM_SW_BOOT = 1,
    PTT_UPDATE_FROM_PTT = 2,
};

// The items FillFirstBlock writes into the first-block image.
enum FirstBlockItem : int {
    FB_SW_BOOT = 0,
    FB_PTT = 1,
    FB_COUNTER = 2,
    FB_SIGNATURE = 3,
};

// The steps of the loader phase (m_nStep).
enum PartitionLoaderStep : int {
    LDSTEP_UPLOAD = 3,
    LDSTEP_VERIFY = 4,
    LDSTEP_WRITE = 5,
    LDSTEP_ERASE = 6,
    LDSTEP_FAILED = kStepFailed,
    LDSTEP_BURN_OTP = 10,
    LDSTEP_READ_OTP = 11,
    LDSTEP_READ_IDS = 12,
    LDSTEP_FINISHED = kStepDone,
};

// Areas of EraseArea beside the partition positions 0 to 20.
inline constexpr int ERASE_AREA_CUSTOM = 21;
inline constexpr int ERASE_AREA_WHOLE = 22;

// The partition sequencer, the one every slot runs: a main and a Tolvo partition table of up to 20
// partitions each, block 0 with the SW boot and its partition table, bad-block resends and the
// reservoir of NAND and Pellix memory, CRC checks, uploads and the signature phases.
//
// The job is taken on the GUI thread while the worker waits; everything else runs on the worker.
class CMultipleFileSequencer : public CSequencer {
public:
    CMultipleFileSequencer();
    ~CMultipleFileSequencer() override;

    // ---- Set-up, GUI thread

    // The base's part, the tables and the table selection (1 both tables, 2 the main table, 3 the Tolvo
    // table, anything else neither).
    void TakeJob(const SlotJob& job) override;
    void DropLastRun() override;

    bool InitInstance() override;
    // The first-block buffers and the flash-read file; the loader images and the release stay for the
    // slot's next phone.
    void ReleaseMemory() override;

    // ---- Per-kind slots

    int ProcessCloseDialog() override;
    // A run whose loader phase would find no SW boot file, or that would write a partition whose image
    // START could not hold, ends before the boot ROM burns anything.
    int ProcessBootRomCmd() override;
    int ProcessLoaderCmd() override;
    int ProcessWriteSignature() override;
    int LD_ProcessExecCmd() override;
    int LD_DownloadLastData() override;
    int ProcessGetSignature() override;
    void DetectMemoryType() override;

protected:
    // The loader phase as a list of steps (ProcessLoaderCmd walks it).
    static std::span<const PhaseStep<CMultipleFileSequencer>> LoaderSteps();
    // ---- Loader phase

    int LD_Init();
    // The gate that refuses a geometry the first block and the frames cannot work on.
    void CheckGeometry();
    // A run that erases or writes refuses a table with a partition in block 0 or one that starts
    // inside a flash block, before the flash is touched.
    void CheckBlockZero();
    // Whether the run's loader phase programs partitions: write chosen, and no upload in its place.
    bool RunWrites() const;
    // The entries the programming step writes, in its order: at each position the main table's, then
    // the Tolvo table's, each of a selected table, selected and in use.
    std::vector<CPartition*> PartitionsToWrite();
    // A run that writes refuses, before anything changes the phone, a partition whose image START could
    // not hold (each named, then "Error during Download Partition").
    void RefuseImagesNotHeld();
    // The same for a partition whose image needs more blocks than it has: once the geometry is known,
    // else for an image that is not page+spare and longer than its partition, which no phone takes.
    void RefuseImagesPastTheirPartitions(bool geometryKnown);

    // ---- Erase

    int ProcessEraseCmd();
    int EraseArea(int area, uint32_t firstBlock, uint32_t endBlock, int option);
    // One partition's range (its own record's offset, and size or image length by the option).
    int ErasePartition(const CPartition& partition, int option);
    // The erase command for a range, with the estimate on NOR; length -1: no image, nothing erased.
    void EraseRange(int area, uint32_t address, int64_t length);

    // ---- Programming

    int ProcessWriteCmd();
    int DownloadPartitionBlocks(CPartition& partition, int verify);
    int DownloadPartitionFile(CPartition& partition, int verify);
    int LD_LoadData(uint32_t blockNumber, std::span<const uint8_t> data, int verify);
    // The streamed write: the link library sends the held image from its descriptor.
    int LD_LoadFile(const HeldFile& image, int verify);
    // The write status table: 1, 605 or 606 come back; every other result ends the run.
    int DecodeWriteResult(int result, uint32_t blockNumber, int64_t length);
    // The ECC statistics after a verified write on NAND and Pellix; a failed query is the result.
    int AfterWrite(int result, int verify);
    int WriteTimeoutMs() const;
    // A single loader command under the command rule (602, 305 on USB, else the own text); 1.
    int SendLoaderCommand(int command, std::span<const uint8_t> tx, const char* ownText,
                          int timeoutMs = 1000);
    int LD_CheckCrc(uint32_t expected, uint32_t length);
    int LD_SetVerify(int verify);
    void LD_SetPartitionNumber(int index);
    using CSequencer::LD_SetPartitionMode;
    int LD_SetPartitionMode(uint8_t fileSystem, const CPartition& partition);
    int LD_SetAesHeader(uint8_t flag);
    int LD_StartPartition(uint8_t fileSystem, const CPartition& partition);
    void UpdateImageSize(CPartition& partition);
    CPartition FindPartitionByAddress(uint32_t address) const;
    int GetStartBlock(const CPartition& partition) const;
    // The announcements of a download: mode, number, protected header, transfer sizes.
    void AnnouncePartition(const CPartition& partition, bool rawTransfer);
    // The image START held for a record of the main or the Tolvo table: the file its partition takes
    // (START held it from the folder the record's Tolvo flag names). None for a record of neither table,
    // or of a table the job brought no release for.
    const HeldFile* HeldImage(const CPartition& partition) const;
    // The same, warned and none when START held no copy of it (the name, then why).
    const HeldFile* FindImage(const CPartition& partition);
    // The SW boot file START held; none when it was not there.
    const HeldFile* HeldSwBoot() const;
    // At a phone's start, before anything reaches it: when names of the release no longer lead to the
    // bytes START held, its page says which, that the run goes on with what START held, and what takes
    // the new release; the main log says it once in the run.
    void TellReleaseChangedSinceStart();
    // Whether the loader's answer sends the partitions through its RAM buffer.
    bool ThroughRamBuffer() const;
    // The warnings and the end of a run whose SW boot file is not there.
    [[noreturn]] void FailSwBootNotFound();
    // The start of a partition's data: its announcement, start partition, the address. The address.
    uint32_t StartPartitionWrite(const CPartition& partition);
    // The end of a partition's data: last data (serial), the phone still there, "Partition download done".
    int EndPartitionWrite();
    // Whether an image of that many bytes needs more blocks than its partition has: warned when it does.
    bool MarginFails(const CPartition& partition, uint64_t imageBytes);
    // The warnings of an image that would run into the next partition.
    void TellMarginFails(const CPartition& partition);
    // The ECC statistics of the last transfer; the status command's result.
    int ReportEccStatus(int timeoutMs);
    // On USB: fails the run when the phone left the bus.
    void CheckPhonePresent();

    // ---- First block

    int FillFirstBlock(CPartition& entry, int item);
    int UpdateFirstBlock();
    int ComparePartitionTables();
    int IsSwBootPttValid();
    int IsSwBootChanged();
    void ReadFlashPartitionTable(std::span<const uint8_t> block);
    void ReadSwBootPartitionTable(std::span<const uint8_t> block);
    void BuildPttPartitionTable();
    int LD_ReadFirstBlock(std::span<uint8_t> destination);
    int SaveFirstBlockBackup(std::span<const uint8_t> block);
    int InitBadBlockManagement(std::span<uint8_t> buffer);
    // The first-block write: the branch of DownloadPartitionBlocks for entry 0.
    int WriteFirstBlock(int verify);
    // The reservoir control block as received.
    std::span<const uint8_t> RcbBytes() const {
        return std::span(m_RcbBuffer)
            .first(
                std::min<std::size_t>(static_cast<std::size_t>(std::max(m_nRcbSize, 0)), m_RcbBuffer.size()));
    }
    // The layout of the run, or the run fails with "No Boot File Version found ".
    const FirstBlockLayout& Layout();

    // ---- Upload

    int ProcessUploadCmd();
    int LD_UploadData(uint32_t start, uint32_t length, const std::string& fileName, int option);
    // How much a binary upload of an entry reads back: the length of the main folder's file of its
    // name, whatever folder its download takes. None when that file is not there.
    std::optional<uint64_t> MainFolderImageLength(const CPartition& partition) const;

    // ---- Members

    std::array<CPartition, kPartitionSlots> m_MainPartitions{};
    std::array<CPartition, kPartitionSlots> m_TolvoPartitions{};
    std::string m_strTolvoFile;
    std::string m_strTolvoFolder;
    int m_bMainSelected = 0;
    int m_bTolvoSelected = 0;
    std::string m_strBootFileName;
    int m_nBootMajorVersion = -1;
    std::string m_strMainFile;
    std::string m_strMainFolder;
    uint8_t m_bFirstBlockUpdate = 0;
    int m_nPttUpdateSource = PTT_UPDATE_NONE;
    int m_nProtRegionSize = 0;
    std::vector<uint8_t> m_FirstBlockImage; // one block: 0xFF, then the SW boot file
    std::vector<uint8_t> m_FirstBlockRead;  // block 0 as read from the flash
    std::optional<CFirstBlockTable> m_FlashTable;
    std::optional<CFirstBlockTable> m_PttTable;
    std::optional<CFirstBlockTable> m_SwBootTable;
    // The files START held of the main and the Tolvo table, shared by every slot of the run.
    SharedHeldTable m_MainRelease;
    SharedHeldTable m_TolvoRelease;
};
