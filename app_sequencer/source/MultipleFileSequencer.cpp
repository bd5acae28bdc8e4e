// The partition sequencer: set-up, lifetime, the loader phase with its step machine and its two ends,
// the memory type, and the signature phases.

#include "app_sequencer/source/MultipleFileSequencer.h"

#include "link/LinkCommands.h"
#include "platform/file/File.h"
#include "platform/text/Format.h"
#include "platform/usb/UsbBus.h"

#include <algorithm>
#include <optional>

namespace {

// Memory queries of the loader phases by the run's memory type.
int MemoryQueryOf(int memoryType) {
    // The result goes to LD_GetMemoryDevice, except for -1, which is not sent: both callers turn
    // it into a failed query. A memory that was not recognised is still queried, with 255.
    switch (memoryType) {
    case MEMORY_TYPE_NOR:
        return 0;
    case MEMORY_TYPE_NAND:
        return 1;
    case MEMORY_TYPE_PELLIX:
        return 4;
    case MEMORY_TYPE_EMMC:
        return 2;
    case MEMORY_TYPE_NOT_DETECTED:
        return 255;
    default:
        return -1; // RAM and S/D-DRAM: no flash to detect
    }
}

// Covers the erase of the whole first block in ProcessWriteSignature.
constexpr int kSignatureEraseTimeoutMs = 60000;

} // namespace

// The base constructor has already run, so the kind set here replaces any value it gave.
CMultipleFileSequencer::CMultipleFileSequencer() {
    SequencerKind = SEQUENCER_KIND_MULTIPLE_FILE;
    m_bFormatBbm = 0;
}

// Shutdown has to be called here and not left to the base destructor: once this body ends, the
// object counts as a plain CSequencer, and virtual calls no longer reach the steps of this class.
CMultipleFileSequencer::~CMultipleFileSequencer() {
    // The worker runs this class's steps: it must be gone before its members are.
    Shutdown();
}

// Copies the job's tables into members, so UpdateImageSize and FillFirstBlock change the run's own
// records and not those of the job.
void CMultipleFileSequencer::TakeJob(const SlotJob& job) {
    CSequencer::TakeJob(job);
    // A table not handed over keeps its records, but no file of it reaches a phone.
    m_MainRelease.reset();
    m_TolvoRelease.reset();
    if (job.main) {
        m_MainRelease = job.main->release;
        m_MainPartitions = job.main->partitions;
        m_strBootFileName = job.main->bootFileName;
        m_strMainFolder = job.main->folder;
        m_strMainFile = job.main->file;
        m_nBootMajorVersion = job.main->bootMajorVersion;
    }
    if (job.tolvo) {
        m_TolvoRelease = job.tolvo->release;
        m_TolvoPartitions = job.tolvo->partitions;
        m_strTolvoFolder = job.tolvo->folder;
        m_strTolvoFile = job.tolvo->file;
    }
    const int selection = job.selection;
    // The two flags follow the selection alone, not whether a table came with the job.
    // TABLES_MAIN_ONLY gives 1 and 0, TABLES_TOLVO_ONLY gives 0 and 1, and a value outside the
    // three leaves both at 0.
    m_bMainSelected = selection == TABLES_MAIN_AND_TOLVO || selection == TABLES_MAIN_ONLY ? 1 : 0;
    m_bTolvoSelected = selection == TABLES_MAIN_AND_TOLVO || selection == TABLES_TOLVO_ONLY ? 1 : 0;
}

// Clears last run's decision on block 0. UpdateFirstBlock only raises the flag, so without this
// one phone's update would force a rewrite on the next.
bool CMultipleFileSequencer::InitInstance() {
    CSequencer::InitInstance();
    m_bFirstBlockUpdate = 0;
    m_nPttUpdateSource = PTT_UPDATE_NONE;
    return true;
}

// Lets go of the releases only; partition records and file names stay, as they do in TakeJob.
void CMultipleFileSequencer::DropLastRun() {
    CSequencer::DropLastRun();
    m_MainRelease.reset();
    m_TolvoRelease.reset();
}

