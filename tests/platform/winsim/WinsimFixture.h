#pragma once

#include "TestSupport.h"

#include "platform/winsim/Machine.h"
#include "platform/winsim/MachineTool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A machine seeded for one test.
class WinsimTest : public ::testing::Test {
protected:
    std::filesystem::path Root() const { return m_dir.path() / "machine"; }

    winsim::Machine& Seed(const std::string& seed) {
        std::string error;
        EXPECT_TRUE(winsim::SeedMachine(seed, m_dir.path(), Root(), &error)) << error;
        m_machine = std::make_unique<winsim::Machine>(Root());
        return *m_machine;
    }
    winsim::Machine& M() { return *m_machine; }
    std::string Events() const { return testsupport::ReadFile(Root() / "events.log"); }

    testsupport::TempDir m_dir;
    std::unique_ptr<winsim::Machine> m_machine;
};

inline std::vector<std::uint8_t> Bytes(const std::string& text, bool nul = true) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    if (nul) {
        out.push_back(0);
    }
    return out;
}

// A FIFO that no call can wait on for good: should a reader (or a writer) that regressed open it and
// wait, the guard opens and closes its ends once a grace has passed that working code never comes
// near, so the call returns with nothing read and the test fails on its result instead of hanging.
class FifoGuard {
public:
    explicit FifoGuard(std::filesystem::path fifo) : m_fifo(std::move(fifo)) {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (m_done.wait_for(lock, std::chrono::seconds(2), [this] { return m_finished; })) {
                return;
            }
            while (!m_done.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_finished; })) {
                const int reader = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                const int writer = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                for (int fd : {writer, reader}) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        });
    }
    ~FifoGuard() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

private:
    std::filesystem::path m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};
