#pragma once

#include "phonesim/usb/DfuDescriptors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// What stands behind a simulated download device: the phone. The device (DfuDevice) speaks DFU 1.1
// on the bus and hands the handler whole messages (or, when it takes them, their blocks as they come);
// the handler decides what they mean.
namespace phonesim {

// The handler's verdict on a download, reported through GETSTATUS.
struct DfuReply {
    // bStatus: a DFU status code in the low four bits, a detail in the high four (0x23, 0x52...).
    // Anything but 0 puts the device into dfuERROR once the busy time is over.
    uint8_t status = 0;
    // Busy time in ms announced as bwPollTimeout (24 bits) and counted down by later GETSTATUS answers,
    // in dfuMANIFEST for a whole download and in dfuDNBUSY for a block.
    uint32_t pollTimeoutMs = 0;
    // How long the device really is busy, when not the announced time: a device that finishes before
    // the time it announced reports poll timeout 0 and its final state at the next GETSTATUS.
    std::optional<uint32_t> busyMs = std::nullopt;
    // A bus request made during OnDownload waits until the GETSTATUS that reports this reply: the host
    // sees the result of a download after which the phone starts other code.
    bool busRequestAfterStatus = false;
    // OnDownloadBlock only: the handler took the block in (it stored it where it goes), so the device
    // does not hold it for OnDownload. The first block of a download decides for all of its blocks.
    bool taken = false;
};

// What the handler may do to the device on the bus. Both requests take effect right after the request
// being served (the last DNLOAD of a download, an UPLOAD; or the GETSTATUS that reports a download's
// reply, when the reply says so): that request still succeeds, then the device is gone and every later
// request fails.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;

    // Leave the bus and arrive again on the same port after `delayMs` (the device's configured delay
    // when not given), from then on with `descriptors` when given. With the same ids the device keeps
    // its interface name. Its DFU state starts afresh on arrival; the handler keeps its own state.
    virtual void Reenumerate(std::optional<uint32_t> delayMs = std::nullopt,
                             std::optional<DfuDescriptors> descriptors = std::nullopt) = 0;

    // Leave the bus for good (a phone that died or a pulled cable).
    virtual void Unplug() = 0;

    // What the device shows now.
    virtual const DfuDescriptors& Descriptors() const = 0;
};

// Where a device sits on a bus, for a phone that leaves the bus of its own (its application starts)
// and comes back later as a download device. Safe to outlive the bus: it then plugs nothing.
class BusSocket {
public:
    virtual ~BusSocket() = default;
    // Plugs the device in again at its location after `delayMs` (platform clock); false when the bus is
    // gone, the device is on it already or the location is taken.
    virtual bool PlugIn(uint32_t delayMs) = 0;
};

// Called with the device's lock held, one call at a time per device, on the thread of the host's
// request. A handler must not call the device or its bus; it acts on the bus through DeviceLink only.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;

    // One complete download: the data of every DNLOAD block of one transfer, in order, up to the
    // zero-length DNLOAD that ends it (a block whose own reply was an error is left out: the host sends
    // it again after recovering). Called at that zero-length DNLOAD, unless the handler took the blocks;
    // the reply is reported by the GETSTATUS cycle of the manifestation.
    virtual DfuReply OnDownload(std::span<const uint8_t> data, DeviceLink& link) = 0;

    // One block as it arrives, for a per-block busy time or error (the payload of a long write);
    // the reply is reported by the block's GETSTATUS cycle (dfuDNBUSY, then dfuDNLOAD-IDLE or dfuERROR).
    // A handler that takes the first block of a download in (DfuReply::taken) takes every later one:
    // the long payload then goes where it is stored as it arrives, without being held twice.
    virtual DfuReply OnDownloadBlock(std::span<const uint8_t> block, DeviceLink& link) {
        (void)block;
        (void)link;
        return {};
    }

    // Of the blocks taken of the download in hand only the first `bytes` stay: the rest was dropped
    // before its status was reported (the host sends it again), or the whole download was dropped
    // (0: a new download begins, ABORT, a bus reset, the device arrived again).
    virtual void OnDownloadCut(std::size_t bytes) { (void)bytes; }

    // The zero-length DNLOAD that ends a download whose blocks the handler took: its reply, as
    // OnDownload gives for one held whole.
    virtual DfuReply OnTakenDownload(DeviceLink& link) {
        (void)link;
        return {};
    }

    // The answer for the next UPLOAD, into `answer` (whose storage may be the device's last answer, to
    // be used again). In control mode the device sends at most the request's wLength bytes of it (the
    // rest is dropped); in bulk mode it announces the whole answer and sends it on the bulk IN endpoint.
    // An empty answer is a zero-length one.
    virtual void OnUpload(std::vector<uint8_t>& answer, DeviceLink& link) = 0;

    // The answer for the next UPLOAD when the handler copies it straight into the host's buffer as the
    // host reads it (a long read-back, with no buffer between): its length, taken as OnUpload takes an
    // answer; CopyUpload then gives its bytes from `at`. None: the device asks OnUpload for the answer.
    virtual std::optional<std::size_t> OnUploadLength(DeviceLink& link) {
        (void)link;
        return std::nullopt;
    }
    virtual void CopyUpload(std::size_t at, std::span<uint8_t> into) {
        (void)at;
        (void)into;
    }

    // The host aborted (DFU ABORT) or reset the device: a half-received download is dropped.
    virtual void OnAbort() {}

    // The device lost its power: its cable was pulled (a phone on USB power alone). What runs on the
    // phone and what its RAM holds are gone; it starts afresh when it is plugged in again.
    virtual void OnPowerLost() {}

    // Before the device is first plugged in (not under the device's lock): where it sits. False keeps
    // it off the bus for now (a phone that starts in its application); it plugs itself in through the
    // socket when it wants to.
    virtual bool OnSocket(std::shared_ptr<BusSocket> socket) {
        (void)socket;
        return true;
    }
};

} // namespace phonesim
