#include "platform/thread/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::ThreadMessage;
using platform::WorkerThread;

TEST(WorkerThread, KeepsOrderAndMessagesPostedBeforeStart) {
    std::mutex m;
    std::vector<uint32_t> seen;
    std::promise<void> done;
    WorkerThread w([&](const ThreadMessage& msg) {
        std::lock_guard lock(m);
        seen.push_back(msg.message);
        if (msg.message == 99) {
            done.set_value();
        }
    });
    ASSERT_TRUE(w.Post(1, 10, -1));
    ASSERT_TRUE(w.Post(2));
    EXPECT_EQ(w.Pending(), 2u);
    w.Start();
    for (uint32_t i = 3; i < 99; ++i) {
        w.Post(i);
    }
    w.Post(99);
    done.get_future().wait();
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 99u);
    for (uint32_t i = 0; i < 99; ++i) {
        EXPECT_EQ(seen[i], i + 1);
    }
}

TEST(WorkerThread, SurvivesExceptionsAndPassesParameters) {
    std::promise<ThreadMessage> got;
    WorkerThread w([&](const ThreadMessage& msg) {
        if (msg.message == 1) {
            throw std::runtime_error("boom");
        }
        if (msg.message == 2) {
            throw 42;
        }
        got.set_value(msg);
    });
    w.Start();
    w.Post(1);
    w.Post(2);
    w.Post(3, 7, -5);
    ThreadMessage m = got.get_future().get();
    EXPECT_EQ(m.message, 3u);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(m.lParam, -5);
    EXPECT_TRUE(w.IsRunning());
}

TEST(WorkerThread, StopEndsTheLoopAndRefusesPosts) {
    std::atomic<int> count{0};
    WorkerThread w([&](const ThreadMessage&) { ++count; });
    w.Start();
    w.Stop();
    EXPECT_FALSE(w.IsRunning());
    EXPECT_FALSE(w.Post(1));
    w.Stop(); // twice is harmless
}

namespace {

// Sets its promise when it goes: tells when the worker's handler (and so its loop) is gone.
struct GoneSignal {
    std::promise<void> gone;
    ~GoneSignal() { gone.set_value(); }
};

// A worker that destroys itself from inside its message, as a sequencer ending its own slot may.
class SelfEndingWorker : public WorkerThread {
public:
    SelfEndingWorker(std::unique_ptr<WorkerThread>& owner, std::atomic<int>& handled,
                     std::promise<void>& done)
        : owner_(owner), handled_(handled), done_(done) {}
    ~SelfEndingWorker() override { Stop(); }

protected:
    void OnMessage(const ThreadMessage&) override {
        ++handled_;
        std::promise<void>& done = done_;
        owner_.reset(); // nothing of this object is used from here on
        done.set_value();
    }

private:
    std::unique_ptr<WorkerThread>& owner_;
    std::atomic<int>& handled_;
    std::promise<void>& done_;
    std::vector<int> members_{1, 2, 3}; // go with the object while its loop still runs
};

} // namespace

TEST(WorkerThread, IsIdleOnlyWithNoMessageInHandOrQueued) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    platform::WorkerThread worker([&](const platform::ThreadMessage&) {
        entered.set_value();
        go.wait();
    });
    EXPECT_TRUE(worker.IsIdle());
    worker.Post(1);
    EXPECT_FALSE(worker.IsIdle()); // queued, not started
    worker.Start();
    entered.get_future().wait();
    EXPECT_FALSE(worker.IsIdle()); // in hand
    release.set_value();
    while (!worker.IsIdle()) {
        std::this_thread::yield();
    }
    worker.Stop();
    EXPECT_TRUE(worker.IsIdle());
}

TEST(WorkerThread, DestroyedOnItsOwnThreadEndsItsLoopWithoutTouchingItAgain) {
    {
        std::unique_ptr<WorkerThread> owner;
        std::atomic<int> handled{0};
        auto signal = std::make_shared<GoneSignal>();
        auto gone = signal->gone.get_future();
        owner = std::make_unique<WorkerThread>([&owner, &handled, signal](const ThreadMessage&) {
            ++handled;
            owner.reset();
            EXPECT_TRUE(signal); // the handler outlives the object it was given to while it runs
        });
        signal.reset();
        owner->Post(1);
        owner->Post(2); // dropped with the object
        owner->Start(); // the last use of it here: it may be gone as soon as its loop runs
        ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the loop ended";
        EXPECT_EQ(owner, nullptr);
        EXPECT_EQ(handled.load(), 1);
    }
    {
        std::unique_ptr<WorkerThread> owner;
        std::atomic<int> handled{0};
        std::promise<void> done;
        owner = std::make_unique<SelfEndingWorker>(owner, handled, done);
        owner->Post(1);
        owner->Post(2);
        owner->Start();
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(owner, nullptr);
        EXPECT_EQ(handled.load(), 1);
    }
}
