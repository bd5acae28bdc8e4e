// The START/STOP press over fake sequencers: the checks that end a press and those that only keep it
// from running, the number of devices, the table forcing, the OTP question, STOP whatever the checks say,
// the layout of a second run, a failed set-up, and the panel locked until every slot is idle.

#include "BadFiles.h"
#include "HeldCopies.h"
#include "RunFakes.h"

#include "app_target/source/MemoryDevice.h"
#include "run/SlotDisplay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using runfakes::RunRig;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// One image of 64 KiB, a.bin, as entry 1 of `table`; both tables' folder is the rig's.
CPartition& OneImageInTheRigsFolder(RunRig& rig, runfakes::FakeTable& table) {
    rig.panel.main.folder = rig.panel.tolvo.folder = rig.dir.path().string();
    testsupport::WriteFile(rig.dir / "a.bin", std::string(64 * 1024, 'a'));
    CPartition& p = table.partitions[1];
    p.index = 1;
    p.path = "a.bin";
    return p;
}

bool Started(RunRig& rig) {
    return rig.engine->IsRunning() && rig.Caption() == "STOP";
}

// The press's entry and closing lines in the main log (a press that ends writes only the first).
int PressLines(RunRig& rig) {
    const std::string log = rig.Log();
    int n = 0;
    for (std::size_t at = log.find("CKorvaneAppDlg::OnButtonStart()"); at != std::string::npos;
         at = log.find("CKorvaneAppDlg::OnButtonStart()", at + 1)) {
        ++n;
    }
    return n;
}

// ---- Checks of a START press

struct MaskCase {
    const char* name;
    int mask;
    const char* message; // nullptr: the press runs
};

const MaskCase kMasks[] = {
    {"None", 0, "One command must be at least selected"},
    {"EraseCalcSign", CMD_TYPE_ERASE | CMD_TYPE_CALCSIG, "Command Erase & CalcSign only not allowed"},
    {"EraseExec", CMD_TYPE_ERASE | CMD_TYPE_EXEC, "Command Erase & Exec only not allowed"},
    {"VerifyOnly", CMD_TYPE_VERIFY, "Command Verify not allowed, must be used with Erase and/or Write"},
    {"CrcOnly", CMD_TYPE_CRC, "Command Crc Partition not allowed, must be used with Write"},
    {"EraseWriteCalcSign", CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CALCSIG, nullptr},
};

class Masks : public testing::TestWithParam<MaskCase> {};

TEST_P(Masks, WholeValuesAreRefused) {
    const MaskCase& c = GetParam();
    RunRig rig;
    rig.panel.target->GetScenario()->SetCmdType(c.mask);
    rig.Press();
    if (c.message == nullptr) {
        EXPECT_TRUE(Started(rig));
        EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
    } else {
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(c.message));
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_EQ(rig.Caption(), "&START");
        // A refusal lets the press go on: its closing line is written.
        EXPECT_EQ(PressLines(rig), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(RunControl, Masks, testing::ValuesIn(kMasks),
                         [](const testing::TestParamInfo<MaskCase>& c) { return std::string(c.param.name); });

void PutPartition(runfakes::FakeTable& table, int index, const char* name, uint32_t offset, uint32_t size) {
    CPartition& p = table.partitions[static_cast<std::size_t>(index)];
    p.index = index;
    p.name = name;
    p.offset = static_cast<int>(offset);
    p.size = static_cast<int>(size);
    p.selected = 0; // it names no image, which a Write run would refuse to send
}

struct EndCase {
    const char* name;
    std::function<void(RunRig&)> arrange;
    const char* message;
    bool ends; // the press ends (no closing line, no header, no set-up); else only m_bRunning stays 0
};

const EndCase kEnds[] = {
    {"NoTableChecked",
     [](RunRig& r) {
         r.view.SetChecked(mainctl::MainSelected, false);
         r.view.SetChecked(mainctl::TolvoSelected, false);
         r.engine->OnTableBoxClicked();
     },
     "Please check main or tolvo checkbox", true},
    {"NoMainTable", [](RunRig& r) { r.panel.mainValid = false; }, "Please select main partition table..",
     true},
    {"NoTolvoTable", [](RunRig& r) { r.panel.tolvoChosen = false; }, "Please select tolvo partition table..",
     true},
    {"ImagesChanged", [](RunRig& r) { r.panel.main.md5Result = -1; }, "Binary is crashed!", true},
    {"TolvoChanged", [](RunRig& r) { r.panel.tolvo.md5Result = -1; }, "Tolvo is crashed!", true},
    {"ListNotRead",
     [](RunRig& r) {
         r.panel.main.md5Result = -1;
         r.panel.main.md5Problem = "/tables/main.md5 is not a regular file";
     },
     "Binary is crashed!\n/tables/main.md5 is not a regular file", true},
    {"MainPartitionInBlockZero", [](RunRig& r) { PutPartition(r.panel.main, 1, "LOADER", 0, 0x20000); },
     "Partition 1 (LOADER) of /tables/main.ptt lies in block 0, which holds the SW boot: place it after "
     "block 0",
     true},
    {"TolvoPartitionInBlockZero",
     [](RunRig& r) {
         r.panel.tolvo.path = "/tables/tolvo.ptt";
         PutPartition(r.panel.tolvo, 2, "CUST", 0x4000, 0x1000);
     },
     "Partition 2 (CUST) of /tables/tolvo.ptt lies in block 0, which holds the SW boot: place it after "
     "block 0",
     true},
    {"MaskRefused", [](RunRig& r) { r.panel.target->GetScenario()->SetCmdType(CMD_TYPE_VERIFY); },
     "Command Verify not allowed, must be used with Erase and/or Write", false},
    {"NoAppFile", [](RunRig& r) { r.panel.appFile.clear(); }, "Check MMI Parameters : see status below",
     false},
    {"OtpNo",
     [](RunRig& r) {
         r.view.SetChecked(mainctl::BurnOtp, true);
         r.dialogs.AnswerYesNo(false);
     },
     nullptr, false},
    {"LogNotWritable",
     [](RunRig& r) {
         std::filesystem::remove(r.log.Path());
         std::filesystem::create_directory(r.log.Path());
     },
     nullptr, false},
    {"NoCount", [](RunRig& r) { r.view.SetText(mainctl::DeviceCount, "abc"); },
     "Please enter the number of devices to flash.", false},
};

class Ends : public testing::TestWithParam<EndCase> {};

TEST_P(Ends, EndThePressOrOnlyKeepItFromRunning) {
    const EndCase& c = GetParam();
    RunRig rig;
    c.arrange(rig);
    rig.engine->OnButtonStart();
    ASSERT_TRUE(rig.EndOfPress());
    if (c.message != nullptr) {
        EXPECT_THAT(rig.dialogs.Messages(), Contains(c.message));
    }
    EXPECT_FALSE(rig.engine->IsRunning());
    EXPECT_EQ(rig.Caption(), "&START");
    EXPECT_EQ(rig.headers, 0);
    EXPECT_THAT(rig.ports[0].calls, IsEmpty());
    EXPECT_FALSE(rig.wait.Shown());
    // START and the panel are given back; the boxes stay disabled once the log check ran.
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Location));
    EXPECT_EQ(rig.view.IsEnabled(mainctl::MainSelected), c.ends);
    if (std::filesystem::is_regular_file(rig.log.Path())) {
        EXPECT_EQ(PressLines(rig), c.ends ? 1 : 2);
    } else {
        EXPECT_THAT(rig.dialogs.Messages(),
                    Contains(testing::StartsWith(
                        "Cannot open LOG file in write access (already opened or read-only)")));
        EXPECT_FALSE(rig.log.IsOpened());
    }
}

