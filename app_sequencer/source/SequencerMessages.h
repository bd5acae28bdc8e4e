#pragma once

#include <cstdint>

// The messages between the main window and a slot's sequencer. The window posts the thread messages
// (first parameter the slot number); the worker answers with synchronous window messages (first
// parameter the slot number, the text carried by the channel).
inline constexpr uint32_t WM_APP = 0x8000;

enum SequencerThreadMessage : uint32_t {
    KORVANEAPP_MMITOTHREAD_START = WM_APP + 100,
    KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD = WM_APP + 101,
    KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD = WM_APP + 102,
    KORVANEAPP_MMITOTHREAD_GET_SIGNATURE = WM_APP + 103,
    KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE = WM_APP + 104,
    KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER = WM_APP + 105,
    KORVANEAPP_MMITOTHREAD_STOP = WM_APP + 106,
    // Handled and ignored.
    KORVANEAPP_MMITOTHREAD_NONE = WM_APP + 200,
    // Ours: a close of the link asked from another thread, run by the worker (only it closes its link).
    KORVANEAPP_MMITOTHREAD_CLOSE_LINK = WM_APP + 202,
    // Ours: the end of a slot's download; the worker frees the buffers of its steps after its last one.
    KORVANEAPP_MMITOTHREAD_RELEASE_MEMORY = WM_APP + 203,
    // Ours: the window gave up waiting for the phone to come back: the run ends as a STOP would end it,
    // but says why.
    KORVANEAPP_MMITOTHREAD_GIVE_UP = WM_APP + 204,
};

enum SequencerWindowMessage : uint32_t {
    KORVANEAPP_THREADTOMMI_ERROR = WM_APP + 153,
    KORVANEAPP_THREADTOMMI_INFO = WM_APP + 154,
    KORVANEAPP_THREADTOMMI_PROGRESS = WM_APP + 155,
    KORVANEAPP_THREADTOMMI_STATUS = WM_APP + 156,
    KORVANEAPP_THREADTOMMI_WARNING = WM_APP + 157,
    KORVANEAPP_THREADTOMMI_INIT_DONE = WM_APP + 160,
    KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE = WM_APP + 161,
    KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE = WM_APP + 162,
    KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED = WM_APP + 163,
    KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED = WM_APP + 164,
    KORVANEAPP_THREADTOMMI_FINISH = WM_APP + 165,
    // Ours: the stop point's box (its text carried), the worker blocked until the handler returns.
    KORVANEAPP_THREADTOMMI_STOP_POINT = WM_APP + 210,
    // Ours: an information for the slot's page alone, of which the main log has its line already.
    KORVANEAPP_THREADTOMMI_PAGE_INFO = WM_APP + 211,
    // Ours: an information for the main log alone, of which the slot's page has its line already.
    KORVANEAPP_THREADTOMMI_LOG_INFO = WM_APP + 212,
};

// The name of a thread message as the worker traces it; nullptr for any other value.
const char* ThreadMessageName(uint32_t message);
// The name of a window message of the worker; nullptr for any other value.
const char* WindowMessageName(uint32_t message);
