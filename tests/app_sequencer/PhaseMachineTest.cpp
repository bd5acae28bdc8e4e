// The phase machine: which thread message does what in which phase, the phase results the window gets
// (and the phase it sees while it handles them), STOP, and the runs that end with an error.

#include "SequencerFixture.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <new>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

// Drives the sequencer's worker with one thread message at a time, its step functions replaced by
// scripted ones, and checks the phase, the reports and the log that come out. Each test chooses a
// target and a fake link, scripts the steps, starts the worker and posts messages, waiting for
// them to be handled before it looks at the outcome. The table tests force a starting phase and
// send one message from there; the others walk START and the boot ROM command, then look at
// failures, a broken-off run or a STOP that arrives mid-step.
struct PhaseCase {
    const char* name;
    int phase; // before the message
    uint32_t message;
    bool usb;
    int target;
    int memory; // what the memory detection finds
    int step;   // what the step machine of the phase leaves
    int signature;
    int newPhase;
    uint32_t result; // the phase result sent; 0 none
};

constexpr uint32_t kStart = KORVANEAPP_MMITOTHREAD_START;
constexpr uint32_t kBr = KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD;
constexpr uint32_t kLd = KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD;
constexpr uint32_t kGet = KORVANEAPP_MMITOTHREAD_GET_SIGNATURE;
constexpr uint32_t kWrite = KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE;
constexpr uint32_t kDwl = KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER;

// Several neighbouring rows differ in a single input, to show that it decides: target 11 with
// memory 2 goes to SEQ_DWL_MAIN_LOADER_DONE on USB but to SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE on
// serial. A result of 0 does not by itself mean that the phase stood still: START on USB moves
// SEQ_FINISH to SEQ_STARTED without a result. Messages outside their phase leave it as it was,
// except the main loader download, which is taken even in SEQ_FINISH.
const PhaseCase kPhaseCases[] = {
    {"START first, serial", SEQ_NONE, kStart, false, 1, 1, 0, 0, SEQ_STARTED,
     KORVANEAPP_THREADTOMMI_INIT_DONE},
    {"START after a run, USB", SEQ_FINISH, kStart, true, 1, 1, 0, 0, SEQ_STARTED, 0},
    {"START in a loader phase, serial", SEQ_DWL_MAIN_LOADER_DONE, kStart, false, 1, 1, 0, 0, SEQ_STARTED,
     KORVANEAPP_THREADTOMMI_INIT_DONE},
    {"boot ROM, one-stage loader", SEQ_STARTED, kBr, true, 1, 1, 9, 0, SEQ_DWL_MAIN_LOADER_DONE,
     KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE},
    {"boot ROM, two-stage loader", SEQ_STARTED, kBr, true, 8, 2, 9, 0, SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE,
     KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE},
    {"boot ROM, Dunaro on USB with its built-in loader", SEQ_STARTED, kBr, true, 11, 2, 9, 0,
     SEQ_DWL_MAIN_LOADER_DONE, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE},
    {"boot ROM, Dunaro on serial", SEQ_STARTED, kBr, false, 11, 2, 9, 0, SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE,
     KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE},
    {"boot ROM, nothing left for a loader", SEQ_STARTED, kBr, true, 1, 1, 13, 0, SEQ_FINISH,
     KORVANEAPP_THREADTOMMI_FINISH},
    {"boot ROM, RAM with the signature", SEQ_STARTED, kBr, true, 1, 0, 9, 1, SEQ_GET_SIGNATURE,
     KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED},
    {"boot ROM, RAM without the signature", SEQ_STARTED, kBr, false, 1, 0, 9, 0, SEQ_FINISH,
     KORVANEAPP_THREADTOMMI_FINISH},
    {"boot ROM outside its phase", SEQ_DWL_MAIN_LOADER_DONE, kBr, true, 1, 1, 9, 0, SEQ_DWL_MAIN_LOADER_DONE,
     0},
    {"loader before the boot ROM", SEQ_STARTED, kLd, true, 1, 1, 13, 0, SEQ_STARTED, 0},
    {"loader done, serial", SEQ_DWL_MAIN_LOADER_DONE, kLd, false, 1, 1, 13, 0, SEQ_FINISH,
     KORVANEAPP_THREADTOMMI_FINISH},
    {"loader done, USB (the step machine reports)", SEQ_DWL_MAIN_LOADER_DONE, kLd, true, 1, 1, 13, 0,
     SEQ_DWL_MAIN_LOADER_DONE, 0},
    {"loader done with the signature, NOR", SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE, kLd, true, 8, 1, 13, 1,
     SEQ_GET_SIGNATURE, KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED},
    {"loader done with the signature, S/D-DRAM", SEQ_DWL_MAIN_LOADER_DONE, kLd, true, 1, 5, 13, 1,
     SEQ_DWL_MAIN_LOADER_DONE, 0},
    {"signature read", SEQ_GET_SIGNATURE, kGet, true, 1, 2, 0, 1, SEQ_WRITE_SIGNATURE,
     KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED},
    {"signature read outside its phase", SEQ_STARTED, kGet, true, 1, 2, 0, 1, SEQ_STARTED, 0},
    {"signature written", SEQ_WRITE_SIGNATURE, kWrite, true, 1, 2, 0, 1, SEQ_FINISH,
     KORVANEAPP_THREADTOMMI_FINISH},
    {"signature write outside its phase", SEQ_DWL_MAIN_LOADER_DONE, kWrite, true, 1, 2, 0, 1,
     SEQ_DWL_MAIN_LOADER_DONE, 0},
    {"main loader after its first stage", SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE, kDwl, true, 8, 2, 0, 0,
     SEQ_DWL_MAIN_LOADER_DONE, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE},
    {"main loader in any phase", SEQ_FINISH, kDwl, false, 8, 2, 0, 0, SEQ_DWL_MAIN_LOADER_DONE,
     KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE},
};