INSTANTIATE_TEST_SUITE_P(RunControl, Ends, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase>& c) { return std::string(c.param.name); });

// A FIFO at the main log's name: the log check refuses it as any log it cannot write, and neither the
// check nor the press's own log lines wait for a reader or feed one.
TEST(RunControl, AFifoAtTheLogsNameRefusesTheStart) {
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader that does not read" : "no reader");
        RunRig rig;
        const std::filesystem::path log = rig.log.Path();
        std::filesystem::remove(log);
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        const int readEnd = reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(readEnd >= 0, reader);
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({log}, [&] { rig.Press(); }));
        EXPECT_THAT(rig.dialogs.Messages(),
                    ElementsAre("Cannot open LOG file in write access (already opened or read-only)\n   " +
                                log.string() + "\n  -> Try to fix file access before Download"));
        EXPECT_FALSE(rig.log.IsOpened());
        EXPECT_FALSE(rig.Control().IsRunning());
        EXPECT_EQ(rig.Caption(), "&START");
        EXPECT_EQ(rig.headers, 0);
        if (reader) {
            char got[16];
            EXPECT_LE(::read(readEnd, got, sizeof got), 0) << "a log line went into the pipe";
            ::close(readEnd);
        }
    }
}

TEST(RunControl, TablesThatStartAfterBlockZeroOrDoNotReachThePhoneRun) {
    struct Case {
        const char* what;
        std::function<void(RunRig&)> arrange;
    };
    const Case cases[] = {
        // Within a phone's block 0 only when its blocks are larger: the sequencer knows.
        {"beyond the smallest block 0",
         [](RunRig& r) { PutPartition(r.panel.main, 1, "A", 0x8000, 0x8000); }},
        {"an empty range at 0", [](RunRig& r) { PutPartition(r.panel.main, 1, "A", 0, 0); }},
        {"a Tolvo table not taking part",
         [](RunRig& r) {
             PutPartition(r.panel.tolvo, 1, "T", 0, 0x1000);
             r.view.SetChecked(mainctl::TolvoSelected, false);
             r.engine->OnTableBoxClicked();
         }},
        {"an upload reads block 0 and writes nothing",
         [](RunRig& r) {
             PutPartition(r.panel.main, 1, "A", 0, 0x20000);
             r.panel.target->GetScenario()->SetCmdType(CMD_TYPE_UPLOAD);
             r.view.SetChecked(mainctl::Erase, false);
             r.view.SetChecked(mainctl::Write, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        c.arrange(rig);
        rig.Press();
        EXPECT_TRUE(Started(rig));
        EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
    }
}

TEST(RunControl, TheOtpQuestionRunsOnlyWhenNothingFailedAndYesStarts) {
    RunRig rig;
    rig.view.SetChecked(mainctl::BurnOtp, true);
    rig.dialogs.AnswerYesNo(true);
    rig.Press();
    EXPECT_TRUE(Started(rig));
    ASSERT_EQ(rig.dialogs.History().size(), 1u);
    EXPECT_EQ(rig.dialogs.History()[0].caption, "BurnOtp");
    EXPECT_EQ(rig.dialogs.History()[0].text,
              "Are you sure you want to burn One Time Programmable (OTP) registers?");

    RunRig refused;
    refused.view.SetChecked(mainctl::BurnOtp, true);
    refused.panel.target->GetScenario()->SetCmdType(0);
    refused.Press();
    EXPECT_THAT(refused.dialogs.Messages(), ElementsAre("One command must be at least selected"));
    EXPECT_EQ(refused.dialogs.History().size(), 1u); // no question after a refusal
}

TEST(RunControl, CheckMmiParametersListsEachMissingItemOnPageZero) {
    RunRig rig;
    rig.panel.appFile.clear();
    CTargetConfig& t = *rig.panel.target;
    t.GetScenario()->SetCmdType(CMD_TYPE_UPLOAD);
    t.GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_CUSTOM);
    t.SetUploadFile("");
    t.GetCurrentMemoryDevice()->SetBaseAddress(kLocationAbsent);
    EXPECT_FALSE(rig.StartPress().CheckMmiParameters(t));
    EXPECT_THAT(
        rig.view.PageLines(0),
        ElementsAre(testsupport::FakeMainView::Line{"Upload file is missing (in advanced settings)", 2},
                    testsupport::FakeMainView::Line{"Address location Not Applicable", 2}));
    t.GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
    EXPECT_FALSE(rig.StartPress().CheckMmiParameters(t));
    EXPECT_EQ(rig.view.PageTexts(0)[2], "Application binary file is missing");
}

// Every START holds the release again, the main table's CRCs taken from it with the page size of an
// enabled list (0 else), its MD5 summed for the check; the Tolvo table's only for its check.
TEST(RunControl, EachStartHoldsTheReleaseWithWhatItsChecksNeed) {
    for (const bool listEnabled : {false, true}) {
        SCOPED_TRACE(listEnabled ? "the page-size list enabled" : "the page-size list disabled");
        RunRig rig;
        rig.panel.target->GetScenario()->SetCmdType(CMD_TYPE_WRITE | CMD_TYPE_CRC);
        rig.panel.target->GetCurrentMemoryDevice()->SetPageSize(PAGE_SIZE_2K);
        for (int press = 1; press <= 2; ++press) {
            SCOPED_TRACE(press);
            // A STOP gives the list back the state the window holds it in.
            rig.view.SetEnabled(mainctl::PageSize, listEnabled);
            rig.Press();
            ASSERT_TRUE(Started(rig));
            EXPECT_EQ(rig.panel.main.holds, press);
            EXPECT_EQ(rig.panel.main.hold.crcPageSize, std::optional<int>(listEnabled ? 2048 : 0));
            EXPECT_TRUE(rig.panel.main.hold.md5);
            EXPECT_TRUE(rig.panel.main.hold.boot);
            EXPECT_EQ(rig.panel.tolvo.holds, press);
            EXPECT_FALSE(rig.panel.tolvo.hold.crcPageSize);
            EXPECT_TRUE(rig.panel.tolvo.hold.md5);
            EXPECT_FALSE(rig.panel.tolvo.hold.boot);
            EXPECT_THAT(rig.StartPress().TakeReleaseToHold(std::nullopt, true).places,
                        ElementsAre(rig.dir.path()));
            rig.engine->OnButtonStart(); // STOP
        }
    }
}

// A release START cannot hold starts no run: the box says why and what to do, the log too, and nothing
// stays held. Here the file-size limit is below an image's size (the program ignores SIGXFSZ).
TEST(RunControl, AReleaseThatCannotBeHeldStartsNoRun) {
    for (const bool tolvo : {false, true}) {
        SCOPED_TRACE(tolvo ? "the Tolvo table's file" : "the main table's file");
        RunRig rig;
        runfakes::FakeTable& table = tolvo ? rig.panel.tolvo : rig.panel.main;
        OneImageInTheRigsFolder(rig, table).tolvo = tolvo ? 1 : 0;
        const std::string why = "START cannot hold " + (rig.dir / "a.bin").string() +
                                " (65536 bytes) for the run: " + rig.dir.path().string() +
                                ": File too large. The program's file-size limit (ulimit -f) is below 65536 "
                                "bytes: raise it, start the program again and press START.";
        rlimit kept{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
        void (*signal)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = kept;
        lower.rlim_cur = 32 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
        rig.Press();
        ::setrlimit(RLIMIT_FSIZE, &kept);
        std::signal(SIGXFSZ, signal);
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_EQ(rig.Caption(), "&START");
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(why));
        EXPECT_THAT(rig.Log(), HasSubstr(why));
        EXPECT_FALSE(rig.panel.main.held);
        EXPECT_FALSE(rig.panel.tolvo.held);
        EXPECT_TRUE(rig.ports[0].calls.empty()) << testing::PrintToString(rig.ports[0].calls);
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::Location));
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::MainSelected));
    }
}

