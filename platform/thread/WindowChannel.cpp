#include "platform/thread/WindowChannel.h"

#include <atomic>
#include <chrono>

namespace platform {

namespace {
// How long a sender looks for its answer, and the GUI for the next job, before they sleep.
constexpr std::chrono::microseconds kLookFor{50};
// A job that came within kSteadyGap of the one before it is part of a steady run of reports (a
// download's progress, one step per few blocks): after it the GUI looks as long as such a gap for the
// next one, so that the run does not pay a wake-up of the GUI per report.
constexpr std::chrono::microseconds kSteadyGap{200};
// The longest the GUI runs jobs in one turn when it looks for them.
constexpr std::chrono::microseconds kPumpFor{2000};

bool SeveralProcessors() {
    static const bool several = std::thread::hardware_concurrency() > 1;
    return several;
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Looks up to `lookFor` for `seen` to turn true.
template <class Seen>
bool LookFor(const Seen& seen, std::chrono::microseconds lookFor = kLookFor) {
    const auto until = std::chrono::steady_clock::now() + lookFor;
    for (int i = 1;; ++i) {
        if (seen()) {
            return true;
        }
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            return false;
        }
        Pause();
    }
}
} // namespace

struct WindowChannel::Job {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    std::string text;
    std::function<void()> call; // a posted call, in place of the handler

    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> released{false};
    bool sleeping = false; // the sender stopped looking and waits on cv
    intptr_t result = 0;

    void Release(intptr_t value) {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            if (released.load(std::memory_order_relaxed)) {
                return;
            }
            result = value;
            released.store(true, std::memory_order_release);
            wake = sleeping;
        }
        if (wake) {
            cv.notify_all();
        }
    }

    // Most handlers answer within microseconds: the sender looks for the answer a while before it
    // sleeps, which spares the two thread switches of a sleep and its wake-up. Only one sender in the
    // process looks at a time, and only when its job is the next: senders that looked all together
    // would keep the GUI from the processor it needs to answer them.
    intptr_t Await(bool next) {
        static std::atomic<bool> someoneLooks{false};
        if (next && SeveralProcessors() && !someoneLooks.exchange(true, std::memory_order_acquire)) {
            const bool answered = LookFor([&] { return released.load(std::memory_order_acquire); });
            someoneLooks.store(false, std::memory_order_release);
            if (answered) {
                return result; // written before the release
            }
        }
        std::unique_lock lock(mutex);
        sleeping = true;
        cv.wait(lock, [&] { return released.load(std::memory_order_relaxed); });
        return result;
    }
};

namespace {
// The job whose handler runs on this thread, for Reply().
thread_local std::shared_ptr<void> t_current;
thread_local void (*t_reply)(void*, intptr_t) = nullptr;
} // namespace

struct WindowChannel::State {
    Handler handler;
    Dispatcher dispatcher;
    std::thread::id gui;

    std::mutex mutex;
    std::condition_variable idle; // `dispatching` fell to 0
    std::deque<std::shared_ptr<Job>> jobs;
    std::atomic<uint64_t> queued{0}; // jobs ever queued, for the GUI looking for the next one
    int dispatching = 0;             // senders inside the dispatcher
    bool running = false;            // a job is being handled (guards against nested loops in a handler)
    bool looking = false;            // a GUI turn looks for the next job: senders queue no call
    // When the GUI took the last job: how steadily jobs come.
    std::chrono::steady_clock::time_point lastTaken;
    bool closed = false;
};

WindowChannel::WindowChannel(Handler handler, Dispatcher dispatcher) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->dispatcher = std::move(dispatcher);
    state_->gui = std::this_thread::get_id();
}

WindowChannel::~WindowChannel() {
    Close();
}

std::thread::id WindowChannel::GuiThread() const {
    return state_->gui;
}