// clear() alone would keep the capacity, so shrink_to_fit asks for the memory back. The image is
// empty afterwards, and ProcessWriteSignature refuses to write until a loader phase has built a
// new one.
void CMultipleFileSequencer::ReleaseMemory() {
    m_FirstBlockImage.clear();
    m_FirstBlockImage.shrink_to_fit();
    m_FirstBlockRead.clear();
    m_FirstBlockRead.shrink_to_fit();
    CloseReadFile();
}

// Tells the memory type by the exact text of the location's names, so a renamed location in the
// target data ends up as not detected. The NAND name is tested first and wins over the kind.
// Without a target or a location the type is also not detected, which does not stop the run here.
void CMultipleFileSequencer::DetectMemoryType() {
    const CMemoryDevice* location = m_pTarget != nullptr ? m_pTarget->GetCurrentMemoryDevice() : nullptr;
    int type = MEMORY_TYPE_NOT_DETECTED;
    if (location != nullptr) {
        const std::string name = location->GetLocationName();
        const std::string kind = location->GetSpecificLocationTypeName();
        if (name == "NAND Interface") {
            type = MEMORY_TYPE_NAND;
        } else if (kind == "NOR Flash") {
            type = MEMORY_TYPE_NOR;
        } else if (kind == "Pellix Flash") {
            type = MEMORY_TYPE_PELLIX;
        } else if (name == "eMMC1 Interface" || name == "eMMC2 Interface") {
            type = MEMORY_TYPE_EMMC;
        }
    }
    // Stored once at the end, so another thread does not see a type that is still being worked
    // out.
    m_nMemoryType.store(type);
}

// Works out the smallest block 0 and the read mode this run needs, and leaves the verdict to
// GateGeometry. It runs twice for each loader dialog, before and after the parameters are sent,
// since the loader's answer can change the values it judges.
void CMultipleFileSequencer::CheckGeometry() {
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const bool signature = m_bSignatureRequested != 0 || (cmd & CMD_TYPE_CALCSIG) != 0;
    const bool twoParts = GetMemoryType() == MEMORY_TYPE_NAND && signature && m_bPkiProtected == 0;
    uint32_t least = kMinFirstBlockBytes;
    if (twoParts) {
        // Tested before the plain signature case because it is the narrower one: WriteFirstBlock
        // takes Part II up to 0x14000 of the image, so a block that is enough for a one-part write
        // may be too small.
        least = kMinTwoPartFirstBlockBytes;
    } else if (signature) {
        least = kMinSignedFirstBlockBytes;
    }
    // Raw reads: an upload in raw mode, or in auto mode of a table that holds a page+spare image.
    bool raw = false;
    // Without an upload nothing is read raw. In auto mode one page+spare image among the used
    // entries of the main table is enough; entry 0 is left out because it stands for block 0.
    if ((cmd & CMD_TYPE_UPLOAD) != 0) {
        const int mode = m_pTarget->GetScenario()->GetUploadMode();
        raw = mode == UPLOAD_MODE_RAW;
        if (mode == UPLOAD_MODE_AUTO) {
            raw = std::any_of(m_MainPartitions.begin() + 1, m_MainPartitions.end(),
                              [](const CPartition& p) { return p.index != -1 && IsPageSpareImage(p.id); });
        }
    }
    GateGeometry(least, raw);
}