bool WaitShows(const RunRig& rig, const std::string& text) {
    const std::vector<std::string>& history = rig.wait.History();
    return std::find(history.begin(), history.end(), text) != history.end();
}

TEST(RunControl, ALongHoldTellsHowFarItIsWhileTheWindowAnswersAndTakesNoPress) {
    RunRig rig;
    runfakes::SteppedHold slow;
    rig.holdRunner = slow.Runner();
    rig.view.SetText(mainctl::DeviceCount, "2");
    rig.engine->OnButtonStart();
    ASSERT_TRUE(rig.engine->PressInFlight());
    EXPECT_TRUE(rig.wait.Shown());
    EXPECT_EQ(rig.wait.History().back(), "Holding the release for the run...");
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Location));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::MainSelected));

    ASSERT_TRUE(
        rig.gui.RunUntil([&] { return WaitShows(rig, "Holding kernel.bin: 64 of 1536 MiB"); }, 20000));
    // A click queued meanwhile, and the table boxes, are not taken; the window's loop goes on.
    rig.engine->OnButtonStart();
    rig.view.SetChecked(mainctl::MainSelected, false);
    rig.engine->OnTableBoxClicked();
    EXPECT_TRUE(rig.Control().MainSelected());
    EXPECT_TRUE(rig.view.IsChecked(mainctl::MainSelected));
    bool answered = false;
    rig.engine->PostToWindow([&] { answered = true; });
    slow.Next();
    ASSERT_TRUE(
        rig.gui.RunUntil([&] { return WaitShows(rig, "Holding kernel.bin: 640 of 1536 MiB"); }, 20000));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(rig.engine->PressInFlight());
    EXPECT_EQ(rig.Caption(), "&START");

    slow.Next();
    ASSERT_TRUE(rig.EndOfPress());
    ASSERT_TRUE(Started(rig));
    EXPECT_EQ(PressLines(rig), 2) << "one press, its call and its end";
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(rig.ports[slot].jobs, 1) << slot;
    }
    EXPECT_THAT(rig.Log(), Not(testing::HasSubstr("STOP pressed before completion")));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Location));
    const std::vector<std::string>& history = rig.wait.History();
    const auto held = std::find(history.begin(), history.end(), "Holding kernel.bin: 640 of 1536 MiB");
    EXPECT_NE(std::find(held, history.end(), "Check log file..."), history.end()) << "the later texts follow";
    EXPECT_FALSE(rig.wait.Shown());
}

