/*
 * Drives one USB device in DFU mode: finds and opens it, reads its descriptors, moves firmware
 * blocks down and up, and waits out the poll times it asks for. GetConfigurationDescriptor should
 * come before the class requests, as it sets the interface number they are addressed to and can
 * switch block transfers from control to bulk mode. Likewise GetFunctionnalDescriptor supplies the
 * detach timeout and the upload size. Class requests and bulk transfers pass their result through
 * Noted, which records whether the device has left the bus; the long wait relies on that to stop
 * early.
 */
#include "dll_usb/source/Device.h"

#include "platform/clock/Clock.h"
#include "platform/text/LittleEndian.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace usb = platform::usb;
using usb::TransferResult;

namespace {

// Milliseconds, sent when the functional descriptor holds no timeout.
constexpr uint16_t kDefaultDetachTimeout = 1000;
// Waits of this length or more are slept in slices of it, with a status request after each slice.
constexpr uint32_t kLongWaitMs = 1000;
// The most a descriptor can hold, since its length is a single byte.
constexpr uint8_t kStringAnswerMax = 255;
// A long wait gives up on a device whose status requests fail this many times in a row.
constexpr int kMaxFailedStatusRequests = 3;

using platform::text::GetU16Le;
using platform::text::GetU24Le;
using platform::text::SetU16Le;

// The first interface descriptor's number, walking the descriptors of a configuration.
uint8_t FirstInterfaceNumber(const std::vector<uint8_t>& config) {
    // The bound keeps length, type and interface number, bytes p to p + 2, inside the data.
    for (std::size_t p = 0; p + 2 < config.size();) {
        const uint8_t length = config[p];
        // A descriptor covers at least its own length and type bytes; a length of 0 would keep the
        // loop in place forever.
        if (length < 2) {
            break;
        }
        if (config[p + 1] == usb::kDescriptorInterface) {
            return config[p + 2];
        }
        p += length;
    }
    // Without an interface descriptor, requests go to interface 0.
    return 0;
}

} // namespace

CDevice::CDevice(std::shared_ptr<usb::UsbBus> bus) : bus_(std::move(bus)) {}

CDevice::~CDevice() {
    if (IsOpen()) {
        Close();
    }
}

std::shared_ptr<usb::UsbBus> CDevice::Bus() {
    if (!bus_) {
        // A device built without a bus takes the process's one at first need.
        bus_ = usb::ProcessBus();
    }
    return bus_;
}

bool CDevice::Discover(const usb::Guid& interfaceClass, int memberIndex, std::string& path, int& pathLength) {
    // A negative index is refused here, before the cast below would turn it into a huge one. The
    // outputs are written only on success.
    if (!(interfaceClass == usb::kDownloadInterfaceClass) || memberIndex < 0) {
        return false;
    }
    const auto devices = Bus()->Devices();
    if (static_cast<std::size_t>(memberIndex) >= devices.size()) {
        return false;
    }
    const std::string& name = devices[static_cast<std::size_t>(memberIndex)].interfaceName;
    if (name.empty() || name.size() > kMaxDevicePath) {
        return false;
    }
    path = name;
    pathLength = static_cast<int>(name.size());
    return true;
}

bool CDevice::Open(const std::string& path) {
    if (IsOpen()) {
        Close();
    }
    if (path.empty() || path.size() > kMaxDevicePath) {
        openError_ = usb::UsbError::InvalidParam;
        return false;
    }
    usb::UsbError error = usb::UsbError::None;
    transport_ = Bus()->Open(path, error);
    if (transport_ != nullptr) {
        openError_ = usb::UsbError::None;
    } else {
        // The bus may return no transport and name no error; the failure must still show in
        // openError_.
        openError_ = error != usb::UsbError::None ? error : usb::UsbError::Other;
    }
    gone_ = false;
    // Set only once the transport is in place, and cleared by Close before the transport goes.
    open_.store(transport_ != nullptr);
    return transport_ != nullptr;
}

bool CDevice::Close() {
    // The stored configuration is dropped even if nothing is open, in which case the result is
    // false.
    configurationAll_.clear();
    configurationAll_.shrink_to_fit();
    if (!transport_) {
        return false;
    }
    open_.store(false);
    transport_.reset();
    return true;
}

bool CDevice::SetDriverMode(uint8_t value) {
    driverMode_ = value;
    return IsOpen();
}

