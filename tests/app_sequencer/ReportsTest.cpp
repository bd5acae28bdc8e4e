// The worker's reports: the error manager, the status texts, the progress callback, and the hexadecimal
// conversion of key texts.

#include "SequencerFixture.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace seqtest {
namespace {

// Brings the worker to a known idle point before a test: link functions faked, START handled and
// the report list empty. Tests then run their code on the worker as jobs and read what arrived on
// slot 0.
class Reports : public SequencerFixture {
protected:
    void SetUp() override {
        UseTarget(1);
        UseFakeLink(false);
        Start();
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0); // the worker takes its report window
        host.advance = false;
        // The empty job is posted after START, so its end shows that the worker has got past
        // START. Clearing afterwards leaves only the reports a test causes itself.
        ASSERT_TRUE(host.Run(*seq, [] {}));
        host.ClearReports(0);
    }
};

// One call of Fail: `previous` is the last error id beforehand, `code` the new one. `messages` and
// `texts` are parallel and in order of arrival. With an explanation, the warning carries "Err 306
// - step" and the error carries the explanation; without one, the error carries the code text
// itself.
struct ErrorCase {
    int previous;
    int code;
    std::vector<uint32_t> messages;
    std::vector<std::string> texts;
};

TEST_F(Reports, TheErrorManagerExplainsSerialCodesOnceAndEndsTheRun) {
    constexpr uint32_t W = KORVANEAPP_THREADTOMMI_WARNING;
    constexpr uint32_t E = KORVANEAPP_THREADTOMMI_ERROR;
    // The rows show when an explanation is given: 306 after 1 is explained, 306 after 306 is not,
    // 307 after 306 is again. Codes 305, 0 and 1000 have no explanation. Codes are padded to three
    // digits (0 gives 000) and not cut (1000 stays whole).
    const ErrorCase cases[] = {
        {1, 306, {W, E}, {"Err 306 - step", "Reception timeout"}},
        {306, 306, {E}, {"Err 306 - step"}},
        {306, 307, {W, E}, {"Err 307 - step", "Reception uncomplete"}},
        {1, 304, {W, E}, {"Err 304 - step", "Check sum error"}},
        {1, 308, {W, E}, {"Err 308 - step", "Connection request error: Check target settings"}},
        {1, 309, {W, E}, {"Err 309 - step", "Command not acknowledged"}},
        {1,
         313,
         {W, E},
         {"Err 313 - step",
          "Connection request error: 'E' characters received. Check application signature and "
          "customer id are valid "}},
        {1, 501, {W, E}, {"Err 501 - step", "Selected COM device not currently available"}},
        {1, 305, {E}, {"Err 305 - step"}},
        {1, 0, {E}, {"Err 000 - step"}},
        {1, 1000, {E}, {"Err 1000 - step"}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.code);
        host.ClearReports(0);
        // Opened again for each row, because the Fail of the row before closed the link. The
        // second clearing drops what opening reported.
        ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
        ASSERT_TRUE(seq->LinkOpen());
        host.ClearReports(0);
        const int closesBefore = fakelink::S().closes;
        const uint32_t before = clock->TickMs();
        bool closedFirst = false;
        // Checked at the moment the error arrives, since afterwards the order could no longer be
        // seen: exactly one close more than before, and 1000 ms passed on the test clock.
        host.onReport = [&](const Report& r) {
            if (r.message == E) {
                closedFirst = !seq->LinkOpen() && fakelink::S().closes == closesBefore + 1 &&
                              clock->TickMs() - before == 1000;
            }
        };
        // Fail must not return to its caller; Run gives false when the job ended the run that way.
        EXPECT_FALSE(host.Run(*seq, [&] {
            seq->LastErrorId() = c.previous;
            seq->Fail(c.code, "step");
            ADD_FAILURE() << "returned";
        }));
        // The callback refers to locals of this iteration, so it must be gone before they are.
        host.onReport = nullptr;
        EXPECT_EQ(host.Messages(0), c.messages);
        std::vector<std::string> texts;
        for (const Report& r : host.Reports(0)) {
            texts.push_back(r.text);
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_TRUE(closedFirst) << "the link is closed and a second has passed before the error";
        EXPECT_EQ(seq->LastErrorId(), c.code);
        EXPECT_EQ(seq->GetFsmState(), SEQ_FINISH);
    }
    EXPECT_THAT(Log(), HasSubstr(",0,APPLI,CALL,2,CSequencer::ManageError(), ErrorId=306, Msg=step\n"));
}

TEST_F(Reports, SetTargetForgetsThePreviousError) {
    // Makes 306 the last error. If it were still remembered, the second 306 below would yield "Err
    // 306 - b" as the error text instead of the explanation.
    EXPECT_FALSE(host.Run(*seq, [&] { seq->Fail(306, "a"); }));
    ASSERT_TRUE(seq->SetTarget(target.get(), dir.path().string(), log));
    EXPECT_FALSE(seq->SetTarget(nullptr, "", ""));
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->Fail(306, "b"); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), ElementsAre("Reception timeout"));
}