// A press refused by its first checks with Write ticked still holds the release for the MD5 check that
// follows: its wait box is up with the hold's progress for that time, after the refusal's message, and
// the MD5 check still speaks.
TEST(RunControl, APressRefusedBeforeItsHoldShowsTheBoxWhileItHolds) {
    struct Case {
        const char* what;
        std::function<void(RunRig&)> arrange;
        const char* refusal;
    };
    const Case cases[] = {
        {"the MMI check", [](RunRig& r) { r.panel.appFile.clear(); },
         "Check MMI Parameters : see status below"},
        {"the command mask",
         [](RunRig& r) { r.panel.target->GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_CALCSIG); },
         "Command Erase & CalcSign only not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        c.arrange(rig);
        rig.panel.main.md5Result = -1;
        runfakes::SteppedHold slow;
        rig.holdRunner = slow.Runner();
        rig.engine->OnButtonStart();
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(c.refusal));
        ASSERT_TRUE(
            rig.gui.RunUntil([&] { return WaitShows(rig, "Holding kernel.bin: 64 of 1536 MiB"); }, 20000));
        EXPECT_TRUE(rig.wait.Shown()) << "the hold goes on without its box";
        EXPECT_FALSE(rig.view.IsEnabled(mainctl::Start));
        slow.Next();
        slow.Next();
        ASSERT_TRUE(rig.EndOfPress());
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(c.refusal, "Binary is crashed!"));
        EXPECT_FALSE(rig.wait.Shown());
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
    }
}

// The operator's cancel from the wait box while START holds: the hold stopped and waited for, nothing
// held, no run, and the window as before the press (START, the panel, the table boxes, the device
// count), the press's end in the main log without its closing line. The box takes no cancel before the
// hold or once the press ended.
TEST(RunControl, ACancelFromTheBoxWhileStartHoldsLeavesTheWindowAsBefore) {
    RunRig rig;
    OneImageInTheRigsFolder(rig, rig.panel.main);
    runfakes::LongHold hold(rig.dir.path());
    rig.holdRunner = hold.Runner();
    EXPECT_FALSE(rig.wait.RequestCancel());
    rig.view.SetText(mainctl::DeviceCount, "2");
    rig.engine->OnButtonStart();
    EXPECT_TRUE(rig.view.IsReadOnly(mainctl::DeviceCount)) << "the steps after the hold read it";
    ASSERT_TRUE(rig.gui.RunUntil([&] { return hold.CopiesHeld() >= 0; }, 20000));
    EXPECT_EQ(hold.CopiesHeld(), 1);
    ASSERT_TRUE(rig.wait.RequestCancel());
    EXPECT_TRUE(hold.Stopped()) << "the cancel waits for the hold's thread";
    EXPECT_FALSE(rig.engine->PressInFlight());
    EXPECT_EQ(heldcopies::OpenCopiesUnder(rig.dir.path()), 0);
    EXPECT_FALSE(rig.panel.main.held);
    EXPECT_FALSE(rig.wait.Shown());
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Location));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::MainSelected));
    EXPECT_FALSE(rig.view.IsReadOnly(mainctl::DeviceCount));
    EXPECT_THAT(rig.Log(),
                HasSubstr("START cancelled while it held the release: nothing is held, no run started"));
    EXPECT_EQ(PressLines(rig), 1);
    rig.gui.ProcessPending();
    EXPECT_THAT(rig.ports[0].calls, IsEmpty()) << "the press went no further";
    EXPECT_FALSE(rig.wait.RequestCancel());
    // The next START runs.
    rig.holdRunner = nullptr;
    rig.Press("2");
    EXPECT_TRUE(Started(rig));
    EXPECT_FALSE(rig.wait.RequestCancel()) << "no cancel once the press ended";
}