bool CDevice::GetDeviceDescriptor() {
    if (!IsOpen()) {
        return false;
    }
    std::array<uint8_t, usb::kDeviceDescriptorLength> answer{};
    // The descriptor type goes in the high byte of wValue, the index in the low byte.
    const TransferResult r = transport_->Control(usb::kRequestStandardDeviceIn, usb::kGetDescriptor,
                                                 usb::kDescriptorDevice << 8, 0, answer);
    if (!r.Ok() || r.count == 0) {
        return false;
    }
    // Only what came: a short answer leaves the rest 0 rather than stale.
    std::memcpy(&deviceDescriptor_, answer.data(), sizeof deviceDescriptor_);
    return true;
}

// GET_DESCRIPTOR(CONFIGURATION): true when at least the header came.
bool CDevice::ReadConfiguration(uint8_t index, std::vector<uint8_t>& answer, std::size_t& count) {
    if (!IsOpen()) {
        return false;
    }
    // Zero-filled at full size, so bytes past count read as 0; callers must still use count to
    // know what came.
    answer.assign(usb::kMaxControlData, 0);
    const TransferResult r =
        transport_->Control(usb::kRequestStandardDeviceIn, usb::kGetDescriptor,
                            static_cast<uint16_t>((usb::kDescriptorConfiguration << 8) | index), 0, answer);
    count = r.count;
    return r.Ok() && count >= usb::kConfigurationHeaderLength;
}

bool CDevice::GetConfigurationDescriptor(uint8_t index, uint8_t& interfaceString) {
    std::vector<uint8_t> answer;
    std::size_t count = 0;
    if (!ReadConfiguration(index, answer, count)) {
        return false;
    }
    // Bytes 2 and 3 hold the length of the whole configuration, header included.
    const uint16_t total = GetU16Le(&answer[2]);
    if (total < usb::kConfigurationHeaderLength) {
        return false;
    }
    std::copy_n(answer.begin(), usb::kConfigurationHeaderLength, configurationHeader_.begin());
    // A short answer is not read as a whole one: only what came is kept, the rest stays 0.
    const std::size_t kept = std::min<std::size_t>(count, total);
    // If the device states 40 bytes and 32 come, the vector has 40 with the last 8 zero.
    configurationAll_.assign(total, 0);
    std::copy_n(answer.begin(), kept, configurationAll_.begin());
    configurationIndex_ = index;
    interfaceNumber_ = FirstInterfaceNumber(std::vector<uint8_t>(answer.begin(), answer.begin() + kept));

    constexpr std::size_t kInterfaceEnd = usb::kConfigurationHeaderLength + usb::kInterfaceDescriptorLength;
    // Looks only at an interface descriptor directly behind the 9-byte header: offset 10 is its
    // type, 13 its endpoint count and 17 its string index. An interface with endpoints of its own
    // means bulk mode. A string index of 0 means no string, so the caller's value is then left
    // alone.
    if (kept >= kInterfaceEnd && configurationAll_[10] == usb::kDescriptorInterface) {
        if (configurationAll_[17] != 0) {
            interfaceString = configurationAll_[17];
        }
        if (configurationAll_[13] != 0) {
            bulkMode_ = 1;
        }
    }
    return true;
}

bool CDevice::GetStringDescriptor(int index, int language, int& count) {
    // Cleared before the checks, so a refused or failed call does not leave the previous string
    // behind.
    stringBuffer_.fill(0);
    count = 0;
    if (!IsOpen() || index < 0 || index > 0xFF || language < 0 || language > 0xFFFF) {
        return false;
    }
    const TransferResult r = transport_->Control(usb::kRequestStandardDeviceIn, usb::kGetDescriptor,
                                                 static_cast<uint16_t>((usb::kDescriptorString << 8) | index),
                                                 static_cast<uint16_t>(language),
                                                 std::span<uint8_t>(stringBuffer_.data(), kStringAnswerMax));
    // Counts the raw descriptor, including its two header bytes.
    count = static_cast<int>(r.count);
    return r.Ok() && r.count != 0;
}

bool CDevice::ResetDevice() {
    if (!IsOpen()) {
        return false;
    }
    const usb::UsbError error = transport_->Reset();
    // Only a missing device counts as gone; after other reset errors it is taken to be still on
    // the bus.
    gone_ = error == usb::UsbError::NoDevice;
    return error == usb::UsbError::None;
}

