#include "platform/thread/WindowChannel.h"

namespace platform {

struct WindowChannel::Job {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    std::string text;

    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    intptr_t result = 0;

    void Release(intptr_t value) {
        {
            std::lock_guard lock(mutex);
            if (released) {
                return;
            }
            released = true;
            result = value;
        }
        cv.notify_all();
    }
};

namespace {
// The job whose handler runs on this thread, for Reply().
thread_local std::shared_ptr<void> t_current;
thread_local void (*t_reply)(void*, intptr_t) = nullptr;
} // namespace

WindowChannel::WindowChannel(Handler handler, Dispatcher dispatcher)
    : handler_(std::move(handler)), dispatcher_(std::move(dispatcher)), gui_(std::this_thread::get_id()),
      alive_(std::make_shared<bool>(true)) {}

WindowChannel::~WindowChannel() {
    Close();
}

void WindowChannel::Close() {
    std::deque<std::shared_ptr<Job>> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending.swap(jobs_);
    }
    for (auto& job : pending) {
        job->Release(0);
    }
}

intptr_t WindowChannel::Send(uint32_t message, uintptr_t wParam, std::string_view text) {
    auto job = std::make_shared<Job>();
    job->message = message;
    job->wParam = wParam;
    job->text.assign(text);

    if (std::this_thread::get_id() == gui_) {
        RunJob(job);
        return job->result;
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return 0;
        }
        jobs_.push_back(job);
    }
    std::weak_ptr<bool> alive = alive_;
    dispatcher_([this, alive] {
        if (alive.lock()) {
            Pump();
        }
    });
    std::unique_lock lock(job->mutex);
    job->cv.wait(lock, [&] { return job->released; });
    return job->result;
}

void WindowChannel::Pump() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard lock(mutex_);
            // A handler that runs a nested event loop must not see the next job inside it.
            if (running_ || jobs_.empty()) {
                return;
            }
            job = jobs_.front();
            jobs_.pop_front();
            running_ = true;
        }
        RunJob(job);
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
    }
}

void WindowChannel::RunJob(const std::shared_ptr<Job>& job) {
    std::shared_ptr<void> previous = t_current;
    auto previousReply = t_reply;
    t_current = job;
    t_reply = [](void* p, intptr_t value) { static_cast<Job*>(p)->Release(value); };
    intptr_t result = 0;
    try {
        result = handler_ ? handler_(job->message, job->wParam, job->text) : 0;
    } catch (...) {
        result = 0;
    }
    job->Release(result);
    t_current = previous;
    t_reply = previousReply;
}

void WindowChannel::Reply(intptr_t result) {
    if (t_current && t_reply != nullptr) {
        t_reply(t_current.get(), result);
    }
}

} // namespace platform