// A window closed during the hold stops it and waits for its thread; nothing of the release stays held,
// neither what the hold held so far nor what it would give the tables.
TEST(RunControl, ClosingDuringTheHoldStopsItAndKeepsNothing) {
    for (const bool done : {false, true}) {
        SCOPED_TRACE(done ? "the hold through, its result not yet taken" : "the hold under way");
        RunRig rig;
        OneImageInTheRigsFolder(rig, rig.panel.main);
        // Under way, it goes on until told to stop.
        runfakes::LongHold hold(rig.dir.path());
        if (done) {
            hold.Let();
        }
        rig.holdRunner = hold.Runner();
        rig.engine->OnButtonStart();
        // The window's loop does not turn meanwhile: a result the hold posted is not taken yet.
        while (hold.CopiesHeld() < 0 || (done && !hold.Ended())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(hold.CopiesHeld(), 1);
        rig.engine->Close();
        EXPECT_TRUE(hold.Ended()) << "Close waits for the hold's thread";
        EXPECT_EQ(heldcopies::OpenCopiesUnder(rig.dir.path()), 0);
        EXPECT_FALSE(rig.engine->PressInFlight());
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_FALSE(rig.panel.main.held);
        EXPECT_FALSE(rig.wait.Shown());
        rig.gui.ProcessPending();
        EXPECT_THAT(rig.ports[0].calls, IsEmpty()) << "the press went no further";
        EXPECT_EQ(rig.headers, 0);
    }
}

// A hold that throws, after it held a copy or before it held anything, ends the press in a box that
// names what failed: nothing stays held, no run starts, START and the panel are given back, and the
// window goes on.
TEST(RunControl, AHoldThatThrowsEndsThePressInABoxAndKeepsNothing) {
    struct Case {
        const char* what;
        bool heldFirst; // the hold held its copy before the throw
        std::function<void()> fail;
        const char* named; // what the box names
    };
    const Case cases[] = {
        {"a standard exception after the copy", true, [] { throw std::runtime_error("the disk went away"); },
         "the disk went away"},
        {"no room for the sums", false, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"something else thrown", false, [] { throw 42; }, "an unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        OneImageInTheRigsFolder(rig, rig.panel.main);
        std::atomic<int> copiesHeld{-1};
        rig.holdRunner = [&](const HoldWork& hold, const HoldProgress& progress) {
            if (c.heldFirst) {
                const ReleaseHold held = hold(progress);
                copiesHeld = heldcopies::OpenCopiesUnder(rig.dir.path());
            }
            c.fail();
            return ReleaseHold{};
        };
        rig.Press();
        const std::string words = std::string("START could not hold the release: ") + c.named +
                                  ". Nothing is held for a run: press START again.";
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(words));
        EXPECT_THAT(rig.Log(), HasSubstr(words));
        if (c.heldFirst) {
            EXPECT_EQ(copiesHeld, 1);
        }
        EXPECT_EQ(heldcopies::OpenCopiesUnder(rig.dir.path()), 0);
        EXPECT_FALSE(rig.panel.main.held);
        EXPECT_FALSE(rig.panel.tolvo.held);
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_EQ(rig.Caption(), "&START");
        EXPECT_THAT(rig.ports[0].calls, IsEmpty());
        EXPECT_FALSE(rig.wait.Shown());
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::Location));
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::MainSelected));
        // The next press holds and runs.
        rig.holdRunner = nullptr;
        rig.dialogs.Clear();
        rig.Press();
        EXPECT_TRUE(Started(rig)) << testing::PrintToString(rig.dialogs.Messages());
    }
}

TEST(RunControl, APressAsksThePanelForThePartitionMode) {
    RunRig rig;
    rig.Press();
    EXPECT_TRUE(Started(rig));
    EXPECT_EQ(rig.panel.partitionModeAsked, 1);
}

// ---- The number of devices

struct CountCase {
    const char* name;
    bool serial;
    const char* text;
    int ports;
    int expected;                // slots of the run, or 0 when refused
    const char* message;         // the refusal's message
    const char* shown = nullptr; // the edit's text after an accepted START, when it is rewritten
};

const CountCase kCounts[] = {
    {"Zero", false, "0", 2, 0, "Please enter the number of devices to flash."},
    {"Letters", false, "abc", 2, 0, "Please enter the number of devices to flash."},
    {"Empty", false, "", 2, 0, "Please enter the number of devices to flash."},
    {"LeadingDigits", false, "3x", 2, 3, nullptr},
    {"Eight", false, "8", 2, 8, nullptr},
    {"NineOnUsb", false, "9", 2, 0, "Number of USB devices to flash limited to 8\n"},
    {"TwentyOnUsb", false, "20", 2, 0, "Number of USB devices to flash limited to 8\n"},
    {"SerialTwo", true, "2", 2, 2, nullptr},
    // The run takes the ports there are; the refusal is the count edit's own.
    {"SerialMoreThanPorts", true, "3", 2, 2, nullptr, "2"},
    {"SerialFourOnThreePorts", true, "4", 3, 3, nullptr, "3"},
    {"SerialFive", true, "5", 8, 0, "Number of UART devices to flash limited to 4\n"},
    {"SerialNoPort", true, "1", 0, 0, "1 wrong value, only 0 ports available on the PC\n"},
};

class Counts : public testing::TestWithParam<CountCase> {};

