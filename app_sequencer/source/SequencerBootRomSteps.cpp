// The boot-ROM phase: what the boot ROM itself still does from the operator's commands (OTP burn,
// chip signature, start of an application) and which loader it brings up (directly, or in two stages
// through a loader of the main loader).

#include "app_sequencer/source/Sequencer.h"

#include "link/LinkCommands.h"
#include "link/UartResult.h"
#include "platform/text/Format.h"
#include "security/SecurityPKI.h"

namespace {

constexpr int kCommandTimeoutMs = 1000;
constexpr uint8_t kProtectionRegister = 31;
constexpr uint32_t kMainLoaderEraseTimeoutMs = 1000;
constexpr uint32_t kMainLoaderStartDelay = 100;
// Burn, signature and launch are left out because each has a condition of its own in the step
// table. A command with none of these four bits needs a loader only when the burn has to go
// through one.
constexpr int kLoaderCommands = CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_UPLOAD | CMD_TYPE_READ_OTP;
// Bit 30 of the value burnt into register 31. The same bit shows up as 0x40 in byte 3 when the
// register is read back as a little-endian word.
constexpr uint32_t kPkiModeBit = 0x40000000;

// Separates "the register was turned down" from other failures. BurnOtpRegister returns these
// codes to its caller after a warning, while other codes go to Fail.
bool IsOtpRefusal(int result) {
    return result == 301 || result == 302 || result == COMERR_TARGET_OTP || result == COMERR_TARGET_USB;
}

} // namespace

// Either route is enough, the boot ROM or the loader. With no target set the answer is false, so
// it can be asked before a target exists.
bool CSequencer::CanBurnOtp() const {
    return m_pTarget != nullptr &&
           (m_pTarget->GetBootRomBurnOtp() != 0 || m_pTarget->GetLoaderBurnOtp() != 0);
}

// The boot-ROM phase's steps in their order. Once a loader runs it does the rest of the run: the walk
// ends there, before the signature and the launch.
std::span<const PhaseStep<CSequencer>> CSequencer::BootRomSteps() {
    using Self = CSequencer;
    // The boot ROM burns the OTP registers itself; else the loader does, brought up for that alone.
    static constexpr auto bootRomBurns = [](const Self& s) {
        // Static, so that the captureless lambdas of the table below can use it. The burn step and
        // the loader step test it with opposite signs, so one burn order is never taken by both.
        return !s.IsDunaroTarget() && s.m_pTarget->GetCheckBurnOtpWithLoader() == 0;
    };
    // Example: burn plus write, on a target whose boot ROM burns, runs the burn step, then the
    // loader step, and ends at BR_STEP_LOADER_RUNNING. The same command on a Dunaro target skips
    // the first step and leaves the burn to the loader. Burn plus launch, with the boot ROM
    // burning, brings up no loader and so reaches the launch step.
    static constexpr PhaseStep<Self> kSteps[] = {
        {BR_STEP_BURN_OTP,
         [](const Self& s, int cmd) { return bootRomBurns(s) && (cmd & CMD_TYPE_BURN_OTP) != 0; },
         [](Self& s, int) { return s.ProcessBurnOTP(); }},
        {BR_STEP_DWL_LOADER,
         [](const Self& s, int cmd) {
             return (cmd & kLoaderCommands) != 0 || (!bootRomBurns(s) && (cmd & CMD_TYPE_BURN_OTP) != 0);
         },
         [](Self& s, int) {
             // The two-stage route loads only the first stage here. ProcessDwlMainLoader asks
             // NeedsLoaderOfMainLoader again, so when called from this step it takes its
             // single-stage branch.
             return s.NeedsLoaderOfMainLoader() != 0 ? s.ProcessDwlLoaderOfMainLoader()
                                                     : s.ProcessDwlMainLoader();
         },
         BR_STEP_LOADER_RUNNING},
        // Nothing for a loader to do: the signature, when asked for, still comes from the boot ROM.
        {BR_STEP_CALC_SIGNATURE, Asks<Self, CMD_TYPE_CALCSIG>,
         [](Self& s, int) {
             // Returns nothing: a failed read is handed to Fail inside, so the step itself reports
             // 1.
             s.ProcessCalcSignature();
             return 1;
         }},
        {BR_STEP_LAUNCH_APPLICATION, Asks<Self, CMD_TYPE_EXEC>,
         [](Self& s, int) { return s.LaunchApplicationFromBootRom(); }},
        // The loader runs: the loader phase goes on from here.
        {BR_STEP_LOADER_RUNNING, nullptr, nullptr},
    };
    return kSteps;
}