// The tests read and change the sequencer from their own thread, so they rely on Handle having
// returned before they do so.
class PhaseMachine : public SequencerFixture {
protected:
    // Every step succeeds and leaves `step`.
    void ScriptSteps(int step) {
        // A step answers 1 for success; another number, such as 306 or 610 in the failure test,
        // ends the run with an error.
        seq->brInitializeDialog = [] { return 1; };
        // The step number is captured by value because the worker calls this after ScriptSteps has
        // returned.
        const auto leave = [this, step] {
            seq->Step() = step;
            return 1;
        };
        // The RAM and the loader variants get the same answer, so a case leaves the same step
        // whichever of them its memory type leads to.
        seq->processBootRomCmd = leave;
        seq->ramProcessBootRomCmd = leave;
        seq->processLoaderCmd = leave;
        seq->processDwlMainLoader = [] { return 1; };
        seq->processGetSignature = [] { return 1; };
        seq->processWriteSignature = [] { return 1; };
        seq->processCloseDialog = [] { return 1; };
        seq->ldProcessExecCmd = [] { return 1; };
        seq->ramProcessExecCmd = [] { return 1; };
    }
    // Posts a message and waits until the worker has handled it.
    void Handle(uint32_t message) {
        // Post only queues the message. The assertion leaves just this function when it fails, so
        // the calling test carries on to its own checks.
        seq->Post(message, 0, 0);
        ASSERT_TRUE(host.Run(*seq, [] {}));
    }
    // Picks the phase results out of slot 0's messages in the order they were sent. It relies on
    // their numbers starting at INIT_DONE and on errors lying below it: the failure tests expect
    // an empty list here next to a reported error.
    std::vector<uint32_t> PhaseResults() const {
        std::vector<uint32_t> out;
        for (uint32_t m : host.Messages(0)) {
            if (m >= KORVANEAPP_THREADTOMMI_INIT_DONE) {
                out.push_back(m);
            }
        }
        return out;
    }
};

// The parameter is mixed in here rather than in PhaseMachine, so plain TEST_F tests can share the
// same helpers.
class PhaseTable : public PhaseMachine, public testing::WithParamInterface<PhaseCase> {};

