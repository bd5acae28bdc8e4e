#pragma once

#include "link/ProgressCallback.h"
#include "platform/usb/UsbBus.h"
#include "platform/usb/UsbProtocol.h"
#include "platform/usb/UsbTypes.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "descriptor layouts are little-endian");

// The USB standard device descriptor.
struct UsbDeviceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
static_assert(sizeof(UsbDeviceDescriptor) == 18);
static_assert(offsetof(UsbDeviceDescriptor, bcdUSB) == 2);
static_assert(offsetof(UsbDeviceDescriptor, idVendor) == 8);
static_assert(offsetof(UsbDeviceDescriptor, iManufacturer) == 14);
static_assert(offsetof(UsbDeviceDescriptor, bNumConfigurations) == 17);

// The DFU functional descriptor in the form handed up: a filler byte after bmAttributes keeps the
// 16-bit fields aligned.
struct DfuFunctionalDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bmAttributes;
    uint8_t filler;
    uint16_t wDetachTimeOut;
    uint16_t wTransferSize;
    uint16_t bcdDFUVersion;
};
static_assert(sizeof(DfuFunctionalDescriptor) == 10);
static_assert(offsetof(DfuFunctionalDescriptor, wDetachTimeOut) == 4);
static_assert(offsetof(DfuFunctionalDescriptor, wTransferSize) == 6);
static_assert(offsetof(DfuFunctionalDescriptor, bcdDFUVersion) == 8);

// The fields of the last GETSTATUS answer.
struct DfuStatusFields {
    uint8_t status = 0;       // bStatus
    uint32_t pollTimeout = 0; // bwPollTimeout, ms (24 bits)
    uint8_t state = 0;        // bState
    uint8_t string = 0;       // iString
};

// Access to one USB download device: every descriptor read and DFU 1.1 class request as one call,
// over a transport of the process's USB bus (platform/usb). Class requests go to the interface of the
// first interface descriptor of the configuration (wIndex), 0x21 out and 0xA1 in; UPLOAD always with
// wValue 0.
//
// Data mode, decided by the configuration read: control mode (no endpoints on the first interface)
// carries the data in the DNLOAD and UPLOAD requests. Bulk mode: a DNLOAD whose two data bytes are
// the block length (low byte first) is followed by the block on the bulk OUT pipe; a zero-length
// DNLOAD ends a transfer; an UPLOAD answers a 32-bit byte count (little-endian), then that many bytes
// come on the bulk IN pipe.
//
// Every request returns false on failure; none shows a message. One thread makes the requests, except
// CancelTransfer. Nothing is shared between devices.
class CDevice {
public:
    // Longest interface path accepted (the link record's device_path holds 1024 characters).
    static constexpr std::size_t kMaxDevicePath = 1023;
    // Upload answers are taken into an area of this size; a bulk count above it fails the receive.
    static constexpr std::size_t kUploadArea = 32768;
    // Bulk-mode blocks are announced in 16 bits.
    static constexpr int kMaxBulkBlock = 0xFFFF;
    // Control-mode download blocks: at most what one control transfer carries.
    static constexpr int kMaxControlBlock = static_cast<int>(platform::usb::kMaxControlData);

    // `bus`: where devices are found and opened; the process bus when null.
    explicit CDevice(std::shared_ptr<platform::usb::UsbBus> bus = nullptr);
    virtual ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // --- Discovery, open and close ---

    // The path of the member-index-th present device of the interface class (download devices in
    // location order). False when the class is not the download class, no such device is present or
    // its path is longer than kMaxDevicePath.
    bool Discover(const platform::usb::Guid& interfaceClass, int memberIndex, std::string& path,
                  int& pathLength);
    // Opens the device of that interface name (compared without regard to case; at most kMaxDevicePath
    // characters). A device already open here is closed first. On false, OpenError() says why.
    bool Open(const std::string& path);
    // Why the last Open failed (Access: the system does not let this user open it); None after one
    // that succeeded.
    platform::usb::UsbError OpenError() const { return openError_; }
    // Frees the configuration and closes the device; false when it was not open.
    bool Close();
    bool IsOpen() const { return transport_ != nullptr; }
    // The last request failed because the device is no longer on the bus.
    bool DeviceGone() const { return gone_; }