// Walks the table above with the scenario's command bits and m_nStep as the position. MMICmdFsm
// calls it in state SEQ_STARTED when the memory type is not plain RAM.
int CSequencer::ProcessBootRomCmd() {
    SeqTraceLevel("CSequencer::ProcessBootRomCmd ()\n", "CALL");
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const int result = WalkPhase(*this, BootRomSteps(), cmd, m_nStep);
    SeqTraceLevel(platform::text::Format("CSequencer::ProcessBootRomCmd(), Result=%d\n", result), "END CALL");
    return result;
}

// Status 2 is shown only on a result of 1, which also covers a scenario with nothing to burn. A
// refusal comes back unchanged as the step's result.
int CSequencer::ProcessBurnOTP() {
    SeqTraceLevel("CSequencer::ProcessBurnOTP()\n", "CALL");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Burning OTP registers...", m_nSequencerId);
    const int result = BurnOtpRegisters();
    if (result == 1) {
        ShowStatus(2);
    }
    return result;
}

// Burns the ticked registers in ascending order and stops at the first refusal. The scenario keeps
// three entries per register: the tick at 3 * i and the value at 3 * i + 2, so register 31 uses
// entries 93 and 95. An OTP length of 512 gives 16 registers, 1024 gives 32.
int CSequencer::BurnOtpRegisters() {
    const int bits = m_pTarget->GetOtpLength();
    // Counted in bits: for a length of 1024 this is 3104, or 97 words, which is three words for
    // each of the 32 registers plus one.
    const int bound = 3 * bits + 32; // reaches the lock word
    const CScenario* scenario = m_pTarget->GetScenario();
    int result = 1;
    bool burnt = false;
    for (int i = 0; i < bits / 32; ++i) {
        // Only a ticked register: a value alone is no order to burn it for good.
        if (scenario->GetOtpValue(3 * i, bound) != 1) {
            continue;
        }
        const auto value = static_cast<uint32_t>(scenario->GetOtpValue(3 * i + 2, bound));
        // A ticked register with value 0 sends no command and does not set burnt, so a list of
        // only such registers returns 1 without the final read.
        if (value == 0) {
            continue;
        }
        result = BurnOtpRegister(i, value);
        burnt = true;
        // Leaves the later registers unburnt and skips the read at the end.
        if (result != 1) {
            return result;
        }
        // Everything below concerns register 31 on a target with PKI support. The loop gets that
        // far only with an OTP length of at least 1024 bits.
        if (i != kProtectionRegister || m_pTarget->GetPkiSupported() == 0) {
            continue;
        }
        // Register 31 holds the protection state: what it says now rules the rest of the run.
        ReadProtectionRegister();
        // Taken from what the chip reads back, not from the value just sent, so bits burnt earlier
        // count too. It relies on ReadProtectionRegister leaving the register's word in
        // m_RxBuffer.
        m_bPkiProtected = (m_RxBuffer[3] & 0x40) != 0 ? 1 : 0;
        // The challenge kind is refreshed only when this burn touched the two low bits. With
        // 0x40000000 it keeps its former value, with 0x40000001 it is read again.
        if ((value & 0x03) != 0) {
            m_nChallengeKind = m_RxBuffer[0] & 0x03;
        }
        // The cast gives null both for an empty pointer and for another kind of security object,
        // so either is replaced. A CSecurityPKI already in place is kept along with its state.
        if (m_bPkiProtected != 0 && dynamic_cast<CSecurityPKI*>(m_pSecurity.get()) == nullptr) {
            m_pSecurity = std::make_unique<CSecurityPKI>();
            m_pSecurity->SetKeyDirectory(m_strWorkFolder);
            m_pSecurity->SetEnabledKeys(0);
        }
        // Requires this very burn to carry the mode bit. A chip that was protected before and now
        // gets other bits of register 31 does not repeat the exchange.
        if (m_bPkiProtected != 0 && (value & kPkiModeBit) != 0) {
            GetMagicNumber();
            GetRandomChallenge();
            ReadPkiSettings();
        }
        const int cmd = scenario->GetCmdType();
        // InitMMICmdFsm decided this before the burn. Since the burn may have switched protection
        // on, the decision is made again: a protected chip gets no signature request.
        m_bSignatureRequested =
            m_bPkiProtected == 0 && (m_bSecureChip != 0 || (cmd & CMD_TYPE_CALCSIG) != 0) ? 1 : 0;
    }
    if (burnt) {
        // A lost phone takes every burn without a word: only an answer tells that it is still there.
        std::array<uint8_t, 4> word{};
        const uint8_t index = kProtectionRegister;
        int received = 0;
        const int r = m_Link.Send(CMD_BR_READ_OTP, std::span(&index, 1), word, kCommandTimeoutMs, &received);
        // Success with fewer than four bytes is a failure as well: r == 1 with 3 bytes received
        // goes to Fail as COMERR_SHORTRECEPTION. The answer lands in a local array, so m_RxBuffer
        // keeps its content.
        if (r != 1 || received != 4) {
            Fail(r != 1 ? r : COMERR_SHORTRECEPTION, "Error during burn OTP");
        }
    }
    return result;
}

