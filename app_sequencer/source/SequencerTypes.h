#pragma once

#include "dll_flashdb/source/FlashParams.h"

#include <cstdint>
#include <map>
#include <span>

// The LOADER resources of the program, by id: the owner keeps the bytes alive for the sequencer's life.
using LoaderResourceTable = std::map<int, std::span<const uint8_t>>;

// Phase of a sequencer's run: 0 after construction, then these.
enum SequencerPhase : int {
    SEQ_NONE = 0,
    SEQ_STARTED = 1,
    SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE = 2,
    SEQ_DWL_MAIN_LOADER_DONE = 3,
    SEQ_GET_SIGNATURE = 4,
    SEQ_WRITE_SIGNATURE = 5,
    SEQ_FINISH = 6,
};

// The memory type of a run (dll_flashdb/source/FlashParams.h), kept as an int by the sequencer: these
// are its codes as ints.
inline constexpr int MEMORY_TYPE_RAM = static_cast<int>(MemoryType::Ram);
inline constexpr int MEMORY_TYPE_NOR = static_cast<int>(MemoryType::Nor);
inline constexpr int MEMORY_TYPE_NAND = static_cast<int>(MemoryType::Nand);
inline constexpr int MEMORY_TYPE_PELLIX = static_cast<int>(MemoryType::Pellix);
inline constexpr int MEMORY_TYPE_EMMC = static_cast<int>(MemoryType::Emmc);
inline constexpr int MEMORY_TYPE_SD_DRAM = static_cast<int>(MemoryType::SdDram);
inline constexpr int MEMORY_TYPE_NOT_DETECTED = static_cast<int>(MemoryType::NotDetected);

// What the error manager throws to unwind the worker's step; the worker's message handling catches it.
enum OSTREL_PROCESS_ERROR : int {
    OSTREL_UNKNOWN_ERROR = 0,
    OSTREL_FATAL_ERROR = 1,
};

// The class of a sequencer object.
enum SequencerKindCode : uint8_t {
    SEQUENCER_KIND_BASE = 0,
    SEQUENCER_KIND_SINGLE_FILE = 1,
    SEQUENCER_KIND_MULTIPLE_FILE = 2,
};

// The partition tables a run downloads, as the window hands them to the partition sequencer.
enum TableSelectionCode : int {
    TABLES_MAIN_AND_TOLVO = 1,
    TABLES_MAIN_ONLY = 2,
    TABLES_TOLVO_ONLY = 3,
    TABLES_NONE = 4,
};

// Steps of the step machines kept in m_nStep that the phase handling reads.
inline constexpr int kStepFailed = 8;
inline constexpr int kStepDone = 13;

// Steps of the boot-ROM phase.
enum BootRomStep : int {
    BR_STEP_BURN_OTP = 1,
    BR_STEP_DWL_LOADER = 2,
    BR_STEP_CALC_SIGNATURE = 6,
    BR_STEP_LAUNCH_APPLICATION = 7,
    BR_STEP_FAILED = kStepFailed,
    BR_STEP_LOADER_RUNNING = 9,
    BR_STEP_DONE = kStepDone,
};

// Result codes the sequencer has beside those of the link libraries (link/LinkResult.h, link/UartResult.h).
enum SequencerResult : int {
    SEQERR_NONE = 0,          // an error with no code of its own
    COMERR_CONNECTION = 308,  // serial connection request refused
    COMERR_ECHARACTERS = 313, // serial connection answered with 'E' characters
    SEQERR_REFUSED = 302,     // the serial boot ROM refused a request (also a signed loader)
    SEQERR_BAD_SIGNATURE = 314,
    SEQERR_BAD_ROOT_KEY = 316, // the root key, or a certificate it did not make
    SEQERR_KEY_FILE_NOT_OPENED = 317,
    SEQERR_READING_KEY = 318,
    SEQERR_MEMORY_ALLOCATION = 319,
    SEQERR_SECURE_DWL_KEY_MISSING = 320,
    SEQERR_PKI_INI_WRONG = 321,
    SEQERR_PKI_INI_MISSING = 322,
    SEQERR_FLASH_NOT_IN_DATABASE = 700,
};
