// A slot's set-up over a recording sequencer: the table selection, the job handed over, the boot minor
// version for NAND and Pellix locations only, the page sizes, and a worker created once.

#include "RunFakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using runfakes::FakePort;
using runfakes::RunRig;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Not;

namespace {

TEST(SlotSetup, TableSelectionOfTheTwoFlags) {
    EXPECT_EQ(CSlotSetup::TableSelection(true, true), 1);
    EXPECT_EQ(CSlotSetup::TableSelection(true, false), 2);
    EXPECT_EQ(CSlotSetup::TableSelection(false, true), 3);
    EXPECT_EQ(CSlotSetup::TableSelection(false, false), 4);
}

class SlotSetupRig : public testing::Test {
protected:
    SlotSetupRig() {
        for (int i = 0; i < kPartitionSlots; ++i) {
            rig.panel.main.partitions[static_cast<std::size_t>(i)].name = "m" + std::to_string(i);
            rig.panel.tolvo.partitions[static_cast<std::size_t>(i)].name = "t" + std::to_string(i);
        }
        tables.main = &rig.panel.main;
        tables.tolvo = &rig.panel.tolvo;
        tables.mainFolder = "/tables";
        tables.mainFile = "/tables/main.ptt";
        tables.tolvoFolder = "/tolvo";
        tables.tolvoFile = "/tolvo/tolvo.ptt";
        tables.selection = TABLES_MAIN_ONLY;
    }
    CSlotSetup& Slots() { return RunEngineProbe::Setup(*rig.engine); }
    SlotJob Job() { return Slots().BuildJob(tables, rig.panel.target.get()); }