// Sends one burn command and sorts its outcome three ways: 1 for a burn, the chip's refusal code
// after a warning, and Fail for the rest.
int CSequencer::BurnOtpRegister(int index, uint32_t value) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("Burning OTP register: %d / value: 0x%08x", index, value),
              m_nSequencerId);
    // The index comes first, then the value with its low byte first: register 31 with 0x40000001
    // goes out as 1F 01 00 00 40.
    uint8_t tx[5];
    tx[0] = static_cast<uint8_t>(index);
    WriteU32Le(value, tx + 1);
    const int result = m_Link.Send(CMD_BR_BURN_OTP, tx, {}, kCommandTimeoutMs);
    // Has to be tested before the general check below, which would pass a refusal to Fail instead
    // of returning it.
    if (IsOtpRefusal(result)) {
        const int bits = m_pTarget->GetOtpLength();
        // The OTP length and the index choose only the wording of the warning; the code returned
        // is the same in all three branches.
        if (bits == 512 && index >= 11 && index <= 15) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "OTP Reg 11 to 15 cannot be burnt", m_nSequencerId);
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check allowed OTP access rights", m_nSequencerId);
        } else if (bits == 1024 && index >= 24 && index <= 31) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "OTP Reg 24 to 31 cannot be burnt", m_nSequencerId);
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check allowed OTP access rights", m_nSequencerId);
        } else {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "OTP register cannot be burnt", m_nSequencerId);
        }
        return result;
    }
    // An abort, a lost answer or a time-out is no burn.
    if (result != 1) {
        // Fail must not come back here: the lines below announce success and return 1.
        Fail(result, "Error during burn OTP");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Burning OTP registers done", m_nSequencerId);
    return 1;
}