TEST_P(PhaseTable, MovesThePhaseBeforeItSendsTheResult) {
    const PhaseCase& c = GetParam();
    UseTarget(c.target);
    UseFakeLink(c.usb);
    target->GetScenario()->SetCmdType(c.signature != 0 ? CMD_TYPE_WRITE | CMD_TYPE_CALCSIG : CMD_TYPE_WRITE);
    // The memory type is given both as what detection will find and as the current type, so a row
    // means the same whether or not its message runs the detection.
    seq->detectedMemoryType = c.memory;
    seq->SetMemoryType(c.memory);
    seq->SignatureRequested() = c.signature;
    ScriptSteps(c.step);
    host.advance = false; // this message alone
    Start();
    // START goes first even in rows that test START, and its reports are cleared, since on serial
    // it sends an INIT_DONE of its own. The phase is forced only afterwards because START sets
    // SEQ_STARTED. For "signature written": START gives SEQ_STARTED, the test sets
    // SEQ_WRITE_SIGNATURE, and kWrite must then end in SEQ_FINISH with one FINISH result.
    Handle(kStart); // the worker takes its report window
    host.ClearReports(0);
    seq->SetFsmState(c.phase);
    Handle(c.message);

    EXPECT_EQ(seq->GetFsmState(), c.newPhase);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty());
    if (c.result == 0) {
        EXPECT_THAT(PhaseResults(), IsEmpty());
    } else {
        ASSERT_THAT(PhaseResults(), ElementsAre(c.result));
        // Each report carries the phase as it was when the report arrived. Sending the result
        // before moving the phase would show the old one here, though the final phase checked
        // above would still be right.
        for (const Report& r : host.Reports(0)) {
            if (r.message == c.result) {
                EXPECT_EQ(r.phase, c.newPhase) << "the window's handler sees the new phase";
            }
        }
    }
    EXPECT_THAT(Log(),
                HasSubstr(std::string(",0,APPLI,MESSAGE FROM MMI,2,") + ThreadMessageName(c.message) + "\n"));
}

// Test names may hold only letters, digits and underscores, and must differ within the suite.
// "boot ROM, RAM with the signature" becomes "boot_ROM__RAM_with_the_signature", so two rows that
// differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Messages, PhaseTable, testing::ValuesIn(kPhaseCases),
                         [](const testing::TestParamInfo<PhaseCase>& param) {
                             std::string name;
                             for (const char* p = param.param.name; *p != '\0'; ++p) {
                                 // The cast matters because isalnum is undefined for negative char
                                 // values.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST_F(PhaseMachine, EndsARunWhoseStepFailedOrWhoseMemoryIsUnknown) {
    struct Case {
        const char* what;
        int memory;
        // Applied after ScriptSteps, so it overrides one step and leaves the others succeeding.
        std::function<void(CTestSequencer&)> script;
        const char* error;
    };
    const Case cases[] = {
        {"memory not detected", MEMORY_TYPE_NOT_DETECTED, [](CTestSequencer&) {},
         "Err 000 - Error in Memory Device Type "},
        {"memory type 6", 6, [](CTestSequencer&) {}, "Err 000 - Error in Memory Device Type "},
        {"a step's refusal", MEMORY_TYPE_NOR,
         [](CTestSequencer& s) { s.processBootRomCmd = [] { return 610; }; },
         "Err 610 - Error in SequencerFSM"},
        {"a boot-ROM dialogue that failed", MEMORY_TYPE_NOR,
         [](CTestSequencer& s) { s.brInitializeDialog = [] { return 306; }; }, "Reception timeout"},
    };
    UseTarget(1);
    UseFakeLink(true);
    Start();
    // One worker serves all the cases. Rescripting every step removes the previous case's failure,
    // such as the 610 before the dialogue case, and START brings the phase back from SEQ_FINISH.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptSteps(9);
        c.script(*seq);
        seq->detectedMemoryType = c.memory;
        host.ClearReports(0);
        Handle(kStart);
        Handle(kBr);
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), ElementsAre(c.error));
        EXPECT_EQ(seq->GetFsmState(), SEQ_FINISH);
        // The phase ends at SEQ_FINISH, but no FINISH result goes out: the window learns of a
        // failed run from the error alone.
        EXPECT_THAT(PhaseResults(), IsEmpty());
    }
}

