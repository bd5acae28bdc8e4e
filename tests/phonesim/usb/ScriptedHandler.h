#pragma once

#include "phonesim/usb/MessageHandler.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace testsupport {

// A phone for tests: records what it is sent, answers uploads from a queue and replies with what the
// test sets. `onDownload` runs for each complete download (to re-enumerate, for instance).
class ScriptedHandler : public phonesim::MessageHandler {
public:
    phonesim::DfuReply OnDownload(std::span<const uint8_t> data, phonesim::DeviceLink& link) override {
        std::lock_guard lock(mutex);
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

    phonesim::DfuReply OnDownloadBlock(std::span<const uint8_t> block, phonesim::DeviceLink&) override {
        std::lock_guard lock(mutex);
        blocks.emplace_back(block.begin(), block.end());
        return blockReply;
    }

    std::vector<uint8_t> OnUpload(phonesim::DeviceLink&) override {
        std::lock_guard lock(mutex);
        if (uploads.empty()) {
            return {};
        }
        std::vector<uint8_t> answer = std::move(uploads.front());
        uploads.pop_front();
        return answer;
    }

    void OnAbort() override {
        std::lock_guard lock(mutex);
        ++aborts;
    }

    std::mutex mutex;
    std::vector<std::vector<uint8_t>> downloads;
    std::vector<std::vector<uint8_t>> blocks;
    std::deque<std::vector<uint8_t>> uploads;
    std::deque<phonesim::DfuReply> replies; // taken in turn before `reply`
    phonesim::DfuReply reply;
    phonesim::DfuReply blockReply;
    std::function<void(phonesim::DeviceLink&)> onDownload;
    int aborts = 0;
};

} // namespace testsupport