bool CDevice::GetFunctionnalDescriptor() {
    std::vector<uint8_t> answer;
    std::size_t count = 0;
    // Reads the configuration again, for the index that GetConfigurationDescriptor last read with
    // success.
    if (!ReadConfiguration(configurationIndex_, answer, count)) {
        return false;
    }
    // Bounded by both what came and what the header states, so the walk does not enter the zero
    // filling.
    const std::size_t size = std::min<std::size_t>(count, GetU16Le(&answer[2]));
    // The first DFU functional descriptor after the first interface descriptor; DFU 1.0 devices give
    // 7 bytes without bcdDFUVersion.
    bool inInterface = false;
    for (std::size_t p = 0; p + 2 <= size;) {
        const uint8_t length = answer[p];
        // Also stops at a descriptor cut off by a short answer, so the fields read below lie
        // inside the data.
        if (length < 2 || p + length > size) {
            break;
        }
        const uint8_t type = answer[p + 1];
        if (type == usb::kDescriptorInterface) {
            inInterface = true;
        } else if (inInterface && type == usb::kDescriptorDfuFunctional && length >= 7) {
            DfuFunctionalDescriptor d{};
            d.bLength = length;
            d.bDescriptorType = type;
            d.bmAttributes = answer[p + 2];
            d.wDetachTimeOut = GetU16Le(&answer[p + 3]);
            d.wTransferSize = GetU16Le(&answer[p + 5]);
            d.bcdDFUVersion = length >= 9 ? GetU16Le(&answer[p + 7]) : 0;
            functionalDescriptor_ = d;
            return true;
        }
        p += length;
    }
    // With no match, functionalDescriptor_ keeps what it held.
    return false;
}

TransferResult CDevice::Noted(TransferResult result) {
    // Judged afresh for each result, so a later request that gets through clears the flag.
    gone_ = result.error == usb::UsbError::NoDevice;
    return result;
}

TransferResult CDevice::ClassOut(uint8_t request, uint16_t wValue, std::span<const uint8_t> data) {
    if (!IsOpen()) {
        // A closed device counts as gone, which ends a long wait at once instead of after several
        // failures.
        return Noted(TransferResult::Failed(usb::UsbError::NoDevice));
    }
    return Noted(
        transport_->ControlOut(usb::kRequestClassInterfaceOut, request, wValue, interfaceNumber_, data));
}

TransferResult CDevice::ClassIn(uint8_t request, std::span<uint8_t> data) {
    if (!IsOpen()) {
        return Noted(TransferResult::Failed(usb::UsbError::NoDevice));
    }
    return Noted(transport_->Control(usb::kRequestClassInterfaceIn, request, 0, interfaceNumber_, data));
}

bool CDevice::Detach() {
    const uint16_t timeout = functionalDescriptor_.wDetachTimeOut != 0 ? functionalDescriptor_.wDetachTimeOut
                                                                       : kDefaultDetachTimeout;
    return ClassOut(usb::DFU_DETACH, timeout).Ok();
}

bool CDevice::DnloadBlock(const uint8_t* data, int length, uint16_t& blockCounter, int& written,
                          int& transferSize) {
    // Having written at or past length is allowed: that is how the caller asks for the empty block
    // that ends the download.
    if (!IsOpen() || length < 0 || written < 0 || (data == nullptr && length > 0)) {
        return false;
    }
    // In both modes transferSize comes in as the wanted size and, on success, goes out as the
    // bytes moved, while written is the offset of the next block.
    return bulkMode_ != 0 ? BulkModeDnload(data, length, blockCounter, written, transferSize)
                          : ControlModeDnload(data, length, blockCounter, written, transferSize);
}

bool CDevice::ControlModeDnload(const uint8_t* data, int length, uint16_t& blockCounter, int& written,
                                int& transferSize) {
    int n = std::clamp(transferSize, 0, length);
    if (written >= length) {
        n = 0;
    } else if (written + n > length) {
        // Trims the last block: with length 1000, written 900 and a transfer size of 256, n
        // becomes 100.
        n = length - written;
    }
    n = std::min(n, kMaxControlBlock);
    const std::span<const uint8_t> block =
        n > 0 ? std::span<const uint8_t>(data + written, static_cast<std::size_t>(n))
              : std::span<const uint8_t>();
    const TransferResult r = ClassOut(usb::DFU_DNLOAD, blockCounter, block);
    // Counts the request whether or not it succeeded, and wraps from 65535 to 0.
    ++blockCounter;
    if (!r.Ok()) {
        return false; // written and transferSize stay: the block goes again after a recovery
    }
    transferSize = static_cast<int>(r.count);
    // Advances by what was moved, not by what was asked, so the next call resumes at the right
    // byte.
    written += static_cast<int>(r.count);
    return true;
}