TEST_F(PhaseMachine, AnyOtherFailureStillEndsTheRunAndTheWorkerGoesOn) {
    UseTarget(1);
    UseFakeLink(true);
    ScriptSteps(9);
    // The return type is spelled out because a body that only throws would deduce void, which does
    // not fit a hook that returns an int.
    seq->processBootRomCmd = []() -> int { throw std::bad_alloc(); };
    Start();
    Handle(kStart);
    Handle(kBr);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), ElementsAre("Err 000 - Error in SequencerFSM"));
    EXPECT_EQ(seq->GetFsmState(), SEQ_FINISH);
    EXPECT_FALSE(seq->LinkOpen());
    EXPECT_THAT(Log(), HasSubstr(",APPLI,INFO,2,UNKNOWN ERROR RECEIVED \n"));

    // Replaces the throwing step. Start is not called again, so the second run shows that the same
    // worker survived the exception.
    ScriptSteps(9);
    host.ClearReports(0);
    Handle(kStart);
    Handle(kBr);
    EXPECT_THAT(PhaseResults(), ElementsAre(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE));
}

// The run broken off: by the operator's STOP, or by the window that gave up waiting for the phone, which
// must not be told as a STOP.
struct BreakOffCase {
    const char* name;
    uint32_t message;
    const char* error;
    const char* logged;     // the error manager's line
    uint32_t closedAfter;   // ms after the post
    uint32_t reportedAfter; // ms after the post
};

// In both rows the error follows the closing by 1000 ms; STOP also waits 1000 ms before it closes,
// hence 1000 and 2000 against 0 and 1000. The window's text pads the number to three digits, so
// ErrorId=0 in the log reads "Err 000" there.
const BreakOffCase kBreakOffs[] = {
    {"Stop", KORVANEAPP_MMITOTHREAD_STOP, "Err 300 - Current process to be interrupted due to a STOP",
     "CSequencer::ManageError(), ErrorId=300, Msg=Current process to be interrupted due to a STOP\n", 1000,
     2000},
    {"GiveUp", KORVANEAPP_MMITOTHREAD_GIVE_UP,
     "Err 000 - Board did not reconnect: current process interrupted",
     "CSequencer::ManageError(), ErrorId=0, Msg=Board did not reconnect: current process interrupted\n", 0,
     1000},
};

class BreakOff : public PhaseMachine, public testing::WithParamInterface<BreakOffCase> {};

TEST_P(BreakOff, ClosesTheLinkThenReportsAndTheSlotServesTheNextRun) {
    const BreakOffCase& c = GetParam();
    UseTarget(1);
    UseFakeLink(true);
    ScriptSteps(9);
    Start();
    Handle(kStart);
    Handle(kBr);
    ASSERT_TRUE(seq->LinkOpen());
    // Read before the post, because both delays are compared to the exact millisecond from this
    // tick.
    const uint32_t posted = clock->TickMs();
    uint32_t reported = 0;
    // The link has to be looked at while the error is being delivered; after Handle returns, the
    // order of closing and reporting could no longer be seen. The handler refers to locals of this
    // test, which end before the fixture does, so it is taken off before the second run.
    host.onReport = [&](const Report& r) {
        if (r.message == KORVANEAPP_THREADTOMMI_ERROR) {
            reported = clock->TickMs();
            EXPECT_FALSE(seq->LinkOpen()) << "the link is closed before the error is reported";
        }
    };
    Handle(c.message);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), ElementsAre(c.error));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING), IsEmpty());
    // Exactly one close is required before its tick is read; an empty list would make the index
    // below invalid.
    ASSERT_EQ(fakelink::S().closeTicks.size(), 1u);
    EXPECT_EQ(fakelink::S().closeTicks[0] - posted, c.closedAfter);
    EXPECT_EQ(reported - posted, c.reportedAfter);
    EXPECT_EQ(seq->GetFsmState(), SEQ_FINISH);
    const std::string text = Log();
    EXPECT_THAT(text, HasSubstr(std::string(",0,APPLI,MESSAGE FROM MMI,2,") + ThreadMessageName(c.message)));
    EXPECT_THAT(text, HasSubstr(c.logged));
    // The whole log is searched, so the word must not turn up in any line of a run the window gave
    // up on.
    if (c.message != KORVANEAPP_MMITOTHREAD_STOP) {
        EXPECT_THAT(text, Not(HasSubstr("STOP")));
    }

    // The slot serves the next run.
    host.onReport = nullptr;
    host.ClearReports(0);
    Handle(kStart);
    Handle(kBr);
    // On USB START sends no phase result, so the boot ROM's is the only one expected; on serial
    // INIT_DONE would come before it.
    EXPECT_THAT(PhaseResults(), ElementsAre(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE));
}