    // --- The driver requests ---

    // Keeps the mode byte (sent before and after some link commands); nothing goes to the device.
    bool SetDriverMode(uint8_t value);
    // GET_DESCRIPTOR(DEVICE): the 18-byte device descriptor. A short answer fills what came, the rest 0.
    bool GetDeviceDescriptor();
    // GET_DESCRIPTOR(CONFIGURATION, index): keeps the 9-byte header and the whole descriptor
    // (wTotalLength bytes; what did not come stays 0). Fails for an answer under 9 bytes or a
    // wTotalLength under 9. When the descriptor after the header is an interface descriptor (looked at
    // only when 18 bytes came): a non-zero iInterface goes to `interfaceString`, endpoints switch bulk
    // mode on.
    bool GetConfigurationDescriptor(uint8_t index, uint8_t& interfaceString);
    // GET_DESCRIPTOR(STRING, index) in `language`: up to 255 bytes into the string buffer (zeroed first);
    // `count` is how many came. Success when some did; callers check the length they need.
    bool GetStringDescriptor(int index, int language, int& count);
    // A USB bus reset (after DETACH, the device restarts in DFU mode).
    bool ResetDevice();
    // The DFU functional descriptor of the configuration (read again), in the 10-byte form.
    bool GetFunctionnalDescriptor();
    // DFU_DETACH with the functional descriptor's wDetachTimeOut.
    bool Detach();
    // One DFU_DNLOAD of the block `data`/`length` (the last three parameters are updated):
    //  control mode: n := transferSize, at most length - written (0 once everything is written), at
    //  most kMaxControlBlock; sends data[written..written+n) under blockCounter; on success
    //  transferSize := n and written += n; the counter goes up also after a failure.
    //  bulk mode: announces length - written (unless nothing is left: then a zero-length DNLOAD) and
    //  writes those bytes on the bulk OUT pipe; written and transferSize grow by what was written.
    //  Blocks above kMaxBulkBlock cannot be announced and are refused before anything is sent.
    bool DnloadBlock(const uint8_t* data, int length, uint16_t& blockCounter, int& written,
                     int& transferSize);
    // One DFU_UPLOAD of up to transferSize := min(wTransferSize, kUploadArea) bytes, into `buffer`,
    // which holds expectedLength bytes: the answer is stored from buffer + received on, never beyond
    // expectedLength (the rest is dropped); received grows by the bytes stored, transferSize becomes
    // the bytes the device sent. Bulk mode: a count above kUploadArea fails before anything is read.
    bool UploadBlock(uint8_t* buffer, uint16_t& blockCounter, int& received, int& transferSize,
                     int expectedLength);
    // DFU_GETSTATUS. The fields are preset to status 15 (errSTALLEDPKT), poll timeout 0, state 0 and
    // string 15, and keep those when the request fails or answers fewer than 6 bytes.
    bool GetStatus();
    bool ClearStatus();
    // DFU_GETSTATE into LastState().
    bool GetState();
    bool AbortDfu();
    // Nothing is ever in flight (transfers are synchronous): succeeds while the device is open. The one
    // request that may come from another thread.
    bool CancelTransfer();

    // --- Other operations ---

    // bcdUSB of the device descriptor.
    uint16_t GetUsbVersion() const { return deviceDescriptor_.bcdUSB; }
    const platform::usb::Guid& GetInterfaceGuid() const { return interfaceGuid_; }
    // Waits the poll timeout t of the last status:
    //  t of 1000 ms or more: in 1-s steps while more than 1000 ms remain, each step reporting progress
    //  (0, then t/100 more each time, when wait progress is on and a callback is set), sleeping 1 s and
    //  asking the status; in a state that is not busy (not dfuDNBUSY or dfuMANIFEST) a later status's
    //  poll timeout shorter than what remains replaces it, and poll timeout 0 ends the wait at once
    //  (dfuERROR is cleared and sets the target-error mark); an abort flag ends it too; then sleeps
    //  what remains.
    //  t under 1000 ms: t + 1 ms (0: returns at once).
    // False when the wait gave up on the device: it left the bus, or three status requests in a row
    // failed.
    bool WaitPollTimeout();
    void SetProgressCallback(void* userData, ProgressCallback callback);

