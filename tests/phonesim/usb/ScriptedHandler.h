#pragma once

#include "phonesim/usb/MessageHandler.h"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

// A phone for tests: records what it is sent, answers uploads from a queue and replies with what the
// test sets. `onDownload` runs for each complete download (to re-enumerate, for instance). With `take`
// it takes the blocks of every download as they arrive, and `downloads` holds what it kept of them.
class ScriptedHandler : public phonesim::MessageHandler {
public:
    phonesim::DfuReply OnDownload(std::span<const uint8_t> data, phonesim::DeviceLink& link) override {
        std::lock_guard lock(mutex);
        return Ended(data, link);
    }

    phonesim::DfuReply OnDownloadBlock(std::span<const uint8_t> block, phonesim::DeviceLink&) override {
        std::lock_guard lock(mutex);
        blocks.emplace_back(block.begin(), block.end());
        phonesim::DfuReply r = blockReply;
        if (take) {
            taken.insert(taken.end(), block.begin(), block.end());
            r.taken = true;
        }
        return r;
    }

    void OnDownloadCut(std::size_t bytes) override {
        std::lock_guard lock(mutex);
        taken.resize(bytes);
        cuts.push_back(bytes);
    }

    phonesim::DfuReply OnTakenDownload(phonesim::DeviceLink& link) override {
        std::lock_guard lock(mutex);
        const std::vector<uint8_t> data = std::exchange(taken, {});
        return Ended(data, link);
    }

    void OnUpload(std::vector<uint8_t>& answer, phonesim::DeviceLink&) override {
        std::lock_guard lock(mutex);
        answer.clear();
        if (!uploads.empty()) {
            answer = std::move(uploads.front());
            uploads.pop_front();
        }
    }

    void OnAbort() override {
        std::lock_guard lock(mutex);
        ++aborts;
    }

    void OnPowerLost() override {
        std::lock_guard lock(mutex);
        ++powerLosses;
    }

    std::mutex mutex;
    bool take = false;
    std::vector<uint8_t> taken;    // of the download in hand, when taking
    std::vector<std::size_t> cuts; // what the device kept each time it cut a taken download
    std::vector<std::vector<uint8_t>> downloads;
    std::vector<std::vector<uint8_t>> blocks;
    std::deque<std::vector<uint8_t>> uploads;
    std::deque<phonesim::DfuReply> replies; // taken in turn before `reply`
    phonesim::DfuReply reply;
    phonesim::DfuReply blockReply;
    std::function<void(phonesim::DeviceLink&)> onDownload;
    int aborts = 0;
    int powerLosses = 0;

private:
    phonesim::DfuReply Ended(std::span<const uint8_t> data, phonesim::DeviceLink& link) {
        downloads.emplace_back(data.begin(), data.end());
        if (onDownload) {
            onDownload(link);
        }
        if (!replies.empty()) {
            phonesim::DfuReply r = replies.front();
            replies.pop_front();
            return r;
        }
        return reply;
    }
};

} // namespace testsupport