// No host is attached, so reports have no receiver. Fail must still finish the job and the state
// machine instead of depending on someone to take its message.
TEST(ReportsWithoutWindow, AreDroppedAndTheRunStillEnds) {
    platform::ScopedTestClock clock;
    CTestSequencer seq;
    fakelink::Reset();
    seq.Link().UseFunctions(fakelink::Functions());
    seq.CreateThread();
    seq.Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
    const auto job = seq.PostJob([&] {
        seq.ShowStatus(0);
        seq.Fail(306, "no window");
    });
    // Waits for the worker here, because the job refers to the local sequencer.
    while (!job->done) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(job->fatal);
    EXPECT_EQ(seq.GetFsmState(), SEQ_FINISH);
}

TEST_F(Reports, StatusTextsByIndex) {
    ASSERT_TRUE(host.Run(*seq, [&] {
        // Six calls return 1 but only four texts come out: an index without a text is silent and
        // no failure.
        for (int i = -1; i <= 4; ++i) {
            EXPECT_EQ(seq->ShowStatus(i), 1);
        }
    }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS),
                ElementsAre("Host Control Mode entered", "Authentification done", "Burn OTP done",
                            "Signature written"));
    // Counts messages of all kinds, so an index without a text cannot have caused a different
    // report unnoticed.
    EXPECT_EQ(host.Messages(0).size(), 4u);
}

TEST_F(Reports, ProgressIsForwardedOnNorAndPellixOrWhenAsked) {
    struct Case {
        int memory;
        int forwarded;
        bool sent;
    };
    // NOR and PELLIX report even with the flag at 0. NAND appears twice to show that the flag
    // alone decides there; the remaining types are tried only with it off.
    const Case cases[] = {{MEMORY_TYPE_NOR, 0, true},          {MEMORY_TYPE_PELLIX, 0, true},
                          {MEMORY_TYPE_NAND, 0, false},        {MEMORY_TYPE_NAND, 1, true},
                          {MEMORY_TYPE_RAM, 0, false},         {MEMORY_TYPE_EMMC, 0, false},
                          {MEMORY_TYPE_NOT_DETECTED, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        host.ClearReports(0);
        seq->SetMemoryType(c.memory);
        seq->SetProgressForwarded(c.forwarded);
        ASSERT_TRUE(host.Run(*seq, [&] { CSequencer::OnProgress(seq.get(), 37); }));
        EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS),
                  c.sent ? std::vector<std::string>{"37"} : std::vector<std::string>{});
    }
    CSequencer::OnProgress(nullptr, 5); // no sequencer: nothing
}

TEST(HexText, ConvertsOrSaysWhyNot) {
    struct Case {
        const char* text;
        int count;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    // `count` is the number of digits, not bytes: 6 digits give 3 bytes. Length is judged first,
    // so "abc" with 4 is a length error, while "abc" with 3 passes that check and then fails as
    // characters.
    const Case cases[] = {
        {"0aFf19", 6, {0x0A, 0xFF, 0x19}, ""},
        {"", 0, {}, ""},
        {"abc", 4, {}, "Key has wrong length (3 instead of 4)"},
        {"0g", 2, {}, "Key has wrong characters. Could not convert to Hexadecimal value"},
        {"g0", 2, {}, "Key has wrong characters. Could not convert to Hexadecimal value"},
        {"abc", 3, {}, "Key has wrong characters. Could not convert to Hexadecimal value"}, // odd: no pair
        {"12", -2, {}, "Key has wrong length (2 instead of -2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand, so a failed conversion must empty the output and not just leave it
        // alone.
        std::vector<uint8_t> out{1, 2};
        EXPECT_EQ(CSequencer::HexStringToBytes(c.text, c.count, out), c.error);
        EXPECT_EQ(out, c.bytes);
    }
    // Exactly two characters with no room for a terminator, hence the explicit length when the
    // string is built.
    char hex[2];
    CSequencer::ByteToHex(0xAF, hex);
    EXPECT_EQ(std::string(hex, 2), "AF");
    CSequencer::ByteToHex(0x09, hex);
    EXPECT_EQ(std::string(hex, 2), "09");
}

TEST_F(Reports, TheWorkersHexConversionEndsTheRunOnABadText) {
    uint8_t out[2] = {};
    // The worker's overload writes to a plain buffer, which must hold half as many bytes as there
    // are digits. It gives no error text back: a bad key goes through the error manager with code
    // 0 and ends the run.
    ASSERT_TRUE(host.Run(*seq, [&] { seq->HexStringToBytes("a0B1", 4, out); }));
    EXPECT_EQ(out[0], 0xA0);
    EXPECT_EQ(out[1], 0xB1);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->HexStringToBytes("a0B", 4, out); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 000 - Key has wrong length (3 instead of 4)"));
}

} // namespace
} // namespace seqtest