void WindowChannel::Close() {
    State& s = *state_;
    std::deque<std::shared_ptr<Job>> pending;
    {
        std::unique_lock lock(s.mutex);
        s.closed = true;
        pending.swap(s.jobs);
        // A sender handing its job to the dispatcher still uses the dispatcher: it only queues a call.
        s.idle.wait(lock, [&] { return s.dispatching == 0; });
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

    if (std::this_thread::get_id() == state_->gui) {
        const std::shared_ptr<State> state = state_; // the handler may destroy the channel
        RunJob(*state, job);
        return job->result;
    }
    bool next = false; // no other job before it
    if (!Queue(job, next)) {
        return 0;
    }
    // From here on the channel may be gone: only the job is used.
    return job->Await(next);
}

void WindowChannel::Post(std::function<void()> call) {
    auto job = std::make_shared<Job>();
    job->call = std::move(call);
    bool next = false;
    Queue(job, next);
}

bool WindowChannel::Queue(const std::shared_ptr<Job>& job, bool& next) {
    State& s = *state_;
    bool dispatch = false; // no GUI turn looks for jobs: this one needs a call of its own
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) {
            return false;
        }
        s.jobs.push_back(job);
        s.queued.fetch_add(1, std::memory_order_release);
        next = s.jobs.size() == 1 && !s.running;
        dispatch = !s.looking;
        if (dispatch) {
            ++s.dispatching;
        }
    }
    if (dispatch) {
        Dispatch(state_);
    }
    return true;
}

void WindowChannel::Dispatch(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    state->dispatcher([weak] {
        if (const std::shared_ptr<State> alive = weak.lock()) {
            Pump(alive);
        }
    });
    State& s = *state;
    std::lock_guard lock(s.mutex);
    if (--s.dispatching == 0) {
        s.idle.notify_all();
    }
}

void WindowChannel::Pump(const std::shared_ptr<State>& state) {
    // A worker that reported once reports again within microseconds (a progress step, the next log
    // line): after a job the GUI looks a while for the next one before it goes back to its loop, which
    // spares the worker the GUI's wake-up, the dearest part of a report; longer while jobs come
    // steadily (kSteadyGap). While it looks, senders leave their jobs to it instead of queueing
    // calls. The loop gets its turn at least every kPumpFor: jobs left then get a call of their own.
    State& s = *state;
    const auto start = std::chrono::steady_clock::now();
    bool looking = false; // this turn set s.looking
    std::chrono::microseconds lookFor = kLookFor;
    for (;;) {
        std::shared_ptr<Job> job;
        uint64_t seen = 0;
        bool again = false; // jobs left at the end of the turn
        const auto now = std::chrono::steady_clock::now();
        const bool over = looking && now - start >= kPumpFor;
        {
            std::lock_guard lock(s.mutex);
            // A handler that runs a nested event loop must not see the next job inside it.
            if (s.running || s.closed) {
                if (looking) {
                    s.looking = false;
                }
                return;
            }
            if (!s.jobs.empty() && !over) {
                job = s.jobs.front();
                s.jobs.pop_front();
                s.running = true;
                lookFor = now - s.lastTaken <= kSteadyGap ? kSteadyGap : kLookFor;
                s.lastTaken = now;
                if (!looking && SeveralProcessors()) {
                    looking = true;
                    s.looking = true;
                }
            } else if (!looking) {
                return;
            } else if (over) {
                s.looking = false;
                if (s.jobs.empty()) {
                    return;
                }
                again = true;
                ++s.dispatching;
            } else {
                seen = s.queued.load(std::memory_order_relaxed);
            }
        }
        if (again) {
            Dispatch(state);
            return;
        }
        if (job) {
            RunJob(s, job);
            std::lock_guard lock(s.mutex);
            s.running = false;
            continue;
        }
        if (!LookFor([&] { return s.queued.load(std::memory_order_acquire) != seen; }, lookFor)) {
            std::lock_guard lock(s.mutex);
            if (s.jobs.empty()) {
                s.looking = false;
                return;
            }
        }
    }
}

void WindowChannel::RunJob(State& state, const std::shared_ptr<Job>& job) {
    std::shared_ptr<void> previous = t_current;
    auto previousReply = t_reply;
    t_current = job;
    t_reply = [](void* p, intptr_t value) { static_cast<Job*>(p)->Release(value); };
    intptr_t result = 0;
    try {
        if (job->call) {
            job->call();
        } else if (state.handler) {
            result = state.handler(job->message, job->wParam, job->text);
        }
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
