#pragma once

#include <cstddef>
#include <cstdint>

// Numbers of the USB standard requests and descriptors and of the DFU 1.1 class that both ends of the
// download link use: the host's driver access and the simulated download device.
namespace platform::usb {

// bmRequestType values.
inline constexpr uint8_t kRequestStandardDeviceIn = 0x80;
inline constexpr uint8_t kRequestClassInterfaceOut = 0x21;
inline constexpr uint8_t kRequestClassInterfaceIn = 0xA1;
inline constexpr uint8_t kRequestDirectionIn = 0x80;

// Standard requests.
inline constexpr uint8_t kGetDescriptor = 6;

// Descriptor types.
inline constexpr uint8_t kDescriptorDevice = 1;
inline constexpr uint8_t kDescriptorConfiguration = 2;
inline constexpr uint8_t kDescriptorString = 3;
inline constexpr uint8_t kDescriptorInterface = 4;
inline constexpr uint8_t kDescriptorEndpoint = 5;
inline constexpr uint8_t kDescriptorDfuFunctional = 0x21;

inline constexpr uint8_t kDeviceDescriptorLength = 18;
inline constexpr uint8_t kConfigurationHeaderLength = 9;
inline constexpr uint8_t kInterfaceDescriptorLength = 9;
inline constexpr uint8_t kEndpointDescriptorLength = 7;
inline constexpr uint8_t kDfuFunctionalLength = 9;

// The download interface: application-specific class, DFU subclass.
inline constexpr uint8_t kClassApplicationSpecific = 0xFE;
inline constexpr uint8_t kSubclassDfu = 0x01;
inline constexpr uint8_t kProtocolDfuRuntime = 0x01;
inline constexpr uint8_t kProtocolDfuMode = 0x02;

inline constexpr uint8_t kEndpointIn = 0x80;
inline constexpr uint8_t kTransferTypeBulk = 0x02;

// The host's control transfers carry at most this much data (the Linux usbfs limit).
inline constexpr std::size_t kMaxControlData = 4096;

// DFU 1.1 class requests.
enum DfuRequest : uint8_t {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6,
};

// DFU 1.1 states.
enum DfuState : uint8_t {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

// DFU 1.1 status codes (the low four bits of bStatus; the phone's loaders put a detail in the high four).
enum DfuStatus : uint8_t {
    DFU_OK = 0,
    errTARGET = 1,
    errFILE = 2,
    errWRITE = 3,
    errERASE = 4,
    errCHECK_ERASED = 5,
    errPROG = 6,
    errVERIFY = 7,
    errADDRESS = 8,
    errNOTDONE = 9,
    errFIRMWARE = 10,
    errVENDOR = 11,
    errUSBR = 12,
    errPOR = 13,
    errUNKNOWN = 14,
    errSTALLEDPKT = 15,
};

// bmAttributes of the DFU functional descriptor.
inline constexpr uint8_t kDfuCanDownload = 0x01;
inline constexpr uint8_t kDfuCanUpload = 0x02;
inline constexpr uint8_t kDfuManifestationTolerant = 0x04;
inline constexpr uint8_t kDfuWillDetach = 0x08;

// GETSTATUS answer: bStatus, bwPollTimeout (24 bits, low byte first), bState, iString.
inline constexpr std::size_t kDfuStatusLength = 6;

} // namespace platform::usb