// Refuses tables whose partitions would damage block 0 or a neighbour. Runs without erase or write
// pass unchecked. The block size is a divisor here and must not be 0, so the geometry check has to
// come first.
void CMultipleFileSequencer::CheckBlockZero() {
    if ((m_pTarget->GetScenario()->GetCmdType() & (CMD_TYPE_ERASE | CMD_TYPE_WRITE)) == 0) {
        return;
    }
    const uint32_t block = m_FlashCommon.BlockSizeBytes;
    const auto check = [this, block](const std::array<CPartition, kPartitionSlots>& table,
                                     const std::string& file) {
        if (const std::optional<int> i = FindPartitionInBlockZero(table, block)) {
            Fail(0, platform::text::Format(
                        "Partition %d (%s) of %s lies in block 0, which holds the SW boot: place it "
                        "after block 0 (at 0x%X or above)",
                        *i, table[static_cast<std::size_t>(*i)].name.c_str(), file.c_str(), block));
        }
        // Erased and written from the start of its block: one that starts inside a block would be
        // written below its offset, over the end of the partition before it.
        for (int i = 1; i <= kMaxPartitions; ++i) {
            const CPartition& p = table[static_cast<std::size_t>(i)];
            // Taken as unsigned so that offsets from 0x80000000 up keep their value in the test
            // and in the message.
            const auto offset = static_cast<uint32_t>(p.offset);
            // Unused entries and those of size 0 are passed over. With blocks of 0x20000 bytes,
            // offset 0x40000 is accepted, while 0x50000 leaves a remainder of 0x10000 and is
            // refused.
            if (p.index != -1 && static_cast<uint32_t>(p.size) != 0 && offset % block != 0) {
                Fail(0, platform::text::Format("Partition %d (%s) of %s starts at 0x%X, inside a flash block "
                                               "of 0x%X bytes: place it at the start of a block",
                                               i, p.name.c_str(), file.c_str(), offset, block));
            }
        }
    };
    // The main table is checked even when only the other one is selected; the second table only
    // when it is selected.
    check(m_MainPartitions, m_strMainFile);
    if (m_bTolvoSelected != 0) {
        check(m_TolvoPartitions, m_strTolvoFile);
    }
}

// Looks for the device on the USB bus, so a phone unplugged at the end of the loader phase gives
// an error and not "Process done". Serial links are not checked.
void CMultipleFileSequencer::CheckPhonePresent() {
    if (UsesUsb() && !platform::usb::ProcessBus()->Find(m_Link.DevicePath())) {
        Fail(COMERR_TRANSFER, "Error during USB communication : STALL packet received");
    }
}

