#pragma once

// Results only a serial link gives, beside the link results both link libraries share
// (link/LinkResult.h). The sequencer has a detail text for each of them.
enum UartResult : int {
    COMERR_CHECKSUM = 304,       // an answer came with a wrong CRC, or the phone found one in its request
    COMERR_TIMEOUT = 306,        // no whole answer within the time-out
    COMERR_SHORTRECEPTION = 307, // the answer carried fewer bytes than asked for
    COMERR_NOTACK = 309,         // the phone refused a command without a code the host has a meaning for
    COMERR_COMPORT = 501,        // the port does not exist or cannot be opened
};
