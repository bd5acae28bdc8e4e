// One connection of the serial link library on a pseudo-terminal with nothing behind it that answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "SilentLine.h"
#include "platform/serial/SerialPortMap.h"
#include "uart_link/source/UartConnection.h"

namespace {

constexpr int kCom = 7;

class UartConnection : public testing::Test {
protected:
    void SetUp() override {
        platform::serial::SetScanDevices(false);
        line_.emplace(kCom);
        ASSERT_EQ(connection_.Open(kCom, platform::serial::LineSettings{}), COM_OK);
    }
    void TearDown() override {
        connection_.Close();
        line_.reset();
    }
    std::future<int> Send(int timeoutMs) {
        return std::async(std::launch::async, [this, timeoutMs] {
            uint8_t rx[5] = {};
            int received = 0;
            return connection_.SendCommand(CMD_BR_READ_PRODUCT_ID, 0, nullptr, 5, timeoutMs, rx, &received);
        });
    }
    // Waits until a request has come, and takes it off the line.
    bool RequestCame() { return line_->RequestCame(5000); }
    // Whether the command ended on its own; if not, the connection is closed so that it does.
    bool Ended(std::future<int>& sent) {
        if (sent.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            return true;
        }
        connection_.SetCommandStartHookForTesting({});
        connection_.Close();
        return false;
    }

    std::optional<testsupport::SilentLine> line_;
    std::atomic<int> processAbort_{0};
    CUartConnection connection_{1, 0, "", processAbort_};
};

} // namespace

TEST_F(UartConnection, AnAbortAsTheCommandBeginsEndsAWaitWithoutLimit) {
    // Where the command set its abort mark aside: an abort landing there must not be taken for an
    // old one, or the command waits for an answer that never comes.
    connection_.SetCommandStartHookForTesting([this] { connection_.Abort(); });
    auto sent = Send(-1);
    ASSERT_TRUE(Ended(sent)) << "the abort was lost";
    EXPECT_EQ(sent.get(), COMERR_ABORT);
}

TEST_F(UartConnection, AnAbortBeforeTheCommandDoesNotEndIt) {
    connection_.Abort();
    auto sent = Send(200);
    EXPECT_TRUE(RequestCame()) << "the request went out despite the old wake";
    ASSERT_TRUE(Ended(sent));
    EXPECT_EQ(sent.get(), COMERR_TIMEOUT);
    // And an abort during the next command ends it.
    auto next = Send(-1);
    EXPECT_TRUE(RequestCame());
    connection_.Abort();
    ASSERT_TRUE(Ended(next));
    EXPECT_EQ(next.get(), COMERR_ABORT);
}