// Opens the loader dialog and brings block 0 up to date before any partition is touched. The order
// matters: identify the memory, check geometry, table and files, send the parameters, read and
// save the old block, then build and write the new one, and last start bad block management.
// Errors leave through Fail, so the call returns only with 1.
int CMultipleFileSequencer::LD_Init() {
    int r = LD_InitializeDialog();
    if (r != 1) {
        Fail(r, "Error during loader initialization");
    }
    RegisterProgressCallback();
    // The RAM configuration is sent only when the four conditions hold together, and before the
    // memory query.
    if (NeedsLoaderOfMainLoader() != 0 && UsesUsb() && m_pTarget->GetLoaderMemory() == MEMORY_DEVICE_SDRAM &&
        m_LoaderParams.RamConfig != 0) {
        r = LD_SetRamConfig();
        if (r != 1) {
            Fail(r, "Error send DDR configuration");
        }
    }
    const int query = MemoryQueryOf(GetMemoryType());
    // A memory type without a query gives 0 here without asking the loader, and the test below
    // ends the run.
    r = query < 0 ? 0 : LD_GetMemoryDevice(m_nAppAddress, static_cast<uint32_t>(query));
    if (r != 1) {
        Fail(r, "Error during get memory device");
    }
    // Nothing goes to the flash, not even the loader's write test, on a geometry the first block and
    // the frames cannot work on, or for a table that reaches into block 0.
    CheckGeometry();
    CheckBlockZero();
    const HeldFile* boot = HeldSwBoot();
    if (boot == nullptr) {
        FailSwBootNotFound();
    }
    // A run that cannot program what it was asked to ends here, with the phone as it came.
    RefuseImagesNotHeld();
    // The same test as in ProcessBootRomCmd, there with false; here the loader has reported the
    // flash by now.
    RefuseImagesPastTheirPartitions(true);
    TellReleaseChangedSinceStart();
    // The sizes of both tables, and block 0's table after them, are those of the files START held.
    for (std::array<CPartition, kPartitionSlots>* table : {&m_MainPartitions, &m_TolvoPartitions}) {
        // Starts at 1 because entry 0 is block 0's record, which FB_SW_BOOT fills in.
        for (int i = 1; i < kPartitionSlots; ++i) {
            if ((*table)[static_cast<std::size_t>(i)].index != -1) {
                UpdateImageSize((*table)[static_cast<std::size_t>(i)]);
            }
        }
    }
    // The first partition found that is used and selected gives the test its offset and a length
    // of one block. If none is found, address 0 and size 0xFFFFFFFF are passed on.
    uint32_t testAddress = 0;
    uint32_t testSize = 0xFFFFFFFFu;
    for (int i = 1; i < kMaxPartitions; ++i) {
        const CPartition& p = m_MainPartitions[static_cast<std::size_t>(i)];
        if (p.index != -1 && p.selected == 1) {
            testAddress = static_cast<uint32_t>(p.offset);
            testSize = m_FlashCommon.BlockSizeBytes;
            break;
        }
    }
    LD_PrepareLoaderParams(testAddress, testSize, 0);
    LD_SendParameters();
    // The loader's answer replaces its read buffer size.
    CheckGeometry();

    const uint32_t block = m_FlashCommon.BlockSizeBytes;
    // The 0xFF fill matters for a file shorter than the head: the read then succeeds with fewer
    // bytes, and a layout byte past its end shows as v255.
    m_FirstBlockImage.assign(block, 0xFF);
    // The head of the file block 0 takes: what it says of its layout is of the bytes flashed.
    if (platform::file::ReadAt(boot->copy.Get(), reinterpret_cast<char*>(m_FirstBlockImage.data()),
                               std::min<std::size_t>(kSwBootHeadBytes, block), 0) < 0) {
        FailSwBootNotFound();
    }
    // Where the layout byte lies depends on the version in the PTT: 0x406 for version 5, 0xFE for
    // the others. The image must therefore be longer than 0x406 bytes.
    const uint8_t layoutByte = m_nBootMajorVersion == 5 ? m_FirstBlockImage[0x406] : m_FirstBlockImage[0xFE];
    const std::string detail =
        platform::text::Format("-> v%d: found in ptt file - v%d: found in %s", m_nBootMajorVersion,
                               layoutByte, m_strBootFileName.c_str());
    // A mismatch only warns, and the run goes on with the PTT's version. Version 4 with byte 4 is
    // compatible; version 4 with byte 3 gives the warning with both numbers.
    if (m_nBootMajorVersion >= 0 && layoutByte == m_nBootMajorVersion) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "SW Boot compatible", m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, detail, m_nSequencerId);
    } else {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "SW Boot NOT compatible !", m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, detail, m_nSequencerId);
    }

    m_FirstBlockRead.assign(block, 0xFF);
    r = LD_ReadFirstBlock(m_FirstBlockRead);
    if (r != 1) {
        Fail(r, "Error during get FirstBlock");
    }
    // Has to happen before UpdateFirstBlock, which may erase the block this copy is taken from. A
    // failed backup does not stop the run.
    if (SaveFirstBlockBackup(m_FirstBlockRead) != 1) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check directory and file permission read/write",
                  m_nSequencerId);
    }
    // UpdateFirstBlock compares three tables, so they are made first: the flash's from the block
    // just read, the PTT's from the records with their updated sizes, and the boot file's from the
    // image once FB_SW_BOOT has filled it completely.
    ReadFlashPartitionTable(m_FirstBlockRead);
    BuildPttPartitionTable();
    const int filled = FillFirstBlock(m_MainPartitions[0], FB_SW_BOOT);
    ReadSwBootPartitionTable(m_FirstBlockImage);
    if (filled == 1) {
        UpdateFirstBlock();
    }

    // Only paged memories keep a reservoir control block. Its state before the steps is saved here
    // with 0, and ProcessLoaderCmd saves the state after them with 1.
    if (IsNandOrPellix() != 0) {
        LD_FormatBbmOnce(static_cast<uint32_t>(m_nBootMinorVersion));
        r = InitBadBlockManagement(m_RcbBuffer);
        if (r != 1) {
            Fail(r, "Error during Init Bad Block Management");
        }
        if (SaveRcbFile(0, RcbBytes()) != 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check directory and file permission read/write",
                      m_nSequencerId);
        }
    }
    return 1;
}

// Ends in Fail and so does not come back; LD_Init uses the boot file's pointer after this call
// without testing it again.
void CMultipleFileSequencer::FailSwBootNotFound() {
    if (IsNandOrPellix() != 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "SW boot minor version needed to Init. BBM",
                  m_nSequencerId);
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "SW boot major version needed to manage firstblock",
              m_nSequencerId);
    Fail(0, platform::text::Format("SW boot file %s not found.", m_strBootFileName.c_str()));
}