TEST_P(Counts, TheEditsLimitsHoldAtStart) {
    const CountCase& c = GetParam();
    RunRig rig;
    if (c.serial) {
        rig.UseSerial();
    }
    rig.serial.present.clear();
    for (int p = 1; p <= c.ports; ++p) {
        rig.serial.present.push_back(p);
    }
    rig.Press(c.text);
    if (c.expected > 0) {
        EXPECT_TRUE(Started(rig));
        EXPECT_EQ(rig.engine->MaxDevices(), c.expected);
        EXPECT_TRUE(rig.view.IsReadOnly(mainctl::DeviceCount));
        EXPECT_EQ(rig.view.TabCount(), c.expected); // slot 0's tab exists from start-up
        EXPECT_EQ(rig.view.Text(mainctl::DeviceCount), c.shown != nullptr ? c.shown : c.text);
        EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
        if (c.serial) {
            EXPECT_THAT(rig.serial.configured, ElementsAre(c.expected));
        }
    } else {
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(c.message));
        EXPECT_FALSE(rig.view.IsReadOnly(mainctl::DeviceCount));
        EXPECT_THAT(rig.ports[0].calls, IsEmpty());
        if (std::string(c.message).find("limited") != std::string::npos ||
            std::string(c.message).find("wrong") != std::string::npos) {
            EXPECT_EQ(rig.view.Text(mainctl::DeviceCount), "1");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RunControl, Counts, testing::ValuesIn(kCounts),
                         [](const testing::TestParamInfo<CountCase>& c) {
                             return std::string(c.param.name);
                         });

// ---- The run

TEST(RunControl, AUsbStartLaysOutTheSlotsAndLocksThePanel) {
    RunRig rig;
    rig.Press("3");
    ASSERT_TRUE(Started(rig));
    EXPECT_EQ(rig.headers, 1);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_THAT(rig.view.PageTexts(slot), ElementsAre("Waiting for board reset")) << slot;
        EXPECT_TRUE(rig.view.IsVisible(mainctl::kProgressBars[static_cast<std::size_t>(slot)]));
        EXPECT_EQ(rig.view.LampColour(mainctl::kLamps[static_cast<std::size_t>(slot)]), kLampBlue);
        // A USB slot starts when its phone arrives.
        EXPECT_THAT(rig.ports[slot].posts, IsEmpty());
        EXPECT_EQ(rig.engine->GetMmiState(slot), FREE);
    }
    EXPECT_THAT(rig.view.TabTexts(), ElementsAre("    Device 1    ", "    Device 2    ", "    Device 3    "));
    for (int id : kLockedControls) {
        EXPECT_FALSE(rig.view.IsEnabled(id)) << id;
    }
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::SetModel));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::MainSelected));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::FlashDbViewer));
    EXPECT_TRUE(rig.Control().ControlsLocked());
}

TEST(RunControl, ASerialStartStartsEverySlotAtOnce) {
    RunRig rig;
    rig.UseSerial();
    rig.Press("2");
    ASSERT_TRUE(Started(rig));
    EXPECT_THAT(rig.serial.configured, ElementsAre(2));
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_THAT(rig.ports[slot].posts, ElementsAre(KORVANEAPP_MMITOTHREAD_START));
        EXPECT_FALSE(rig.ports[slot].job.usb);
        EXPECT_EQ(rig.engine->GetMmiState(slot), STARTED);
    }
}

TEST(RunControl, AFailedImageReadStartsNoSlotAndLeavesEveryOneFree) {
    RunRig rig;
    rig.UseSerial();
    rig.serial.present = {1, 2, 3};
    rig.ports[1].initSeqOk = false;
    rig.Press("3");
    EXPECT_FALSE(rig.engine->IsRunning());
    EXPECT_EQ(rig.Caption(), "&START");
    for (int slot = 0; slot < 3; ++slot) {
        // No START; the failed slot's end releases its idle worker's buffers.
        EXPECT_THAT(rig.ports[slot].posts, testing::IsEmpty()) << slot;
        EXPECT_EQ(rig.ports[slot].CallsStarting("ReleaseMemory").size(), slot == 1 ? 1u : 0u) << slot;
        EXPECT_EQ(rig.engine->GetMmiState(slot), FREE);
        // Every slot read its images.
        EXPECT_THAT(rig.ports[slot].calls, Contains("InitSeq"));
    }
    EXPECT_EQ(rig.view.PageLines(1).at(1),
              (testsupport::FakeMainView::Line{"Error while reading Loader binary or Application file", 2}));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Location));
    EXPECT_FALSE(rig.view.IsReadOnly(mainctl::DeviceCount));
    // The next START lays out exactly its own slots.
    rig.ports[1].initSeqOk = true;
    rig.Press("2");
    EXPECT_TRUE(Started(rig));
    EXPECT_THAT(rig.view.TabTexts(), ElementsAre("    Device 1    ", "    Device 2    "));
}

// A START that sets up no run lets its release go at once, whichever slot failed: neither the slots
// before the failed one nor those after it keep it, nor do the tables. A worker still busy then lets it
// go before the next START holds: no slot holds a release while START holds the next, and the next
// run's slots share the one it held.
TEST(RunControl, AStartThatSetsUpNoRunKeepsNoReleaseAndTheNextHoldsOne) {
    struct Case {
        const char* what;
        int failing;
        int busy; // a worker still in hand as the press ends, or -1
    };
    const Case cases[] = {
        {"the first slot fails", 0, -1},
        {"a middle slot fails", 1, -1},
        {"the last slot fails", 2, -1},
        {"a middle slot fails, the last one's worker busy", 1, 2},
    };
    const auto holding = [](RunRig& rig) {
        int n = 0;
        for (int slot = 0; slot < 8; ++slot) {
            const SlotJob& job = rig.ports[slot].job;
            n += (job.main && job.main->release) || (job.tolvo && job.tolvo->release) ? 1 : 0;
        }
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        rig.ports[c.failing].initSeqOk = false;
        if (c.busy >= 0) {
            rig.ports[c.busy].idle = false;
        }
        rig.Press("3");
        ASSERT_FALSE(rig.engine->IsRunning());
        for (int slot = 0; slot < 3; ++slot) {
            EXPECT_EQ(rig.ports[slot].jobs, 1) << slot;
        }
        EXPECT_EQ(holding(rig), c.busy >= 0 ? 1 : 0);
        EXPECT_FALSE(rig.panel.main.held);
        EXPECT_FALSE(rig.panel.tolvo.held);
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
        EXPECT_TRUE(rig.view.IsEnabled(mainctl::Location));

        rig.ports[c.failing].initSeqOk = true;
        if (c.busy >= 0) {
            rig.ports[c.busy].idle = true;
        }
        std::atomic<int> heldAtHold{-1};
        rig.holdRunner = [&](const HoldWork& hold, const HoldProgress& progress) {
            heldAtHold = holding(rig) + (rig.panel.main.held ? 1 : 0) + (rig.panel.tolvo.held ? 1 : 0);
            return hold(progress);
        };
        rig.Press("3");
        ASSERT_TRUE(Started(rig));
        EXPECT_EQ(heldAtHold, 0);
        const SharedHeldTable one = rig.ports[0].job.main->release;
        ASSERT_TRUE(one);
        for (int slot = 1; slot < 3; ++slot) {
            EXPECT_EQ(rig.ports[slot].job.main->release, one) << slot;
        }
    }
}

