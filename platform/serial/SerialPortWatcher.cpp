/*
 * Turns successive snapshots of a port list into arrival and removal events. Each look compares
 * the new snapshot with the last one by COM number and device path, queues the differences in an
 * event hub, and delivers them once the state's mutex is free. Looks come from the watcher's own
 * thread, from Poll(), or from PollWatchers(), which reaches the live watchers through a
 * process-wide list of weak pointers.
 */
#include "platform/serial/SerialPortWatcher.h"

#include "platform/clock/Clock.h"
#include "platform/serial/MapWatchers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace platform::serial {

struct SerialPortWatcher::State {
    explicit State(Source s) : source(std::move(s)) {}

    void Poll() {
        {
            std::lock_guard lock(mutex);
            std::vector<SerialPortEntry> now = source();
            // Both maps point into `last` and `now`, so neither vector may change until the loop
            // below is done. If a COM number occurs twice, emplace keeps the first entry.
            std::map<int, const SerialPortEntry*> before;
            std::map<int, const SerialPortEntry*> after;
            for (const SerialPortEntry& e : last) {
                before.emplace(e.com, &e);
            }
            for (const SerialPortEntry& e : now) {
                after.emplace(e.com, &e);
            }
            std::set<int> coms;
            for (const auto& [com, e] : before) {
                coms.insert(com);
            }
            for (const auto& [com, e] : after) {
                coms.insert(com);
            }
            // In COM order; a number that names another device goes before it comes again.
            for (const int com : coms) {
                const auto was = before.find(com);
                const auto is = after.find(com);
                const bool same =
                    was != before.end() && is != after.end() && was->second->path == is->second->path;
                if (same) {
                    continue;
                }
                // If COM3 changes from path A to path B, both branches run: Removal with A, then
                // Arrival with B.
                if (was != before.end()) {
                    hub->Enqueue({SerialPortEvent::Kind::Removal, *was->second});
                }
                if (is != after.end()) {
                    hub->Enqueue({SerialPortEvent::Kind::Arrival, *is->second});
                }
            }
            last = std::move(now);
        }
        // Delivered without the mutex, because a listener may call Ports() or Poll(), which lock
        // it.
        hub->Deliver();
    }

    const Source source;
    const std::shared_ptr<EventHub<SerialPortEvent>> hub = std::make_shared<EventHub<SerialPortEvent>>();
    mutable std::mutex mutex; // orders the looks; held while their events are queued
    std::vector<SerialPortEntry> last;
};

namespace {

// How often the watcher's thread looks at the clock: the test clock moves without real time passing,
// so the thread cannot sleep for the whole interval.
constexpr std::chrono::milliseconds kClockPoll{50};

struct Watchers {
    std::mutex mutex;
    std::vector<std::weak_ptr<SerialPortWatcher::State>> live;
};

Watchers& TheWatchers() {
    static Watchers watchers;
    return watchers;
}

} // namespace

void PollWatchers() {
    std::vector<std::shared_ptr<SerialPortWatcher::State>> states;
    {
        Watchers& w = TheWatchers();
        std::lock_guard lock(w.mutex);
        for (const auto& weak : w.live) {
            // The shared pointer keeps the state alive through its poll even if its watcher is
            // destroyed meanwhile.
            if (auto state = weak.lock()) {
                states.push_back(std::move(state));
            }
        }
    }
    // Polled after the list's lock is released: the constructor locks a state first and the list
    // second, so the opposite order here could deadlock.
    for (const auto& state : states) {
        state->Poll();
    }
}

SerialPortWatcher::SerialPortWatcher(Source source, bool ownThread)
    : state_(std::make_shared<State>(std::move(source))) {
    {
        // Registered before the first look, so that no change of the map falls between the two.
        std::lock_guard first(state_->mutex);
        Watchers& w = TheWatchers();
        {
            std::lock_guard lock(w.mutex);
            w.live.push_back(state_);
        }
        // A concurrent PollWatchers() waits on the state's mutex until this is filled; against an
        // empty `last` it would report every port as an arrival.
        state_->last = state_->source();
    }
    if (ownThread) {
        thread_ = std::thread([this, since = TickMs()] { Run(since); });
    }
}

SerialPortWatcher::~SerialPortWatcher() {
    if (thread_.joinable()) {
        {
            // Set under the mutex so that the change cannot fall between Run's check of the flag
            // and its wait, which would lose the wake-up.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchers& w = TheWatchers();
    std::lock_guard lock(w.mutex);
    w.live.erase(std::remove_if(w.live.begin(), w.live.end(),
                                [this](const auto& weak) {
                                    const auto state = weak.lock();
                                    return !state || state == state_;
                                }),
                 w.live.end());
}

Subscription SerialPortWatcher::Subscribe(Listener listener) {
    return EventHub<SerialPortEvent>::Subscribe(state_->hub, std::move(listener));
}

void SerialPortWatcher::Poll() {
    state_->Poll();
}

std::vector<SerialPortEntry> SerialPortWatcher::Ports() const {
    std::lock_guard lock(state_->mutex);
    return state_->last;
}

void SerialPortWatcher::Run(uint32_t looked) {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, kClockPoll);
        if (stop_) {
            break;
        }
        // With `looked` at 1000, a tick of 1150 keeps waiting and 1200 polls.
        if (TickMs() - looked < kPollIntervalMs) {
            continue;
        }
        looked = TickMs();
        // Released during the poll so that the destructor can set `stop_` without waiting for the
        // listeners.
        lock.unlock();
        state_->Poll();
        lock.lock();
    }
}

} // namespace platform::serial
