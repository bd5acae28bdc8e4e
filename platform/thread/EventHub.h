#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Publishing of device broadcasts (USB arrivals and removals, serial ports coming and going): the
// listeners of one source see its events one at a time and in the order they happened, on the thread
// that caused them. Header only: the USB bus and the serial-port watcher live in different shared
// libraries and share no state through it.
namespace platform {

class ListenerSet {
public:
    virtual ~ListenerSet() = default;
    virtual void Remove(uint64_t id) = 0;
};

// Keeps a listener registered; destroying it (or Reset) unregisters. Safe to outlive the source.
class Subscription {
public:
    Subscription() = default;
    Subscription(std::weak_ptr<ListenerSet> hub, uint64_t id) : hub_(std::move(hub)), id_(id) {}
    ~Subscription() { Reset(); }
    Subscription(Subscription&& other) noexcept
        : hub_(std::move(other.hub_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            Reset();
            hub_ = std::move(other.hub_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Unregisters. When this returns the listener is not running (unless called from inside it) and
    // is never called again.
    void Reset() {
        if (id_ == 0) {
            return;
        }
        if (auto hub = hub_.lock()) {
            hub->Remove(id_);
        }
        hub_.reset();
        id_ = 0;
    }
    bool Active() const { return id_ != 0; }

private:
    std::weak_ptr<ListenerSet> hub_;
    uint64_t id_ = 0;
};

// Delivers the events of one source one at a time, in the order they were queued. Whichever thread
// queues an event delivers what is pending; a listener that causes an event while being called only
// queues it, and the delivery in progress picks it up. A listener that throws keeps neither the other
// listeners nor the later events from being delivered: Deliver throws the first such exception once
// nothing is pending any more.
template <class Event>
class EventHub final : public ListenerSet {
public:
    using Listener = std::function<void(const Event&)>;

    static Subscription Subscribe(const std::shared_ptr<EventHub>& hub, Listener listener) {
        return Subscription(hub, hub->Add(std::move(listener)));
    }

    uint64_t Add(Listener listener) {
        std::lock_guard lock(mutex_);
        const uint64_t id = ++lastId_;
        listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
        return id;
    }

    void Remove(uint64_t id) override {
        {
            std::lock_guard lock(mutex_);
            listeners_.erase(id);
        }
        if (delivering_.load() != std::this_thread::get_id()) {
            std::lock_guard wait(deliverMutex_); // let a delivery in progress end
        }
    }

    void Enqueue(Event event) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
    }

    void Deliver() {
        if (delivering_.load() == std::this_thread::get_id()) {
            return;
        }
        std::exception_ptr failure;
        {
            std::lock_guard deliver(deliverMutex_);
            DeliverQueued(failure);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    // Marks this thread as the one delivering, also when the delivery ends with an exception.
    struct Delivering {
        std::atomic<std::thread::id>& thread;
        explicit Delivering(std::atomic<std::thread::id>& t) : thread(t) {
            thread.store(std::this_thread::get_id());
        }
        ~Delivering() { thread.store(std::thread::id()); }
        Delivering(const Delivering&) = delete;
        Delivering& operator=(const Delivering&) = delete;
    };

    void DeliverQueued(std::exception_ptr& failure) {
        const Delivering marked(delivering_);
        for (;;) {
            Event event;
            std::vector<uint64_t> ids;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    break;
                }
                event = std::move(queue_.front());
                queue_.pop_front();
                for (const auto& entry : listeners_) {
                    ids.push_back(entry.first);
                }
            }
            for (uint64_t id : ids) {
                std::shared_ptr<Listener> listener;
                {
                    std::lock_guard lock(mutex_);
                    auto it = listeners_.find(id);
                    if (it == listeners_.end()) {
                        continue; // removed by an earlier listener of this event
                    }
                    listener = it->second;
                }
                try {
                    (*listener)(event);
                } catch (...) {
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
            }
        }
    }

    std::mutex mutex_;
    uint64_t lastId_ = 0;
    std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
    std::deque<Event> queue_;
    std::mutex deliverMutex_;
    std::atomic<std::thread::id> delivering_{};
};

} // namespace platform