TEST(RunControl, ASecondStartWithFewerSlotsShowsOnlyItsOwn) {
    RunRig rig;
    rig.Press("4");
    rig.engine->OnButtonStart(); // STOP: every slot is free and idle
    ASSERT_EQ(rig.Caption(), "&START");
    ASSERT_TRUE(rig.view.IsEnabled(mainctl::Start));
    rig.Press("2");
    ASSERT_TRUE(Started(rig));
    EXPECT_THAT(rig.view.TabTexts(), ElementsAre("    Device 1    ", "    Device 2    "));
    for (int slot = 0; slot < 8; ++slot) {
        const bool shown = slot < 2;
        EXPECT_EQ(rig.view.IsVisible(mainctl::kProgressBars[static_cast<std::size_t>(slot)]), shown) << slot;
        EXPECT_EQ(rig.view.IsVisible(mainctl::kLamps[static_cast<std::size_t>(slot)]), shown) << slot;
    }
    // Threads of the first run are re-armed, not created again.
    EXPECT_THAT(rig.ports[0].CallsStarting("CreateThread"), testing::SizeIs(1));
    EXPECT_THAT(rig.ports[0].CallsStarting("InitInstance"), testing::SizeIs(1));
}

// The slots of a START hold one copy of the images, read for that START: the next one lets the last
// run's copy go from every slot, those it does not use too, before it reads.
TEST(RunControl, TheSlotsOfAStartShareOneCopyOfTheImages) {
    RunRig rig;
    rig.Press("3");
    ASSERT_TRUE(Started(rig));
    const std::weak_ptr<const RunImages> first = rig.ports[0].images;
    ASSERT_FALSE(first.expired());
    for (int slot = 1; slot < 3; ++slot) {
        EXPECT_EQ(rig.ports[slot].images, rig.ports[0].images) << slot;
    }
    rig.engine->OnButtonStart(); // STOP
    rig.Press("2");
    ASSERT_TRUE(Started(rig));
    EXPECT_TRUE(first.expired()) << "no slot holds the last run's copy";
    EXPECT_NE(rig.ports[0].images, nullptr);
    EXPECT_EQ(rig.ports[1].images, rig.ports[0].images);
    for (int slot = 2; slot < 8; ++slot) {
        EXPECT_EQ(rig.ports[slot].images, nullptr) << slot << " is not in the new run and keeps nothing";
    }
}

TEST(RunControl, StopStopsEvenWhenEveryCheckWouldRefuse) {
    RunRig rig;
    rig.Press("2");
    rig.engine->OnDeviceEvent(0, MMI_EVENT_DEVICE_ARRIVAL);
    rig.panel.mainValid = rig.panel.tolvoChosen = false;
    rig.panel.appFile.clear();
    rig.panel.target->GetScenario()->SetCmdType(0);
    rig.panel.target->SetDebugFeaturesEnabled(1);
    rig.view.SetText(mainctl::DeviceCount, "abc");
    rig.dialogs.Clear();
    rig.engine->OnButtonStart();
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
    EXPECT_EQ(rig.Caption(), "&START");
    EXPECT_EQ(rig.engine->GetMmiState(0), SEQ_ABORT);
    EXPECT_THAT(rig.ports[0].aborts, ElementsAre(0, 1)); // cleared at its start, set by STOP
    EXPECT_EQ(rig.panel.target->GetDebugFeaturesEnabled(), 0);
    EXPECT_EQ(rig.Control().PrevDevices(), 2);
    // Slot 0 still runs: START and the panel wait for it.
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Location));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::SetModel));
    EXPECT_EQ(rig.panel.enables, 0);
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_ERROR, 0, "Err 300 - stopped");
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::SetModel));
    EXPECT_EQ(rig.panel.enables, 1);
    EXPECT_EQ(rig.view.PageTexts(0).back(), "Slot freed for new download (after ABORT)");
    EXPECT_THAT(rig.view.PageTexts(0), Contains("START available now"));
}

TEST(RunControl, StopWaitsForAWorkerStillInHand) {
    RunRig rig;
    rig.Press("1");
    rig.engine->OnDeviceEvent(0, MMI_EVENT_DEVICE_ARRIVAL);
    rig.engine->OnButtonStart();
    rig.ports[0].idle = false; // inside its error report
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_ERROR, 0, "Err 300 - stopped");
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Start));
    rig.ports[0].idle = true;
    rig.engine->Tick();
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
}

TEST(RunControl, TheBoxesSetTheTablesAndAForcedMainTableIsPutBackAtStop) {
    RunRig rig;
    rig.view.SetChecked(mainctl::MainSelected, false);
    rig.engine->OnTableBoxClicked();
    EXPECT_FALSE(rig.Control().MainSelected());
    rig.Press("1");
    ASSERT_TRUE(Started(rig));
    EXPECT_TRUE(rig.Control().MainTableForced());
    EXPECT_EQ(rig.panel.main.deselects, 1);
    EXPECT_EQ(rig.ports[0].job.selection, TABLES_MAIN_AND_TOLVO);
    EXPECT_TRUE(rig.view.IsChecked(mainctl::MainSelected));
    rig.engine->OnButtonStart();
    EXPECT_FALSE(rig.Control().MainSelected());
    EXPECT_FALSE(rig.view.IsChecked(mainctl::MainSelected));
    EXPECT_EQ(rig.panel.main.restores, 1);
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::MainSelected));
}

