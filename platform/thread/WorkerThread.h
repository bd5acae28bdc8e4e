#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// A thread message: the message number and its two parameters.
struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// A worker thread fed by a FIFO of thread messages, handled one at a time in the order posted.
// Posting never blocks and never drops; messages posted before Start() are kept. An exception thrown
// by the handler is swallowed and the loop goes on with the next message.
//
// The object may be destroyed on its own thread, from inside a message: the loop then ends after that
// message without touching the object again (its queue and handler live in shared state the thread
// keeps), and the thread is detached instead of joined.
class WorkerThread {
public:
    using Handler = std::function<void(const ThreadMessage&)>;

    explicit WorkerThread(Handler handler = {});
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the loop; a second call does nothing.
    void Start();
    // Queues a message; false only after Stop().
    bool Post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
    // Lets the loop finish the message in hand, drops the rest and joins (on the worker's own thread it
    // only ends the loop). Derived classes call this in their destructor, before their own members go.
    void Stop();

    bool IsRunning() const;
    bool IsCurrentThread() const;
    std::size_t Pending() const;
    // No message in hand and none queued: what the worker did last happened before this answer, so its
    // owner may change what the worker reads.
    bool IsIdle() const;

protected:
    // Called on the worker thread for each message; the default calls the handler given at construction.
    virtual void OnMessage(const ThreadMessage& message);

private:
    struct State;
    static void Loop(WorkerThread* self, std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace platform