// The loader phase's steps in their order.
std::span<const PhaseStep<CMultipleFileSequencer>> CMultipleFileSequencer::LoaderSteps() {
    using Self = CMultipleFileSequencer;
    // An upload stands for erase, write and the OTP burn.
    static constexpr PhaseStep<Self> kSteps[] = {
        {LDSTEP_READ_IDS, [](const Self& s, int) { return s.m_pTarget->IsDunaroFamily() == 1; },
         [](Self& s, int) { return s.ProcessDisplayIdCmd(); }},
        {LDSTEP_UPLOAD, Asks<Self, CMD_TYPE_UPLOAD>, [](Self& s, int) { return s.ProcessUploadCmd(); },
         LDSTEP_READ_OTP},
        {LDSTEP_VERIFY, [](const Self& s, int) { return s.IsNor() == 0; },
         [](Self& s, int cmd) { return s.LD_SetVerify((cmd & CMD_TYPE_VERIFY) != 0 ? 1 : 0); }},
        {LDSTEP_ERASE, Asks<Self, CMD_TYPE_ERASE>, [](Self& s, int) { return s.ProcessEraseCmd(); }},
        {LDSTEP_WRITE, Asks<Self, CMD_TYPE_WRITE>, [](Self& s, int) { return s.ProcessWriteCmd(); }},
        {LDSTEP_BURN_OTP,
         [](const Self& s, int cmd) {
             // The target, the command and CanBurnOtp all have to agree, since burnt OTP bits
             // cannot be taken back.
             return s.m_pTarget->GetLoaderBurnOtp() != 0 && (cmd & CMD_TYPE_BURN_OTP) != 0 && s.CanBurnOtp();
         },
         [](Self& s, int) { return s.ProcessWriteOtpCmd(); }},
        // After an upload whatever the target says; else when the target reads its OTP.
        {LDSTEP_READ_OTP,
         [](const Self& s, int cmd) {
             return (cmd & CMD_TYPE_READ_OTP) != 0 &&
                    ((cmd & CMD_TYPE_UPLOAD) != 0 || s.m_pTarget->GetLoaderReadOtp() != 0);
         },
         [](Self& s, int) { return s.ProcessReadOtpCmd(); }},
    };
    // The table is static, so the span stays valid after the return.
    return kSteps;
}

// Adds this class's checks in front of the base phase, which does the work. The boot file is
// demanded only for commands that lead to the loader's work on block 0; a run that only burns the
// OTP, for example, passes without it.
int CMultipleFileSequencer::ProcessBootRomCmd() {
    constexpr int kLoaderCommands = CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_UPLOAD | CMD_TYPE_READ_OTP;
    if ((m_pTarget->GetScenario()->GetCmdType() & kLoaderCommands) != 0 && HeldSwBoot() == nullptr) {
        FailSwBootNotFound();
    }
    // Before the boot ROM burns the OTP or takes the loader: what no phone of the run can program.
    RefuseImagesNotHeld();
    RefuseImagesPastTheirPartitions(false);
    return CSequencer::ProcessBootRomCmd();
}

