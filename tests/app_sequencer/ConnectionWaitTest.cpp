// The wait for a serial phone's boot ROM on the test clock: no limit of its own, tries that come back at
// once paced, and the window's STOP or the worker's end ending it at once.

#include "SequencerFixture.h"

#include "link/LinkCommands.h"
#include "link/UartResult.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using testing::ElementsAre;

namespace seqtest {
namespace {

struct WaitCase {
    const char* what;
    int target;
    int command;       // what the wait sends
    int timeoutMs;     // the time-out of each try
    uint32_t periodMs; // the pace of tries that come back at once
};

const WaitCase kWaits[] = {
    {"connection request", 1, CMD_BR_WAITCON, -1, 1000},
    {"synchronisation", 10, CMD_BR_UART_SYNCHRO, 10, 10},
};

class ConnectionWait : public SequencerFixture, public testing::WithParamInterface<WaitCase> {
protected:
    void SetUp() override {
        UseTarget(GetParam().target);
        UseFakeLink(false);
        Start();
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
        host.advance = false;
        ASSERT_TRUE(host.Run(*seq, [this] { seq->InitCommunicationWithDevice(); }));
        host.ClearReports(0);
        std::lock_guard lock(fakelink::S().mutex);
        fakelink::S().calls.clear();
    }
    void TearDown() override {
        SequencerFixture::TearDown();
        std::lock_guard lock(fakelink::S().mutex);
        fakelink::S().onSend = nullptr; // it counts into this fixture
    }
    // The boot ROM stays silent (each try times out at once, as a link that bounds its tries does)
    // until `answerAt` of the test clock; the abort flag ends a try as the link libraries end it.
    // `slowAfter`: from then on every try also takes 1 ms of real time, so that the test thread
    // catches up with a worker that runs on the test clock.
    void Silent(uint32_t answerAt, uint32_t slowAfter = UINT32_MAX) {
        const int command = GetParam().command;
        fakelink::S().onSend = [this, command, answerAt, slowAfter](const fakelink::Call& call, uint8_t*,
                                                                    int*) {
            if (fakelink::S().abortFlag.load() == 1) {
                ++triesAfterAbort;
                return static_cast<int>(COMERR_ABORT);
            }
            if (call.command != command || platform::TickMs() >= answerAt) {
                return 1;
            }
            if (platform::TickMs() >= slowAfter) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return static_cast<int>(COMERR_TIMEOUT);
        };
    }
    std::size_t Tries() const { return fakelink::CallsOf(GetParam().command).size(); }
    std::atomic<int> triesAfterAbort{0};
    std::vector<std::string> Infos() const { return host.Texts(0, KORVANEAPP_THREADTOMMI_INFO); }
};

TEST_P(ConnectionWait, APhoneThatAnswersAfter150SecondsIsWaitedFor) {
    const WaitCase& c = GetParam();
    const uint32_t start = platform::TickMs();
    Silent(start + 150000);
    int result = 0;
    ASSERT_TRUE(host.Run(*seq, [&] { result = seq->RunBootRomDialogue(); }));
    EXPECT_EQ(result, 1);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), testing::IsEmpty());
    // Every try was paced: about one per period, the time spent in sleeps, not in a spinning loop.
    const std::size_t expected = 150000 / c.periodMs + 1;
    EXPECT_GE(Tries(), expected);
    EXPECT_LE(Tries(), expected + 1);
    EXPECT_GE(clock->SleptMs(), 150000u);
    for (const fakelink::Call& call : fakelink::CallsOf(c.command)) {
        ASSERT_EQ(call.timeoutMs, c.timeoutMs);
    }
    // The dialogue went on with the phone once it answered.
    EXPECT_EQ(fakelink::CallsOf(CMD_BR_SET_TIMEOUT).size(), c.command == CMD_BR_WAITCON ? 1u : 0u);
    if (c.command == CMD_BR_UART_SYNCHRO) {
        const std::vector<std::string> infos = Infos();
        ASSERT_GE(infos.size(), 2u);
        EXPECT_THAT(std::vector<std::string>(infos.begin(), infos.begin() + 2),
                    ElementsAre("Please power up the target.", "Target responding..."));
    }
}

TEST_P(ConnectionWait, StopDuringTheWaitEndsItAtOnce) {
    const WaitCase& c = GetParam();
    const uint32_t start = platform::TickMs();
    // Ten minutes without an answer: far beyond any limit the wait once had.
    Silent(UINT32_MAX, start + 600000);
    std::atomic<int> result{0};
    const auto job = seq->PostJob([&] { result = seq->RunBootRomDialogue(); });
    ASSERT_TRUE(host.RunUntil([&] { return platform::TickMs() - start >= 600000; }, 30000));
    EXPECT_FALSE(job->done.load());
    // The window's STOP on a serial slot: the abort flag and the abort function.
    seq->Link().Functions().ComSetAbort(1);
    seq->Link().Functions().ComAbortDialog(0);
    ASSERT_TRUE(host.RunUntil([&] { return job->done.load(); }, 5000));
    EXPECT_EQ(result.load(), 300);
    EXPECT_EQ(triesAfterAbort.load(), 1) << "the try the flag ended was the last";
    if (c.command == CMD_BR_UART_SYNCHRO) {
        EXPECT_EQ(Infos().back(), "Abort received in WaitSynchro");
    } else {
        EXPECT_THAT(Log(), testing::HasSubstr("ThreadID:0, ERROR WHILE CMD_BR_WAITCON: 300\n"));
    }
}

TEST_P(ConnectionWait, TheWorkersEndBreaksTheWaitOff) {
    const uint32_t start = platform::TickMs();
    Silent(UINT32_MAX, start + 600000);
    std::atomic<int> result{0};
    const auto job = seq->PostJob([&] { result = seq->RunBootRomDialogue(); });
    ASSERT_TRUE(host.RunUntil([&] { return platform::TickMs() - start >= 600000; }, 30000));
    // Closing the window: the reports go nowhere, and the worker stops while it waits (a hang here is
    // the failure).
    host.Channel().Close();
    seq->Shutdown();
    EXPECT_TRUE(job->done.load());
    EXPECT_EQ(result.load(), 300);
}

INSTANTIATE_TEST_SUITE_P(SerialBootRom, ConnectionWait, testing::ValuesIn(kWaits),
                         [](const testing::TestParamInfo<WaitCase>& c) {
                             return c.param.command == CMD_BR_WAITCON ? std::string("ConnectionRequest")
                                                                      : std::string("Synchronisation");
                         });

} // namespace
} // namespace seqtest