// Each START hands the slots the release it held, its tables' files summed for the checks it makes (none
// of a table whose box is unticked, or for neither Erase nor Write), and lets them go when the run ends.
TEST(RunControl, EachStartHandsTheSlotsTheReleaseItHeldUntilTheRunEnds) {
    RunRig rig;
    struct Case {
        const char* what;
        bool mainBox;
        bool eraseOrWrite;
        bool mainMd5; // the main table's files summed for its check
        bool tolvoMd5;
    };
    const Case cases[] = {
        {"both tables checked", true, true, true, true},
        {"the main box unticked", false, true, false, true},
        {"neither Erase nor Write", true, false, false, false},
        {"both tables checked again", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.view.SetChecked(mainctl::MainSelected, c.mainBox);
        rig.engine->OnTableBoxClicked();
        rig.view.SetChecked(mainctl::Erase, c.eraseOrWrite);
        rig.view.SetChecked(mainctl::Write, c.eraseOrWrite);
        rig.Press("1");
        ASSERT_TRUE(Started(rig));
        EXPECT_EQ(rig.panel.main.hold.md5, c.mainMd5);
        EXPECT_EQ(rig.panel.tolvo.hold.md5, c.tolvoMd5);
        const SlotJob& job = rig.ports[0].job;
        ASSERT_TRUE(job.main.has_value() && job.tolvo.has_value());
        EXPECT_TRUE(job.main->release);
        EXPECT_TRUE(job.tolvo->release);
        // Only the job holds it now.
        EXPECT_FALSE(rig.panel.main.held);
        EXPECT_FALSE(rig.panel.tolvo.held);
        const int drops = rig.ports[0].runDrops;
        rig.engine->OnButtonStart(); // STOP
        ASSERT_EQ(rig.Caption(), "&START");
        EXPECT_GT(rig.ports[0].runDrops, drops) << "the run's end lets it go";
        EXPECT_FALSE(rig.ports[0].job.main->release);
    }
}

TEST(RunControl, StopPostsOrAbortsByStateAndFreesFinishedSlots) {
    RunRig rig;
    rig.Press("3");
    rig.engine->OnDeviceEvent(0, MMI_EVENT_DEVICE_ARRIVAL); // BR_CONNECTED
    rig.engine->OnDeviceEvent(1, MMI_EVENT_DEVICE_ARRIVAL);
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, 1, ""); // WAIT_PATH_LD
    rig.engine->OnDeviceEvent(2, MMI_EVENT_DEVICE_ARRIVAL);
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_FINISH, 2, ""); // FINISH
    for (int slot = 0; slot < 3; ++slot) {
        rig.ports[slot].Clear();
    }
    rig.engine->OnButtonStart();
    EXPECT_THAT(rig.ports[0].posts, IsEmpty());
    EXPECT_THAT(rig.ports[0].aborts, ElementsAre(1));
    EXPECT_THAT(rig.ports[1].posts, ElementsAre(KORVANEAPP_MMITOTHREAD_STOP));
    EXPECT_EQ(rig.engine->GetMmiState(2), FREE);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(rig.view.BarPos(mainctl::kProgressBars[static_cast<std::size_t>(slot)]), 0);
    }
    EXPECT_THAT(rig.Log(), testing::HasSubstr("STOP pressed before completion"));
}

} // namespace

namespace {

TEST(SlotDisplay, BarsAndLampsChangeOnlyWhatIsGivenAndOnlyForTheEightSlots) {
    testsupport::FakeMainView view;
    ShowSlotProgress(view, 2);
    EXPECT_EQ(view.LampColour(mainctl::kLamps[2]), kLampWhite);
    SetSlotProgress(view, 2, 40, kLampYellow);
    SetSlotProgress(view, 2, kNoPosition, kNoColour);
    EXPECT_EQ(view.BarPos(mainctl::kProgressBars[2]), 40);
    EXPECT_EQ(view.LampColour(mainctl::kLamps[2]), kLampYellow);
    SetSlotProgress(view, 2, kNoPosition, kLampRed);
    EXPECT_EQ(view.BarPos(mainctl::kProgressBars[2]), 40);
    SetSlotProgress(view, 8, 10, kLampRed);
    SetSlotProgress(view, -1, 10, kLampRed);
    ShowSlotProgress(view, 8);
    HideSlotProgress(view, 2);
    EXPECT_FALSE(view.IsVisible(mainctl::kProgressBars[2]));
    EXPECT_FALSE(view.IsVisible(mainctl::kLamps[2]));
}

TEST(SlotDisplay, ATabClickOnlySelectsTheSequencer) {
    RunRig rig;
    rig.Press("3");
    rig.view.ClickTab(2);
    rig.engine->OnDeviceTabClick();
    EXPECT_EQ(rig.engine->CurrentSequencer(), 2);
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_INFO, 0, "still slot 0");
    EXPECT_EQ(rig.view.PageTexts(0).back(), "still slot 0");
    EXPECT_EQ(rig.view.PageTexts(2), std::vector<std::string>{"Waiting for board reset"});
    rig.view.ClickTab(9);
    rig.engine->OnDeviceTabClick();
    EXPECT_EQ(rig.engine->CurrentSequencer(), 2);
}

} // namespace
