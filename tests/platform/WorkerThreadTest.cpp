#include "platform/thread/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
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
