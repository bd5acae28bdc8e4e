#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// Carries a worker's synchronous report (SendMessage) to the GUI thread.
//  - The sender blocks until the GUI handler returns, or until the handler calls Reply() (ReplyMessage),
//    which releases the sender at once while the handler goes on.
//  - The text is copied into the job, so the sender's buffer may change after the call.
//  - A send made on the GUI thread itself runs the handler inline.
//  - GUI jobs run one at a time in arrival order, as events of the GUI's own loop: the dispatcher
//    given at construction puts a call on that loop (a Qt queued call, or an EventQueue in tests).
//  - Post() queues a call among the reports without waiting (PostMessage): what the window learns from
//    elsewhere (a device's arrival or removal) keeps its place before the reports sent after it, which a
//    call put on the GUI's loop directly does not (the GUI handles the reports that keep coming in one
//    turn of its loop).
//  - The GUI thread never waits on a worker. After Close(), workers' sends return 0 at once and
//    queued ones are released with 0.
//  - The channel may be closed or destroyed while workers are inside Send(): Close() (and so the
//    destructor) waits only for a thread that is handing a call to the dispatcher, which must queue
//    the call and return (never run it, never wait for the GUI thread). Once Close() returned, no
//    sender touches the channel or the dispatcher again: a sender waiting for its reply is released
//    with 0 and touches only its own job, and a call already queued finds the channel gone and does
//    nothing. A handler may destroy the channel it runs for.
class WindowChannel {
public:
    using Handler = std::function<intptr_t(uint32_t message, uintptr_t wParam, const std::string& text)>;
    using Dispatcher = std::function<void(std::function<void()>)>;

    // The constructing thread is taken as the GUI thread.
    WindowChannel(Handler handler, Dispatcher dispatcher);
    ~WindowChannel();
    WindowChannel(const WindowChannel&) = delete;
    WindowChannel& operator=(const WindowChannel&) = delete;

    intptr_t Send(uint32_t message, uintptr_t wParam, std::string_view text = {});

    // Queues `call` to run on the GUI thread in its place among the jobs; never inline, also on the GUI
    // thread. Dropped once the channel is closed.
    void Post(std::function<void()> call);

    // From inside a handler: releases the sender now with `result`. Outside a handler it does nothing.
    static void Reply(intptr_t result = 0);

    void Close();
    std::thread::id GuiThread() const;

private:
    struct Job;
    // What senders, queued calls and running handlers share; queued calls hold it weakly.
    struct State;
    // Queues `job` for the GUI thread, with a call of the GUI's loop when no turn looks for jobs; false
    // once the channel is closed. `next`: no other job is before it.
    bool Queue(const std::shared_ptr<Job>& job, bool& next);
    // Queues a call of the GUI's loop that runs the jobs; the caller counted itself in `dispatching`.
    static void Dispatch(const std::shared_ptr<State>& state);
    static void Pump(const std::shared_ptr<State>& state);
    static void RunJob(State& state, const std::shared_ptr<Job>& job);

    std::shared_ptr<State> state_;
};

} // namespace platform
