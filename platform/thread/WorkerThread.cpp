#include "platform/thread/WorkerThread.h"

namespace platform {

// What the thread uses besides OnMessage: it outlives the object when the object is destroyed on the
// thread itself.
struct WorkerThread::State {
    Handler handler;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<ThreadMessage> queue;
    bool started = false;
    bool stopping = false;
    bool busy = false; // a message is in hand
    std::thread::id id;
};

WorkerThread::WorkerThread(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

WorkerThread::~WorkerThread() {
    Stop();
}

void WorkerThread::Start() {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->stopping) {
        return;
    }
    state_->started = true;
    thread_ = std::thread(&WorkerThread::Loop, this, state_);
    state_->id = thread_.get_id();
}

bool WorkerThread::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            return false;
        }
        state_->queue.push_back({message, wParam, lParam});
    }
    state_->cv.notify_one();
    return true;
}

void WorkerThread::Stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
    }
    state_->cv.notify_all();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Stopped from inside a message (the object may be going): the loop sees `stopping` when the
        // message returns and ends without touching the object.
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool WorkerThread::IsRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->started && !state_->stopping;
}

bool WorkerThread::IsCurrentThread() const {
    std::lock_guard lock(state_->mutex);
    return state_->started && state_->id == std::this_thread::get_id();
}

bool WorkerThread::IsIdle() const {
    std::lock_guard lock(state_->mutex);
    return !state_->busy && state_->queue.empty();
}

std::size_t WorkerThread::Pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

void WorkerThread::OnMessage(const ThreadMessage& message) {
    // The handler is the state's, so that it lives on while it destroys this object.
    const std::shared_ptr<State> state = state_;
    if (state->handler) {
        state->handler(message);
    }
}

void WorkerThread::Loop(WorkerThread* self, std::shared_ptr<State> state) {
    for (;;) {
        ThreadMessage m;
        {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping) {
                return; // `self` may be gone: nothing of it is touched any more
            }
            m = state->queue.front();
            state->queue.pop_front();
            state->busy = true;
        }
        try {
            self->OnMessage(m);
        } catch (...) {
            // A failed message must not end the worker: the next START has to find it alive.
        }
        std::lock_guard lock(state->mutex);
        state->busy = false;
    }
}

} // namespace platform
