#include "platform/thread/EventQueue.h"

#include <chrono>

namespace platform {

EventQueue::EventQueue() : owner_(std::this_thread::get_id()) {}

void EventQueue::Post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

std::size_t EventQueue::ProcessPending() {
    std::size_t ran = 0;
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) {
                return ran;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        ++ran;
    }
}

bool EventQueue::RunUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ProcessPending();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Wake for new jobs at once, and look at `done` now and then: it may turn true on another
        // thread without a job being queued.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !jobs_.empty(); });
    }
}

} // namespace platform
