#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
    // Lets the loop finish the message in hand, drops the rest and joins. Derived classes call this
    // in their destructor, before their own members go.
    void Stop();

    bool IsRunning() const;
    bool IsCurrentThread() const;
    std::size_t Pending() const;

protected:
    // Called on the worker thread for each message; the default calls the handler given at construction.
    virtual void OnMessage(const ThreadMessage& message);

private:
    void Loop();

    Handler handler_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ThreadMessage> queue_;
    bool started_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace platform
