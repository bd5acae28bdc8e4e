#pragma once

// The result codes of the link libraries' exports (an int between components). The sequencer has
// codes of its own beside these.
enum LinkResult : int {
    COM_OK = 1,
    COMERR_NOTINITIALIZED = 100,     // empty cell, manager not open, packet_size not set
    COMERR_ALREADYINITIALIZED = 101, // a manager opened twice
    COMERR_NOMEMORY = 107,
    COMERR_NODEVICE = 108, // no device found, or a request of the open sequence failed
    COMERR_ABORT = 300,
    COMERR_TRANSFER = 305,     // a transfer did not end as it should
    COMERR_BADCOMMAND = 310,   // target id or command number out of range
    COMERR_BADPARAMETER = 311, // lengths or buffers that break the command's rule

    // Errors the phone reported, by the command that met them.
    COMERR_TARGET_OTP = 600,
    COMERR_TARGET_USB = 602,
    COMERR_TARGET_ERASE = 604,
    COMERR_TARGET_WRITE = 605,
    COMERR_TARGET_WRITE_VERIFY = 606,
    COMERR_TARGET_CRC = 607,
    COMERR_TARGET_READ = 608,
    COMERR_TARGET_MEMORY_DEVICE = 609,
    COMERR_TARGET_RESERVOIR_FULL = 610,
    COMERR_TARGET_WRITE_ADDRESS = 611,
    COMERR_TARGET_BBM = 612,
    COMERR_TARGET_WRITE_DMA = 613,
    COMERR_TARGET_WRITE_LENGTH = 614,
    COMERR_TARGET_RCB_FULL = 615,
    COMERR_TARGET_WRITE_TIMEOUT = 616,
    COMERR_TARGET_WRITE_PROTECTED = 617,
    COMERR_TARGET_HEADER_ENCRYPTION = 618,
    COMERR_TARGET_BAD_BLOCK_INFO = 619,
    COMERR_TARGET_READ_RANGE = 620,
    COMERR_TARGET_READ_DMA = 621,
    COMERR_TARGET_READ_TIMEOUT = 622,
    COMERR_TARGET_READ_ADDRESS = 623,
    COMERR_TARGET_READ_OTHER = 624,
};
