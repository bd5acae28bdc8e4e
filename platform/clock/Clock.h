#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// One clock per process: the program, the libraries it loads by name and the tests all see the same
// (replaceable) clock, so this facility is a shared library.
#define KORVANE_CLOCK_API __attribute__((visibility("default")))

namespace platform {

// Everything in the system that waits or measures time goes through this clock, so that tests can
// replace it with one that advances without sleeping.
class KORVANE_CLOCK_API Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds of a monotonic clock, truncated to 32 bits (wraps after about 49.7 days).
    virtual uint32_t TickMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

KORVANE_CLOCK_API uint32_t TickMs();
KORVANE_CLOCK_API void SleepMs(uint32_t ms);

// Replaces the process-wide clock; nullptr restores the real one. The clock must outlive its use.
KORVANE_CLOCK_API void SetClock(Clock* clock);
KORVANE_CLOCK_API Clock& CurrentClock();

// A clock that only moves when slept on or advanced: SleepMs(n) returns at once, n ms later.
class KORVANE_CLOCK_API TestClock : public Clock {
public:
    explicit TestClock(uint32_t start = 0) : now_(start) {}
    uint32_t TickMs() override { return now_.load(); }
    void SleepMs(uint32_t ms) override;
    void Advance(uint32_t ms) { now_.fetch_add(ms); }
    void Set(uint32_t now) { now_.store(now); }
    // Total of all sleeps so far, for tests that check how long a caller chose to wait.
    uint64_t SleptMs() const { return slept_.load(); }
    // Lets a test act while the code under test waits: `hook` runs with the time asked for, on the
    // sleeping thread, before the clock moves on; nullptr removes it.
    void OnSleep(std::function<void(uint32_t ms)> hook);

private:
    std::atomic<uint32_t> now_;
    std::atomic<uint64_t> slept_{0};
    std::mutex hookMutex_;
    std::function<void(uint32_t)> onSleep_;
};

// Installs a TestClock for the lifetime of the object.
class ScopedTestClock {
public:
    explicit ScopedTestClock(uint32_t start = 0) : clock_(start) { SetClock(&clock_); }
    ~ScopedTestClock() { SetClock(nullptr); }
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;
    TestClock& operator*() { return clock_; }
    TestClock* operator->() { return &clock_; }

private:
    TestClock clock_;
};

} // namespace platform