INSTANTIATE_TEST_SUITE_P(PhaseMachine, BreakOff, testing::ValuesIn(kBreakOffs),
                         [](const testing::TestParamInfo<BreakOffCase>& c) {
                             return std::string(c.param.name);
                         });

TEST_F(PhaseMachine, AStopPostedDuringABootRomPhaseWaitsForIt) {
    UseTarget(1);
    UseFakeLink(true);
    ScriptSteps(9);
    // The mutex guards both flags, which the test and the worker thread share.
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    // Holds the worker inside the step until the test lets it go. It replaces the scripted lambda,
    // so it has to leave step 9 itself. Waiting with a predicate covers spurious wake-ups and a
    // release that was set before the wait began.
    seq->processBootRomCmd = [&] {
        std::unique_lock lock(mutex);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        seq->Step() = 9;
        return 1;
    };
    Start();
    Handle(kStart);
    // Posted without Handle, which would wait for a step that is itself waiting for this test to
    // release it.
    seq->Post(kBr, 0, 0);
    // The worker reports while it opens the link: the GUI loop runs meanwhile.
    ASSERT_TRUE(host.RunUntil([&] {
        std::lock_guard lock(mutex);
        return inside;
    }));
    // The worker is known to be inside the step by now, so this STOP arrives in the middle of the
    // phase and not before it.
    seq->Post(KORVANEAPP_MMITOTHREAD_STOP, 0, 0);
    {
        // Setting the flag under the lock keeps the change from slipping in between the worker's
        // check and its wait, where the notification would be lost.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // This one run covers both queued messages. It must finish before the test returns, since the
    // step uses the mutex and flags on this stack.
    ASSERT_TRUE(host.Run(*seq, [] {}));
    EXPECT_THAT(PhaseResults(), ElementsAre(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 300 - Current process to be interrupted due to a STOP"));
    // The two lists above cannot show how results and errors were interleaved; the full message
    // order can.
    const std::vector<uint32_t> all = host.Messages(0);
    EXPECT_EQ(all.back(), KORVANEAPP_THREADTOMMI_ERROR) << "the STOP came after the phase";
}

TEST_F(PhaseMachine, TracesEveryPhaseByName) {
    UseTarget(1);
    UseFakeLink(false);
    Start();
    // Counts through the phases as numbers, so it needs SEQ_STARTED to SEQ_FINISH to be
    // consecutive.
    for (int phase = SEQ_STARTED; phase <= SEQ_FINISH; ++phase) {
        seq->SetFsmState(phase);
    }
    // A number with no phase name is still stored, but leaves no line in the log.
    seq->SetFsmState(9);
    EXPECT_EQ(seq->GetFsmState(), 9);
    const std::string text = Log();
    for (const char* name : {"SEQ_STARTED", "SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE", "SEQ_DWL_MAIN_LOADER_DONE",
                             "SEQ_GET_SIGNATURE", "SEQ_WRITE_SIGNATURE", "SEQ_FINISH"}) {
        EXPECT_THAT(text, HasSubstr(std::string(",0,APPLI,FSM STATE,2,") + name + "\n"));
    }
    // The six names found above account for all six lines, so neither starting the worker nor
    // phase 9 wrote one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

} // namespace
} // namespace seqtest