void CSequencer::ProcessCalcSignature() {
    SeqTraceLevel("CSequencer::ProcessCalcSignature()\n", "CALL");
    // Cleared first, so no signature from an earlier read remains if this one fails.
    m_Signature.fill(0);
    const int result = ReadChipSignature(m_Signature);
    if (result != 1) {
        Fail(result, "Error during get signature command");
    }
    SeqTraceLevel("CSequencer::ProcessCalcSignature()\n", "END CALL");
}

void CSequencer::CloseLinkChecked() {
    const int result = m_Link.Close();
    if (result != 1) {
        Fail(result, "Error during comclosedialog()");
    }
}

// Does nothing unless the target has a stop point set. A null text selects the standard message
// about the downloaded loader.
void CSequencer::ShowStopPoint(const char* text) {
    if (m_pTarget->GetStopPoint() == 0) {
        return;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_STOP_POINT,
              text != nullptr
                  ? text
                  : "Loader downloaded: \n    Possible to attach T32 to device target\n\n    Click "
                    "ok to continue...",
              m_nSequencerId);
}

// Brings up the first of two stages. A Dunaro target on a serial link takes the secure load; all
// others, including Dunaro over USB, get the image at the base of the internal RAM and may need an
// explicit start. The main loader itself follows through the two-stage branch of
// ProcessDwlMainLoader.
int CSequencer::ProcessDwlLoaderOfMainLoader() {
    SeqTraceLevel("CSequencer::ProcessDwlLoaderOfMainLoader()\n", "CALL");
    const bool usb = UsesUsb();
    uint32_t offset = 0;
    if (IsDunaroTarget() && !usb) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Downloading Loader of main loader in Internal RAM",
                  m_nSequencerId);
        // The secure serial load starts the first stage itself: no execute follows.
        const std::span<const uint8_t> image =
            m_pTarget->GetExtLoader() == 1 ? m_UartLoaderOfMainLoader : m_FbLoader;
        DownloadViaBootRom(0, image, 0, offset);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Loader of main loader has been uploaded.", m_nSequencerId);
    } else {
        const uint32_t base = m_pTarget->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
        DownloadViaBootRom(base, m_LoaderOfMainLoader, 0, offset);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Loader of main loader has been uploaded.", m_nSequencerId);
        // A verified download was started by the chip: the loader now running would take the execute
        // for a command of its own.
        if (m_bVerifiedDownload == 0) {
            ExecuteViaBootRom(base, static_cast<uint32_t>(m_nJumpDelay));
        }
    }
    if (usb) {
        // The phone comes back with the new loader running.
        CloseLinkChecked();
    }
    // The second stage's image is not sent here, but a missing one is caught before this stage
    // reports success.
    if (m_MainLoader.empty()) {
        Fail(0, "Error reading Main Loader file");
    }
    ShowStopPoint();
    SeqTraceLevel("CSingleFileSequencer::ProcessDwlLoaderOfMainLoader(), Result:1\n", "END CALL");
    return 1;
}