    RunRig rig;
    SlotTables tables;
};

TEST_F(SlotSetupRig, CreateThreadHandsTheJobOverThenCreatesTheWorkerOnce) {
    tables.nandLocation = true;
    Slots().CreateThread(2, Job());
    const FakePort& port = rig.ports[2];
    ASSERT_TRUE(port.job.main.has_value());
    ASSERT_TRUE(port.job.tolvo.has_value());
    for (int i = 0; i < kPartitionSlots; ++i) {
        const auto at = static_cast<std::size_t>(i);
        EXPECT_EQ(port.job.main->partitions[at].name, "m" + std::to_string(i));
        EXPECT_EQ(port.job.tolvo->partitions[at].name, "t" + std::to_string(i));
    }
    EXPECT_EQ(port.job.main->bootFileName, "Boot.bin");
    EXPECT_EQ(port.job.main->folder, "/tables");
    EXPECT_EQ(port.job.main->file, "/tables/main.ptt");
    EXPECT_EQ(port.job.main->bootMajorVersion, 3);
    EXPECT_EQ(port.job.main->bootMinorVersion, std::optional<int>(2));
    EXPECT_EQ(port.job.tolvo->folder, "/tolvo");
    EXPECT_EQ(port.job.tolvo->file, "/tolvo/tolvo.ptt");
    EXPECT_EQ(port.job.selection, TABLES_MAIN_ONLY);
    EXPECT_TRUE(port.job.usb);
    EXPECT_EQ(port.jobSlot, 2);
    EXPECT_EQ(port.job.appVersion, "7.5.3 Tolvo v0.4 Lite");
    EXPECT_EQ(port.job.startTick, rig.log.StartTick());
    // The job is taken whole, then the worker is created.
    EXPECT_THAT(port.calls, ElementsAre("CreateThread"));
    EXPECT_EQ(port.jobs, 1);
    EXPECT_THAT(rig.Log(), testing::HasSubstr("CreateThread ok\n"));

    rig.ports[2].Clear();
    tables.nandLocation = false;
    Slots().CreateThread(2, Job());
    EXPECT_THAT(port.calls, Contains("InitInstance"));
    EXPECT_THAT(port.calls, Not(Contains("CreateThread")));
    EXPECT_EQ(port.job.main->bootMinorVersion, std::nullopt);
}

TEST_F(SlotSetupRig, AMissingTableKeepsWhatTheSequencerHad) {
    tables.main = nullptr;
    tables.tolvo = nullptr;
    Slots().CreateThread(0, Job());
    const FakePort& port = rig.ports[0];
    EXPECT_FALSE(port.job.main.has_value());
    EXPECT_FALSE(port.job.tolvo.has_value());
    EXPECT_EQ(port.job.selection, TABLES_MAIN_ONLY);
    EXPECT_TRUE(port.job.usb);
    EXPECT_EQ(port.jobSlot, 0);
    EXPECT_EQ(port.job.appVersion, "7.5.3 Tolvo v0.4 Lite");
    EXPECT_THAT(port.calls, ElementsAre("CreateThread"));
}

// The job carries each table's release as START held it: the slots share those files, none of a table
// that holds none.
TEST_F(SlotSetupRig, TheJobCarriesTheReleaseEachTableHeld) {
    TableHold hold;
    hold.release = std::make_shared<HeldTable>();
    rig.panel.main.TakeHold(std::move(hold));
    SlotJob job = Job();
    ASSERT_TRUE(job.main.has_value() && job.tolvo.has_value());
    EXPECT_EQ(job.main->release, rig.panel.main.HeldRelease());
    EXPECT_FALSE(job.tolvo->release) << "the Tolvo table held nothing";
    rig.panel.main.DropRelease();
    EXPECT_TRUE(job.main->release) << "the job keeps what it took";
}

TEST_F(SlotSetupRig, TheNandOrPellixLocationDecidesTheMinorVersion) {
    struct Case {
        const char* location;
        const char* specific;
        bool minor;
    };
    for (const Case& c : {Case{"NAND Interface", "", true}, Case{"ExtBus_CS0", "Pellix Flash", true},
                          Case{"ExtBus_CS0", "NOR Flash", false}, Case{"Internal RAM", "", false}}) {
        rig.view.ResetContent(mainctl::Location);
        rig.view.AddEntry(mainctl::Location, c.location, 0);
        rig.view.SetCurSel(mainctl::Location, 0);
        rig.view.ResetContent(mainctl::SpecificLocationType);
        rig.view.AddEntry(mainctl::SpecificLocationType, c.specific, 0);
        rig.view.SetCurSel(mainctl::SpecificLocationType, 0);
        EXPECT_EQ(rig.Control().IsNandLocation(), c.minor) << c.location << c.specific;
        EXPECT_EQ(rig.Control().IsInternalRamLocation(), std::string(c.location) == "Internal RAM");
    }
    rig.view.SetCurSel(mainctl::Location, -1);
    EXPECT_FALSE(rig.Control().IsNandLocation());
    EXPECT_FALSE(rig.Control().IsInternalRamLocation());
}

TEST_F(SlotSetupRig, PageSizeOfTheCurrentLocation) {
    const struct {
        int code, bytes;
    } cases[] = {{PAGE_SIZE_512, 512}, {PAGE_SIZE_2K, 2048}, {PAGE_SIZE_4K, 4096}, {PAGE_SIZE_PAGE_SPARE, 0}};
    for (const auto& c : cases) {
        rig.panel.target->GetCurrentMemoryDevice()->SetPageSize(c.code);
        EXPECT_EQ(CSlotSetup::LocationPageSize(rig.panel.target.get()), c.bytes) << c.code;
    }
    EXPECT_EQ(CSlotSetup::LocationPageSize(nullptr), 0);
}

// START sums the CRCs with the location's page size only while the page-size list is enabled (the window
// leaves it disabled: 0); the job carries the location's page size either way, for the loader.
TEST(SlotSetup, TheJobCarriesTheLocationsPageSizeWhateverTheCrcPassTook) {
    struct Case {
        const char* what;
        bool listEnabled;
        int code;
        int crcPass;
        int job;
    };
    const Case cases[] = {
        {"the list disabled, as the window leaves it", false, PAGE_SIZE_2K, 0, 2048},
        {"the list disabled, 4 KB pages", false, PAGE_SIZE_4K, 0, 4096},
        {"the list disabled, pages with their spare area", false, PAGE_SIZE_PAGE_SPARE, 0, 0},
        {"the list enabled", true, PAGE_SIZE_2K, 2048, 2048},
        {"the list enabled, 512 B pages", true, PAGE_SIZE_512, 512, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        rig.panel.target->GetScenario()->SetCmdType(CMD_TYPE_WRITE | CMD_TYPE_CRC);
        rig.panel.target->GetCurrentMemoryDevice()->SetPageSize(c.code);
        rig.view.SetEnabled(mainctl::PageSize, c.listEnabled);
        rig.Press();
        ASSERT_TRUE(rig.Control().IsRunning());
        EXPECT_EQ(rig.panel.main.hold.crcPageSize, std::optional<int>(c.crcPass));
        EXPECT_EQ(rig.ports[0].job.pageSize, c.job);
    }
}

TEST_F(SlotSetupRig, StartClearsTheAbortThenPostsStartTheJobHavingHandedTheRest) {
    void* cell = nullptr;
    rig.database.database = &cell;
    rig.panel.target->GetCurrentMemoryDevice()->SetPageSize(PAGE_SIZE_2K);
    Slots().CreateThread(0, Job());
    EXPECT_EQ(rig.ports[0].job.flashDb.database, &cell);
    EXPECT_EQ(rig.ports[0].job.pageSize, 2048);
    rig.ports[0].Clear();
    const int inits = rig.view.PageInitCount(0);
    EXPECT_TRUE(rig.Machine().Start(0));
    EXPECT_THAT(rig.ports[0].calls, ElementsAre("SetAbort 0", "Post KORVANEAPP_MMITOTHREAD_START"));
    EXPECT_EQ(rig.ports[0].jobs, 1);
    EXPECT_EQ(rig.engine->GetMmiState(0), STARTED);
    // The page's times count from this start.
    EXPECT_EQ(rig.view.PageInitCount(0), inits + 1);
    // The machine enters STARTED once the start is over.
    const std::string log = rig.Log();
    EXPECT_GT(log.find("STARTED,SequencerId:0"), log.rfind("CKorvaneAppDlg::StartSequencer (threadID=0)"));
}

TEST_F(SlotSetupRig, AFailedReadIsTheSlotsError) {
    rig.ports[0].initSeqOk = false;
    EXPECT_FALSE(Slots().InitSequencer(0, rig.panel.target.get(), "/work", "/work/log.csv"));
    // The error ends the slot's run: the idle worker's buffers are released.
    EXPECT_THAT(rig.ports[0].calls, ElementsAre("SetTarget", "InitSeq", "ReleaseMemory"));
    EXPECT_THAT(rig.view.PageLines(0), Contains(testsupport::FakeMainView::Line{
                                           "Error while reading Loader binary or Application file", 2}));
    EXPECT_EQ(rig.engine->GetMmiState(0), FREE);
    rig.ports[0].initSeqOk = true;
    EXPECT_TRUE(Slots().InitSequencer(0, rig.panel.target.get(), "/work", "/work/log.csv"));
    EXPECT_FALSE(Slots().InitSequencer(0, nullptr, "/work", "/work/log.csv"));
}

// The first slot to read the images whole hands them to the next; a new run's images are read anew,
// and only idle workers are asked to let the last ones go.
TEST_F(SlotSetupRig, TheImagesReadByOneSlotServeTheNextUntilANewRun) {
    rig.ports[0].initSeqOk = false;
    EXPECT_FALSE(Slots().InitSequencer(0, rig.panel.target.get(), "/work", "/work/log.csv"));
    EXPECT_EQ(rig.ports[0].images, nullptr);
    for (int slot = 1; slot < 3; ++slot) {
        EXPECT_TRUE(Slots().InitSequencer(slot, rig.panel.target.get(), "/work", "/work/log.csv"));
    }
    ASSERT_NE(rig.ports[1].images, nullptr) << "a failed read is nobody's";
    EXPECT_EQ(rig.ports[2].images, rig.ports[1].images);
    const SharedRunImages last = rig.ports[1].images;
    rig.ports[3].idle = false;
    std::array<int, 8> drops{};
    for (int slot = 0; slot < 8; ++slot) {
        drops[static_cast<std::size_t>(slot)] = rig.ports[slot].runDrops;
    }
    Slots().DropLastRun();
    for (int slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(rig.ports[slot].runDrops - drops[static_cast<std::size_t>(slot)], slot == 3 ? 0 : 1)
            << slot;
    }
    EXPECT_TRUE(Slots().InitSequencer(1, rig.panel.target.get(), "/work", "/work/log.csv"));
    EXPECT_NE(rig.ports[1].images, last);
}

TEST_F(SlotSetupRig, ReleaseMemoryFreesAFinishedSlotsBuffersOnlyOnceItsWorkerIsIdle) {
    // A USB run: a slot that ended normally waits in FINISH for its board. An idle worker's buffers go
    // at once; a worker still in its last step is handed the release.
    struct Case {
        MmiState state;
        bool idle;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {FINISH, true, {"ReleaseMemory"}},
        {FINISH, false, {"Post RELEASE_MEMORY"}},
        {FREE, true, {}},
        {STARTED, true, {}},
        {LD_CONNECTED, false, {}},
        {WAIT_PATH_LD, true, {}},
        {SEQ_ABORT, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << (c.idle ? " idle" : " busy"));
        rig.Machine().SetMmiState(1, c.state);
        rig.ports[1].idle = c.idle;
        rig.ports[1].Clear();
        Slots().ReleaseMemory(1);
        EXPECT_EQ(rig.ports[1].calls, c.calls);
    }
    // The unplug that frees a finished slot releases its buffers before the slot is FREE again, so a
    // phone plugged right after finds the slot and its worker free.
    rig.ports[1].idle = true;
    rig.Machine().SetMmiState(1, LD_CONNECTED);
    rig.Machine().SetMmiState(1, FINISH);
    rig.ports[1].Clear();
    rig.engine->OnDeviceEvent(1, MMI_EVENT_DEVICE_REMOVAL);
    EXPECT_THAT(rig.ports[1].CallsStarting("ReleaseMemory"), ElementsAre("ReleaseMemory"));
    EXPECT_THAT(rig.ports[1].posts, testing::IsEmpty());
    EXPECT_EQ(rig.engine->GetMmiState(1), FREE);
    EXPECT_TRUE(rig.engine->IsSlotAvailable(1));
}

} // namespace
