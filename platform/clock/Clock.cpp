/*
 * Forwards time reads and sleeps to whichever clock an atomic pointer holds, and gives the test
 * clock its sleep, which runs a hook and then adds to counters instead of waiting.
 */
#include "platform/clock/Clock.h"

#include <ctime>
#include <thread>

namespace platform {
namespace {

class RealClock : public Clock {
public:
    uint32_t TickMs() override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t ms =
            static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
        // Keeps the low 32 bits: 4294968 s is 4294968000 ms, which comes out as 704.
        return static_cast<uint32_t>(ms);
    }
    void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

RealClock g_realClock;
std::atomic<Clock*> g_clock{&g_realClock};

} // namespace

uint32_t TickMs() {
    return g_clock.load()->TickMs();
}

void SleepMs(uint32_t ms) {
    g_clock.load()->SleepMs(ms);
}

void SetClock(Clock* clock) {
    // Null is never stored, so the forwarding calls dereference without a check.
    g_clock.store(clock != nullptr ? clock : &g_realClock);
}

Clock& CurrentClock() {
    return *g_clock.load();
}

void TestClock::SleepMs(uint32_t ms) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard lock(hookMutex_);
        // Copied so that it runs with the mutex released: a hook may itself call OnSleep without
        // deadlocking.
        hook = onSleep_;
    }
    if (hook) {
        hook(ms);
    }
    now_.fetch_add(ms);
    slept_.fetch_add(ms);
    // Let other threads run: a loop polling on this clock must not starve the thread it waits for.
    std::this_thread::yield();
}

void TestClock::OnSleep(std::function<void(uint32_t ms)> hook) {
    std::lock_guard lock(hookMutex_);
    onSleep_ = std::move(hook);
}

} // namespace platform