bool CDevice::BulkModeDnload(const uint8_t* data, int length, uint16_t& blockCounter, int& written,
                             int& transferSize) {
    if (length > kMaxBulkBlock) {
        return false; // its length does not fit the 16-bit field: refused before anything is sent
    }
    const int left = written < length ? length - written : 0;
    if (transferSize > length) {
        transferSize = length;
    }
    if (left == 0) {
        transferSize = 0;
    } else if (written + transferSize > length) {
        transferSize = left;
    }
    if (left == 0) {
        // The zero-length DNLOAD that ends a transfer.
        const TransferResult r = ClassOut(usb::DFU_DNLOAD, blockCounter);
        ++blockCounter;
        transferSize = 0;
        return r.Ok();
    }
    std::array<uint8_t, 2> field{};
    // The request carries only the number of bytes to follow, low byte first: 4660 goes out as
    // 0x34 0x12. The data itself comes after it on the bulk pipe.
    SetU16Le(field.data(), static_cast<uint16_t>(left));
    const TransferResult r = ClassOut(usb::DFU_DNLOAD, blockCounter, field);
    if (!r.Ok()) {
        ++blockCounter;
        return false;
    }
    transferSize = static_cast<int>(r.count);
    if (r.count == 0) {
        return true;
    }
    // Everything left goes in one bulk transfer, whatever transfer size the caller asked for.
    const TransferResult w =
        Noted(transport_->BulkOut(std::span<const uint8_t>(data + written, static_cast<std::size_t>(left))));
    // Unlike in control mode, bytes moved before a failure are counted too.
    written += static_cast<int>(w.count);
    transferSize = static_cast<int>(w.count);
    ++blockCounter;
    return w.Ok();
}

bool CDevice::UploadBlock(uint8_t* buffer, uint16_t& blockCounter, int& received, int& transferSize,
                          int expectedLength) {
    if (!IsOpen() || received < 0 || expectedLength < 0 || (buffer == nullptr && expectedLength > 0)) {
        return false;
    }
    // The caller's value is not read: the size comes from the functional descriptor, capped at the
    // upload area.
    transferSize = std::min<int>(functionalDescriptor_.wTransferSize, static_cast<int>(kUploadArea));
    // With 1000 bytes expected and 900 received, room is 100, so a request for 256 goes through
    // the area.
    const std::size_t room =
        received < expectedLength ? static_cast<std::size_t>(expectedLength - received) : 0;
    // The answer goes straight into the caller's buffer when it cannot run past it; otherwise through
    // the area, of which only what fits is kept.
    const auto into = [&](std::size_t asked) {
        if (asked <= room) {
            return std::span<uint8_t>(buffer + received, asked);
        }
        uploadArea_.resize(kUploadArea);
        return std::span<uint8_t>(uploadArea_.data(), asked);
    };
    bool ok = false;
    std::size_t came = 0;
    std::span<uint8_t> area;
    if (bulkMode_ == 0) {
        area = into(static_cast<std::size_t>(transferSize));
        const TransferResult r = ClassIn(usb::DFU_UPLOAD, area);
        ok = r.Ok();
        came = r.count;
    } else {
        // In bulk mode the device first announces a 4-byte count, low byte first, and then sends
        // that many bytes on the bulk pipe.
        std::array<uint8_t, 4> countField{};
        const TransferResult r = ClassIn(usb::DFU_UPLOAD, countField);
        const uint32_t announced = platform::text::GetU32Le(countField.data());
        // A count above the area is refused rather than read past it.
        ok = r.Ok() && r.count == countField.size() && announced <= kUploadArea;
        // An announced count of 0 is a success that brings nothing; area stays empty and the copy
        // below is skipped.
        if (ok && announced > 0) {
            area = into(announced);
            const TransferResult in = Noted(transport_->BulkIn(area));
            ok = in.Ok();
            came = in.count;
        }
    }
    ++blockCounter;
    if (!ok) {
        return false;
    }
    const std::size_t stored = std::min(came, room);
    // Copies only what came through the area; a direct read is already in its place.
    if (stored > 0 && area.data() != buffer + received) {
        std::memcpy(buffer + received, area.data(), stored);
    }
    received += static_cast<int>(stored);
    // Reports what came, not what was kept: 256 bytes into a room of 100 give received 1000 but
    // transferSize 256.
    transferSize = static_cast<int>(came);
    return true;
}