// With one stage, the boot ROM puts the main loader in internal RAM and starts it. With two, the
// first loader is already running and does the work: it looks at the destination memory, takes the
// parameters, erases and receives the image.
int CSequencer::ProcessDwlMainLoader() {
    SeqTraceLevel("CSequencer::ProcessDwlMainLoader()\n", "CALL");
    const bool usb = UsesUsb();
    const bool dunaroSerial = IsDunaroTarget() && !usb;
    const bool twoStage = NeedsLoaderOfMainLoader() != 0;
    const bool external = m_pTarget->GetExtLoader() == 1;
    if (twoStage) {
        LD_InitializeDialog();
    }
    RegisterProgressCallback();
    uint32_t address = 0;
    if (twoStage) {
        if (m_MainLoader.empty()) {
            Fail(0, "Error reading Main Loader file");
        }
        // An external loader goes to the target's loader memory, an internal one to the second
        // loader memory.
        const int index = external ? m_pTarget->GetLoaderMemory() : m_pTarget->GetSecondLoaderMemory();
        const CMemoryDevice* location = m_pTarget->GetMemoryDevice(index);
        address = location->GetBaseAddress();
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format(external ? "Uploading external Loader in %s"
                                                  : "Uploading internal Loader in %s",
                                         location->GetLocationName().c_str()),
                  m_nSequencerId);
        // Other targets have the first stage at the base of this RAM, so loading there would
        // overwrite the code doing the load.
        if (index == MEMORY_DEVICE_SCRAM) {
            if (!dunaroSerial) {
                Fail(1, "Cannot download Main Loader at same location of Loader of Main Loader");
            }
            // No memory query precedes a load into the internal RAM.
            m_nMemoryType.store(MEMORY_TYPE_RAM);
        } else if (index >= MEMORY_DEVICE_EXTBUS_CS0 && index <= MEMORY_DEVICE_EXTBUS_CS3) {
            LD_GetMemoryDevice(address, MEMORY_QUERY_EXTERNAL_RAM);
            m_nMemoryType.store(m_FlashDeviceId.MemType);
        } else if (index == MEMORY_DEVICE_SDRAM) {
            LD_GetMemoryDevice(address, MEMORY_QUERY_SD_DRAM);
            m_nMemoryType.store(m_FlashDeviceId.MemType);
        } else {
            Fail(1, "Memory location for Main Loader not allowed");
        }
        // Sent before the erase and the download. The Dunaro serial route goes without them.
        if (!dunaroSerial) {
            LD_PrepareLoaderParams(0, 0, 1);
            LD_SendParameters();
        }
        m_Link.CheckVersion();
        // The erase covers exactly the image's size. Internal RAM is loaded without one.
        if (index != MEMORY_DEVICE_SCRAM) {
            LD_EraseFlash(address, static_cast<uint32_t>(m_MainLoader.size()), kMainLoaderEraseTimeoutMs);
        }
        DownloadApplication(address, m_MainLoader);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Main Loader has been uploaded.", m_nSequencerId);
        // Narrower than the dunaroSerial test above: no USB link gets this closing step, nor does
        // a Dunaro target on either link.
        if (!usb && !IsDunaroTarget()) {
            if (const int r = LD_DownloadLastData(); r != 1) {
                Fail(r, "Error uploading Main Loader.");
            }
        }
    } else {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Downloading Loader in Internal RAM", m_nSequencerId);
        address = m_pTarget->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
        uint32_t offset = 0;
        DownloadViaBootRom(address, m_MainLoader, 0, offset);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  external ? "External Loader has been uploaded." : "Main Loader has been uploaded.",
                  m_nSequencerId);
    }
    // The state, not twoStage, tells who is listening: after the first stage it is that loader,
    // otherwise the boot ROM. A verified download has already been started by the chip and needs
    // no execute.
    if (GetFsmState() == SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE) {
        LD_ExecuteCode(address, kMainLoaderStartDelay);
    } else if (m_bVerifiedDownload == 0) {
        ExecuteViaBootRom(address, 0);
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Main Loader has been started.", m_nSequencerId);
    if (usb) {
        CloseLinkChecked();
    }
    ShowStopPoint();
    SeqTraceLevel("CSequencer::ProcessDwlMainLoader(), Result:1\n", "END CALL");
    return 1;
}

// A single-file run jumps to the application address with the scenario's delay; other kinds start
// at the loader address without one. InitMMICmdFsm sets both addresses, so it has to run first. A
// failed start is returned to the step walk without the "running" message.
int CSequencer::LaunchApplicationFromBootRom() {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Launching the application", m_nSequencerId);
    const bool singleFile = SequencerKind == SEQUENCER_KIND_SINGLE_FILE;
    const int result = singleFile ? ExecuteViaBootRom(m_nAppAddress, static_cast<uint32_t>(m_nJumpDelay))
                                  : ExecuteViaBootRom(m_nLoaderAddress, 0);
    if (result == 1) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Application running", m_nSequencerId);
    }
    return result;
}
