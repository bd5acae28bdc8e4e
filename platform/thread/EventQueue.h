#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// A plain event loop for the thread that owns it (the GUI thread of tests and of programs without Qt):
// other threads queue jobs, the owner runs them in order.
class EventQueue {
public:
    using Job = std::function<void()>;

    EventQueue();
    void Post(Job job);
    // Runs the jobs queued so far (and those they queue); returns how many ran.
    std::size_t ProcessPending();
    // Runs jobs until `done` is true or `timeoutMs` of real time passed; true when done.
    bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs);
    std::thread::id Owner() const { return owner_; }

private:
    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
};

} // namespace platform