bool CDevice::GetStatus() {
    std::array<uint8_t, usb::kDfuStatusLength> answer{};
    const TransferResult r = ClassIn(usb::DFU_GETSTATUS, answer);
    const bool ok = r.Ok() && r.count >= answer.size();
    if (!ok) {
        // Replaces the previous status entirely, so a failed request leaves no old poll time or
        // state to act on.
        answer = {usb::errSTALLEDPKT, 0, 0, 0, 0, usb::errSTALLEDPKT};
    }
    status_.status = answer[0];
    // Three bytes in milliseconds, so the longest wait a device can ask for is 16777215 ms, over
    // four hours.
    status_.pollTimeout = GetU24Le(&answer[1]);
    status_.state = answer[4];
    status_.string = answer[5];
    return ok;
}

bool CDevice::ClearStatus() {
    return ClassOut(usb::DFU_CLRSTATUS, 0).Ok();
}

bool CDevice::GetState() {
    std::array<uint8_t, 1> answer{};
    const TransferResult r = ClassIn(usb::DFU_GETSTATE, answer);
    if (!r.Ok() || r.count == 0) {
        return false;
    }
    // Kept apart from the state in status_, and unchanged when the request fails.
    state_ = answer[0];
    return true;
}

bool CDevice::AbortDfu() {
    // A zero-length request moves no bytes: its success is what counts.
    return ClassOut(usb::DFU_ABORT, 0).Ok();
}

bool CDevice::CancelTransfer() {
    return open_.load();
}

bool CDevice::WaitPollTimeout() {
    const uint32_t t = status_.pollTimeout;
    if (t < kLongWaitMs) {
        if (t == 0) {
            return true;
        }
        // Millisecond precision: the clock's sleep is exact to the millisecond here.
        const uint32_t start = platform::TickMs();
        // Sleeps again if the clock woke early: for 50 ms the target is 51, and waking after 48
        // adds 3 more. The extra millisecond covers a start taken late within a tick, and the
        // unsigned difference stays right when the tick count wraps.
        for (uint32_t passed = 0; passed < t + 1; passed = platform::TickMs() - start) {
            platform::SleepMs(t + 1 - passed);
        }
        return true;
    }
    uint32_t remaining = t;
    // In 64 bits, held at the int's top: the ticks of a wait of over four hours pass the int's range.
    const int64_t step = t / 100;
    int64_t value = 0;
    int failed = 0;
    // The last slice, of 1000 ms or less, is slept after the loop. For 5000 ms on a device that
    // stays busy there are four passes, reporting 0, 50, 100 and 150.
    while (remaining > kLongWaitMs) {
        if (waitProgress_ != 0 && progressCallback_ != nullptr) {
            progressCallback_(progressUserData_,
                              static_cast<int>(std::min<int64_t>(value, std::numeric_limits<int>::max())));
            value += step;
        }
        // A device that is not busy and asks for less time than is left is waited for that time only,
        // and one that asks for none is done: one corrupted status would otherwise hold the command for
        // hours.
        if (failed == 0 && status_.pollTimeout < remaining && status_.state != usb::dfuDNBUSY &&
            status_.state != usb::dfuMANIFEST) {
            // With 4000 ms left and a fresh status asking for 200, only those 200 are still slept.
            remaining = status_.pollTimeout;
            // The error state is cleared here and the wait still returns true, so targetErrorMark_
            // is what tells of it.
            if (remaining == 0 && status_.state == usb::dfuERROR) {
                ClearStatus();
                targetErrorMark_ = 1;
            }
            if (remaining <= kLongWaitMs) {
                break;
            }
        }
        platform::SleepMs(kLongWaitMs);
        // What a failed request leaves in the status fields says nothing of the device; a device that
        // left the bus or keeps failing is not waited for.
        failed = GetStatus() ? 0 : failed + 1;
        // Cannot wrap below zero, as the loop runs only with more than one slice left.
        remaining -= kLongWaitMs;
        if (gone_ || failed >= kMaxFailedStatusRequests) {
            return false;
        }
        // An abort skips the rest of the wait but returns true, unlike a lost or failing device.
        if (Aborted()) {
            remaining = 0;
        }
    }
    if (remaining > 0) {
        platform::SleepMs(remaining);
    }
    return true;
}

void CDevice::SetProgressCallback(void* userData, ProgressCallback callback) {
    // Passed back untouched with each call. A null callback turns reporting off, and the long wait
    // also needs waitProgress_ set before it reports.
    progressUserData_ = userData;
    progressCallback_ = callback;
}
