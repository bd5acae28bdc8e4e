#include "platform/thread/WorkerThread.h"

namespace platform {

WorkerThread::WorkerThread(Handler handler) : handler_(std::move(handler)) {}

WorkerThread::~WorkerThread() {
    Stop();
}

void WorkerThread::Start() {
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) {
        return;
    }
    started_ = true;
    thread_ = std::thread([this] { Loop(); });
}

bool WorkerThread::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        queue_.push_back({message, wParam, lParam});
    }
    cv_.notify_one();
    return true;
}

void WorkerThread::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool WorkerThread::IsRunning() const {
    std::lock_guard lock(mutex_);
    return started_ && !stopping_;
}

bool WorkerThread::IsCurrentThread() const {
    return thread_.get_id() == std::this_thread::get_id();
}

std::size_t WorkerThread::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void WorkerThread::OnMessage(const ThreadMessage& message) {
    if (handler_) {
        handler_(message);
    }
}

void WorkerThread::Loop() {
    for (;;) {
        ThreadMessage m;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            m = queue_.front();
            queue_.pop_front();
        }
        try {
            OnMessage(m);
        } catch (...) {
            // A failed message must not end the worker: the next START has to find it alive.
        }
    }
}

} // namespace platform