// Runs LD_Init, then the steps of LoaderSteps that the command asks for, then one of two ends.
// With a signature requested the phone is led back to the boot ROM for ProcessGetSignature;
// otherwise the run is finished and the dialog closed.
int CMultipleFileSequencer::ProcessLoaderCmd() {
    SeqTraceLevel("CMultipleFileSequencer::ProcessLoaderCmd()\n", "CALL");
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    int result = LD_Init();
    if (result == 1) {
        result = WalkPhase(*this, LoaderSteps(), cmd, m_nStep);
    } else {
        m_nStep = LDSTEP_FAILED;
    }
    // Read again because the steps may have changed the control block since LD_Init saved it. A
    // failed read ends the run, a failed save only warns.
    if (result == 1 && IsNandOrPellix() != 0) {
        const int r = LD_GetRcb(m_nBootMinorVersion);
        if (r != 1) {
            Fail(r, "Error during get RCB to update RCB");
        }
        if (SaveRcbFile(1, RcbBytes()) != 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check directory and file permission read/write",
                      m_nSequencerId);
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "RCB file cannot be written, .\\temp\\ doesn't exist",
                      m_nSequencerId);
        }
    }
    // "Process done" is not sent here, as the signature phases still follow. Over USB the boot ROM
    // is started and the link closed now; over a serial link the loader stays up, and
    // ProcessGetSignature starts the boot ROM itself.
    if (result == 1 && m_bSignatureRequested != 0) {
        if (UsesUsb()) {
            int r = LD_ExecuteBootROM(1);
            if (r != 1) {
                Fail(r, "Error during LD_ExecuteBootROM()");
            }
            r = m_Link.Close();
            if (r != 1) {
                Fail(r, "Error during comclosedialog()");
            }
        }
    } else if (result == 1) {
        CheckPhonePresent();
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Process done", m_nSequencerId);
        // Over USB the finish is reported before the dialog is closed, and only if the walk
        // reached its last step.
        if (m_nStep == LDSTEP_FINISHED && UsesUsb()) {
            SetFsmState(SEQ_FINISH);
            SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", m_nSequencerId);
        }
        result = ProcessCloseDialog();
        m_nStep = result == 1 ? LDSTEP_FINISHED : LDSTEP_FAILED;
    }
    SeqTraceLevel(platform::text::Format("CMultipleFileSequencer::ProcessLoaderCmd(), Result:%d\n", result),
                  "END CALL");
    return result;
}

// Ends the loader dialog in one of three ways: with CMD_TYPE_EXEC through LD_ExecuteBootROM,
// without it over USB through LD_ExecuteAndClose, and without it over a serial link by sending
// nothing.
int CMultipleFileSequencer::ProcessCloseDialog() {
    SeqTraceLevel("CMultipleFileSequencer::ProcessCloseDialog()\n", "CALL");
    int result = 1;
    if ((m_pTarget->GetScenario()->GetCmdType() & CMD_TYPE_EXEC) != 0) {
        // A delay of 1 becomes 2, because 1 is the argument with which the signature path calls
        // LD_ExecuteBootROM. The changed value stays in the member.
        if (m_nJumpDelay == 1) {
            m_nJumpDelay = 2;
        }
        LD_ExecuteBootROM(static_cast<uint32_t>(m_nJumpDelay));
        if (UsesUsb()) {
            result = m_Link.Close();
            if (result != 1) {
                Fail(result, "Error during comclosedialog()");
            }
        }
    } else if (UsesUsb()) {
        LD_ExecuteAndClose(0);
    }
    SeqTraceLevel(platform::text::Format("CMultipleFileSequencer::ProcessCloseDialog(), Result:%d\n", result),
                  "END CALL");
    return result;
}

int CMultipleFileSequencer::LD_ProcessExecCmd() {
    SeqTraceLevel("CMultipleFileSequencer::LD_ProcessExecCmd()\n", "CALL");
    LD_ExecuteApplication();
    SeqTraceLevel("CMultipleFileSequencer::LD_ProcessExecCmd()\n", "END CALL");
    return 1;
}

