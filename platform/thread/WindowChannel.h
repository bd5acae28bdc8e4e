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
//  - The GUI thread never waits on a worker. After Close(), workers' sends return 0 at once and
//    queued ones are released with 0.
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

    // From inside a handler: releases the sender now with `result`. Outside a handler it does nothing.
    static void Reply(intptr_t result = 0);

    void Close();
    std::thread::id GuiThread() const { return gui_; }

private:
    struct Job;
    void Pump();
    void RunJob(const std::shared_ptr<Job>& job);

    Handler handler_;
    Dispatcher dispatcher_;
    std::thread::id gui_;

    std::mutex mutex_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool running_ = false; // a job is being handled (guards against nested loops in a handler)
    bool closed_ = false;
    std::shared_ptr<bool> alive_;
};

} // namespace platform