    // --- Fields ---

    const UsbDeviceDescriptor& DeviceDescriptor() const { return deviceDescriptor_; }
    const DfuFunctionalDescriptor& FunctionalDescriptor() const { return functionalDescriptor_; }
    // The whole configuration descriptor, wTotalLength bytes, from the configuration read until close.
    const std::vector<uint8_t>& ConfigurationDescriptor() const { return configurationAll_; }
    const std::array<uint8_t, 256>& StringBuffer() const { return stringBuffer_; }
    const DfuStatusFields& LastStatus() const { return status_; }
    uint8_t LastState() const { return state_; }
    bool IsBulkMode() const { return bulkMode_ != 0; }
    uint8_t InterfaceNumber() const { return interfaceNumber_; }
    uint8_t DriverMode() const { return driverMode_; }

    // The characters of the device's interface string, as the open sequence found them.
    void SetInterfaceName(std::string name) { interfaceName_ = std::move(name); }

    // Set by a long wait that saw dfuERROR; cleared by the transfer engine when it fetches the code.
    int TargetErrorMark() const { return targetErrorMark_; }
    void SetTargetErrorMark(int mark) { targetErrorMark_ = mark; }
    // 1 while the manager wants progress during long waits (the erase).
    void SetWaitProgress(int on) { waitProgress_ = on; }
    // The link library's abort flags, looked at once a second by long waits (none: never set): the
    // process-wide one (1: abort) and the device's own (not 0: abort).
    void SetAbortFlag(const std::atomic<int>* flag) { abortFlag_ = flag; }
    void SetCancelFlag(const std::atomic<int>* flag) { cancelFlag_ = flag; }

private:
    std::shared_ptr<platform::usb::UsbBus> Bus();
    bool ReadConfiguration(uint8_t index, std::vector<uint8_t>& answer, std::size_t& count);
    platform::usb::TransferResult Noted(platform::usb::TransferResult result);
    platform::usb::TransferResult ClassOut(uint8_t request, uint16_t wValue,
                                           std::span<const uint8_t> data = {});
    platform::usb::TransferResult ClassIn(uint8_t request, std::span<uint8_t> data);
    bool ControlModeDnload(const uint8_t* data, int length, uint16_t& blockCounter, int& written,
                           int& transferSize);
    bool BulkModeDnload(const uint8_t* data, int length, uint16_t& blockCounter, int& written,
                        int& transferSize);
    bool Aborted() const {
        return (abortFlag_ != nullptr && abortFlag_->load() == 1) ||
               (cancelFlag_ != nullptr && cancelFlag_->load() != 0);
    }

    // A transport must be closed before its bus ends: the bus is held, and declared first so that it
    // ends after the transport.
    std::shared_ptr<platform::usb::UsbBus> bus_;
    std::unique_ptr<platform::usb::UsbTransport> transport_;
    std::atomic<bool> open_{false}; // for CancelTransfer on another thread
    bool gone_ = false;
    platform::usb::UsbError openError_ = platform::usb::UsbError::None;
    std::string interfaceName_;
    UsbDeviceDescriptor deviceDescriptor_{};
    DfuFunctionalDescriptor functionalDescriptor_{};
    std::array<uint8_t, platform::usb::kConfigurationHeaderLength> configurationHeader_{};
    std::vector<uint8_t> configurationAll_;
    uint8_t configurationIndex_ = 0;
    uint8_t interfaceNumber_ = 0;
    DfuStatusFields status_;
    uint8_t state_ = 0;
    int bulkMode_ = 0;
    int targetErrorMark_ = 0;
    int waitProgress_ = 0;
    uint8_t driverMode_ = 0;
    std::array<uint8_t, 256> stringBuffer_{};
    std::vector<uint8_t> uploadArea_;
    void* progressUserData_ = nullptr;
    ProgressCallback progressCallback_ = nullptr;
    const std::atomic<int>* abortFlag_ = nullptr;
    const std::atomic<int>* cancelFlag_ = nullptr;
    platform::usb::Guid interfaceGuid_ = platform::usb::kDownloadInterfaceClass;
};