// First of the two signature phases: reads the chip's signature through the boot ROM, then loads
// and starts the main loader again so that ProcessWriteSignature finds one to talk to. It depends
// on the loader phase of the same run, which set m_nProtRegionSize.
int CMultipleFileSequencer::ProcessGetSignature() {
    SeqTraceLevel("CMultipleFileSequencer::ProcessGetSignature()\n", "CALL");
    int result = 1;
    if (!UsesUsb()) {
        // Over a serial link the loader phase left the loader running.
        result = LD_ExecuteBootROM(1);
        if (result != 1) {
            Fail(result, "Error during LD_ExecuteBootROM()");
        }
    }
    // The size was taken from the boot file by FB_SW_BOOT. It is 0 when the file holds 0 there,
    // and is refused only for targets that need the boot ROM parameters.
    if (m_pTarget->GetBootRomParamNeeded() == 1 && m_nProtRegionSize == 0) {
        Fail(311, "PROT_REGION_SIZE == 0 in SCROM Parameters");
    }
    result = BR_InitializeDialog();
    if (result != 1) {
        Fail(result, "Error in Initialize Boot ROM dialog");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Boot rom initialization complete", m_nSequencerId);
    // Cleared so that no bytes of an earlier phone's signature remain behind a shorter one.
    m_Signature.fill(0);
    result = ReadChipSignature(m_Signature);
    if (result != 1) {
        Fail(result, "Error during get signature command");
    }
    uint32_t signatureOffset = 0;
    result = DownloadViaBootRom(m_nLoaderAddress, MainLoaderForBootRom(), 0, signatureOffset);
    if (result != 1) {
        Fail(result, "Error during download loader in Internal RAM");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Loader downloaded in Internal RAM", m_nSequencerId);
    result = ExecuteViaBootRom(m_nLoaderAddress, 0);
    if (UsesUsb()) {
        result = m_Link.Close();
        if (result != 1) {
            Fail(result, "Error during comclosedialog()");
        }
    }
    if (m_pTarget->GetStopPoint() == 1) {
        ShowStopPoint("Loader downloaded: Check HW settings...");
    }
    SeqTraceLevel(
        platform::text::Format("CMultipleFileSequencer::ProcessGetSignature(), Result:%d\n", result),
        "END CALL");
    return result;
}

// Second signature phase: repeats the set-up for the newly started loader, puts the signature into
// the image the loader phase left and writes block 0 anew. The tables, the counter and the boot in
// the image are used as they stand.
int CMultipleFileSequencer::ProcessWriteSignature() {
    SeqTraceLevel("CMultipleFileSequencer::ProcessWriteSignature()\n", "CALL");
    const int verify = (m_pTarget->GetScenario()->GetCmdType() & CMD_TYPE_VERIFY) != 0 ? 1 : 0;
    int result = LD_InitializeDialog();
    if (result != 1) {
        Fail(result, "Error during loader initialization");
    }
    RegisterProgressCallback();
    const int query = MemoryQueryOf(GetMemoryType());
    result = query < 0 ? 0 : LD_GetMemoryDevice(m_nAppAddress, static_cast<uint32_t>(query));
    if (result != 1) {
        Fail(result, "Error during get memory device");
    }
    CheckGeometry();
    // No partition is passed for the test here, unlike in LD_Init: address and size are both 0.
    LD_PrepareLoaderParams(0, 0, 0);
    LD_SendParameters();
    CheckGeometry();
    // The loader phase of this run built the image; a phone that comes back with another geometry
    // gets nothing written.
    if (m_FirstBlockImage.empty() || m_FirstBlockImage.size() != m_FlashCommon.BlockSizeBytes) {
        Fail(0, "Error during FillFirstBlock for signature");
    }
    result = FillFirstBlock(m_MainPartitions[0], FB_SIGNATURE);
    if (result != 1) {
        Fail(result, "Error during FillFirstBlock for signature");
    }
    // The new loader needs its bad block management started again. The format step and the saving
    // of the control block belong to the loader phase and are not repeated.
    if (IsNandOrPellix() != 0) {
        result = InitBadBlockManagement(m_RcbBuffer);
        if (result != 1) {
            Fail(result, "Error during Init Bad Block Management");
        }
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Downloading FirstBlock in Flash Part II...", m_nSequencerId);
    // The loaders erase whole blocks: the whole image goes back, not its first 64 KB alone.
    const uint32_t address = IsNor() != 0 ? m_nAppAddress : 0;
    // With an image of 0x20000 bytes, erasing it and writing back only 0x10000 would leave the
    // upper half blank, so erase and download use the same length.
    LD_EraseFlash(address, static_cast<uint32_t>(m_FirstBlockImage.size()), kSignatureEraseTimeoutMs);
    LD_SetAddress(address);
    result = LD_LoadData(0, m_FirstBlockImage, verify);
    if (result != 1) {
        Fail(result, "Error during download application in FirstBlock Part II");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Download FirstBlock Part II done", m_nSequencerId);
    SeqTraceLevel(
        platform::text::Format("CMultipleFileSequencer::ProcessWriteSignature(), Result:%d\n", result),
        "END CALL");
    return result;
}
