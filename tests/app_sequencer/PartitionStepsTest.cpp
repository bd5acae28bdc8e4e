// The partition sequencer's steps against fake link functions: the write status table, bad-block
// resends, the image that does not fit, the erase of each option, and the decisions about block 0.

#include "PartitionFixture.h"

#include "link/LinkCommands.h"
#include "link/LinkResult.h"
#include "platform/text/Format.h"

#include "BadFiles.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sys/stat.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

constexpr uint32_t kBlock = 0x20000;

uint32_t U32Of(const std::vector<uint8_t>& bytes, std::size_t at = 0) {
    uint32_t v = 0;
    CSequencer::ReadU32Le(bytes.data() + at, v);
    return v;
}

class PartitionSteps : public PartitionFixture {
protected:
    // A NAND run of the three-image table on target 14, its steps on the test thread.
    void Prepare(int cmd, bool usb = true, int memory = MEMORY_TYPE_NAND, int targetId = 14) {
        UseTarget(targetId, MEMORY_DEVICE_NAND, cmd);
        UseImages({{1, 0x10, kBlock, 2 * kBlock, Pattern(kBlock + 100, 1), "", true},
                   {2, 0x20, 3 * kBlock, kBlock, Pattern(1000, 2), "", false},
                   {3, 0x81, 4 * kBlock, 2 * kBlock, Pattern(2112 * 64, 3), "fs", false}});
        UseSwBoot(1, SwBootFile(1, 0x3000));
        SetUpRun();
        UseFakeLink(usb);
        UseGeometry(memory, kBlock, 1024, memory == MEMORY_TYPE_NAND ? 2048 : 0,
                    memory == MEMORY_TYPE_NAND ? 64 : 0, 16384);
    }
    // The main table's entry at `position` taken by the Tolvo table too, its Tolvo flag naming `folder`;
    // both tables take part. The Tolvo entry.
    CPartition& AlsoTolvo(int position, const std::filesystem::path& folder) {
        CPartition& tolvo = seq->Tolvo(position) = seq->Main(position);
        tolvo.tolvo = 1;
        seq->TolvoFolder() = folder.string();
        seq->SelectTables(true, true);
        return tolvo;
    }
    // Answers `result` to every send of `command`, 1 to the others.
    static void Answer(int command, int result) {
        std::lock_guard lock(fakelink::S().mutex);
        fakelink::S().onSend = [=](const fakelink::Call& c, uint8_t*, int*) {
            return c.command == command ? result : 1;
        };
    }
    static std::vector<std::tuple<uint32_t, uint32_t, int>> Erases() { return fakelink::Erases(); }
    // What the download of position 2, streamed or in blocks, makes of its image: the run's end, the
    // size block 0's table gets (777 before), what reached the link, and the warnings.
    std::string DownloadOfImageTwo(bool streamed) {
        // START holds the image as it finds it now.
        seq->HoldTables();
        seq->Main(2).image_size = 777;
        seq->UpdateImageSize(seq->Main(2));
        int result = -1;
        const bool fatal = Fatal([&] {
            result = streamed ? seq->DownloadPartitionFile(seq->Main(2), 0)
                              : seq->DownloadPartitionBlocks(seq->Main(2), 0);
        });
        std::string text = platform::text::Format("fatal %d, result %d, image size %d, start %zu, loads %zu",
                                                  fatal ? 1 : 0, result, seq->Main(2).image_size,
                                                  fakelink::CallsOf(CMD_LD_START_PARTITION).size(),
                                                  fakelink::CallsOf(CMD_LD_LOAD_DATA).size());
        for (const std::string& warning : Warnings()) {
            text += "\n" + warning;
        }
        return text;
    }
    // DownloadOfImageTwo of an image FindImage cannot open, and why.
    static std::string ImageTwoUnopened(const std::string& why) {
        return "fatal 0, result 0, image size 777, start 0, loads 0\n"
               "Download Partition_2 : Error File : img\\p2.bin is missing \n" +
               why;
    }
};

TEST_F(PartitionSteps, WriteStatusTable) {
    struct Case {
        int result;
        int memory;
        bool usb;
        int returned; // 0: the run ends
        const char* text;
    };
    const Case cases[] = {
        {1, MEMORY_TYPE_NAND, true, 1, nullptr},
        {605, MEMORY_TYPE_NAND, true, 605, "-> Bad Block Discovered during Write. Block Nb: 7 "},
        {606, MEMORY_TYPE_PELLIX, true, 606, "-> Bad Block Discovered during Write-Verify. Block Nb: 7 "},
        {605, MEMORY_TYPE_NOR, true, 605, "-> Error during Write. Block Nb: 7 "},
        {606, MEMORY_TYPE_EMMC, true, 606, "-> Error during Write. Block Nb: 7 "},
        {602, MEMORY_TYPE_NAND, true, 0, "Err 602 - Error during USB communication"},
        {305, MEMORY_TYPE_NAND, true, 0, "Err 305 - Error during USB communication : STALL packet received"},
        {305, MEMORY_TYPE_NAND, false, 0, "Err 305 - Error during load command"},
        {611, MEMORY_TYPE_NAND, true, 0, "Err 611 - Write address to memory is not correct"},
        {612, MEMORY_TYPE_NAND, true, 0, "Err 612 - BBM error during write"},
        {613, MEMORY_TYPE_NAND, true, 0, "Err 613 - DMA error during write"},
        {614, MEMORY_TYPE_NAND, true, 0, "Err 614 - Length error during write"},
        {615, MEMORY_TYPE_NAND, true, 0, "Err 615 - RCB goes full during write"},
        {616, MEMORY_TYPE_NAND, true, 0, "Err 616 - Flash driver timeout occurs during write"},
        {617, MEMORY_TYPE_NAND, true, 0, "Err 617 - Flash is Write protected"},
        {618, MEMORY_TYPE_NAND, true, 0, "Err 618 - Partition header encryption fail during write"},
        {619, MEMORY_TYPE_NAND, true, 0,
         "Err 619 - Try to overwrite NAND manufacturer Bad Block Info during write"},
        {604, MEMORY_TYPE_NAND, true, 0, "Err 604 - Error during load command"},
    };
    Prepare(CMD_TYPE_WRITE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        UseFakeLink(c.usb);
        seq->SetMemoryType(c.memory);
        host.ClearReports(0);
        Answer(CMD_LD_LOAD_DATA, c.result);
        const std::vector<uint8_t> data(100, 0x5A);
        int returned = 0;
        const bool fatal = Fatal([&] { returned = seq->LD_LoadData(7, data, 0); });
        EXPECT_EQ(fatal, c.returned == 0);
        if (c.returned != 0) {
            EXPECT_EQ(returned, c.returned);
            EXPECT_EQ(Warnings(),
                      c.text == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.text});
        } else {
            EXPECT_THAT(Errors(), ElementsAre(c.text));
        }
        const bool statusLine = c.returned == 0 && (c.result == 604 || (c.result == 305 && !c.usb));
        EXPECT_EQ(Texts(KORVANEAPP_THREADTOMMI_STATUS),
                  statusLine ? std::vector<std::string>{"Index: 0 / Block size: 100"}
                             : std::vector<std::string>{});
    }
}

TEST_F(PartitionSteps, VerifiedWritesReportTheEccStatisticsAndAFailedQuery) {
    Prepare(CMD_TYPE_WRITE);
    {
        std::lock_guard lock(fakelink::S().mutex);
        fakelink::S().onSend = [](const fakelink::Call& c, uint8_t* rx, int*) {
            if (c.command == CMD_LD_GET_STATUS) {
                CSequencer::WriteU32Le(2, rx);
                CSequencer::WriteU32Le(1, rx + 4);
            }
            return 1;
        };
    }
    const std::vector<uint8_t> data(100, 0x5A);
    EXPECT_EQ(seq->LD_LoadData(0, data, 1), 1);
    EXPECT_THAT(Infos(),
                ElementsAre("-> 2 ECC correction has been succesfully performed", "-> 1 ECC error raised"));
    Answer(CMD_LD_GET_STATUS, 609);
    EXPECT_EQ(seq->LD_LoadData(0, data, 1), 609);
    EXPECT_EQ(seq->LD_LoadData(0, data, 0), 1) << "no query without verify";
}

TEST_F(PartitionSteps, ABlockTheLoaderKeepsReportingBadIsSentAtMostReservoirPlusTwoTimes) {
    Prepare(CMD_TYPE_WRITE);
    Answer(CMD_LD_LOAD_DATA, COMERR_TARGET_WRITE);
    EXPECT_TRUE(Fatal([&] { seq->DownloadPartitionBlocks(seq->Main(1), 0); }));
    EXPECT_THAT(Errors(), ElementsAre("Err 610 - NandFlash reservoir is Full"));
    EXPECT_EQ(fakelink::CallsOf(CMD_LD_LOAD_DATA).size(), 8u + 2u);
    // Every resend goes to the same block, and the partition starts again (its first block).
    const std::vector<fakelink::Call> addresses = fakelink::CallsOf(CMD_LD_SET_ADD);
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(U32Of(addresses.back().tx), kBlock);
    EXPECT_EQ(fakelink::CallsOf(CMD_LD_START_PARTITION).size(), 10u);
}

TEST_F(PartitionSteps, AWriteThatEndsThePartitionEarlyIsItsResult) {
    struct Case {
        const char* what;
        int memory;
        uint32_t rxBuffer;
    };
    // Over the serial link, where a partition done would be closed with CMD_LD_LAST_DATA.
    for (const Case& c : {Case{"NOR, block by block", MEMORY_TYPE_NOR, RX_BUFFER_INTERNAL},
                          Case{"eMMC, block by block", MEMORY_TYPE_EMMC, RX_BUFFER_INTERNAL},
                          Case{"NAND, streamed", MEMORY_TYPE_NAND, RX_BUFFER_DDRAM}}) {
        SCOPED_TRACE(c.what);
        Prepare(CMD_TYPE_WRITE, false, c.memory);
        seq->Params().RxBufferType = c.rxBuffer;
        Answer(CMD_LD_LOAD_DATA, COMERR_TARGET_WRITE);
        EXPECT_TRUE(Fatal([&] { seq->ProcessWriteCmd(); }));
        EXPECT_THAT(Errors(), ElementsAre("Err 605 - Error during Download Partition"));
        EXPECT_THAT(fakelink::CallsOf(CMD_LD_LAST_DATA), IsEmpty());
        EXPECT_THAT(Infos(), Not(Contains("Partition download done")));
        host.ClearReports(0);
    }
}

// A run that writes judges the margin of every partition it programs, of both tables, at the phone's
// start: one whose image needs more blocks than its partition has ends the run before anything is sent.
// Before the loader told the geometry, only an image that is not page+spare and longer than its
// partition is known to: it is on every phone.
TEST_F(PartitionSteps, AnImageLargerThanItsPartitionIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        int position;      // 2 holds one block; 3 a page+spare image in two blocks of 2048 + 64-byte pages
        std::size_t bytes; // of its image
        bool tolvo;        // the partition is a Tolvo entry's, its main one deselected
        bool selected;
        int cmd;
        bool refused;       // once the geometry is known
        bool refusedAtOnce; // before it
    };
    constexpr std::size_t kRawBlock = 2112 * 64;
    const Case cases[] = {
        {"one block in one", 2, kBlock, false, true, CMD_TYPE_WRITE, false, false},
        {"a byte more", 2, kBlock + 1, false, true, CMD_TYPE_WRITE, true, true},
        {"a byte more, of the Tolvo table", 2, kBlock + 1, true, true, CMD_TYPE_WRITE, true, true},
        {"two raw blocks of page+spare", 3, 2 * kRawBlock, false, true, CMD_TYPE_WRITE, false, false},
        {"a byte past two raw blocks", 3, 2 * kRawBlock + 1, false, true, CMD_TYPE_WRITE, true, false},
        {"not selected", 2, kBlock + 1, false, false, CMD_TYPE_WRITE, false, false},
        {"erase only", 2, kBlock + 1, false, true, CMD_TYPE_ERASE, false, false},
        {"an upload in place of the write", 2, kBlock + 1, false, true, CMD_TYPE_WRITE | CMD_TYPE_UPLOAD,
         false, false},
    };
    for (const Case& c : cases) {
        for (const bool geometryKnown : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (geometryKnown ? ", the geometry known" : ", before it"));
            Prepare(c.cmd, false);
            const std::string name = "P" + std::to_string(c.position) + ".bin";
            testsupport::WriteFile(TableFolder() / "IMG" / name, std::string(c.bytes, 'x'));
            CPartition& main = seq->Main(c.position);
            if (c.tolvo) {
                AlsoTolvo(c.position, TableFolder());
                main.selected = 0;
            }
            (c.tolvo ? seq->Tolvo(c.position) : main).selected = c.selected ? 1 : 0;
            seq->HoldTables();
            const bool refused = geometryKnown ? c.refused : c.refusedAtOnce;
            const bool fatal = Fatal([&] { seq->RefuseImagesPastTheirPartitions(geometryKnown); });
            EXPECT_EQ(fatal, refused)
                << testing::PrintToString(Errors()) << testing::PrintToString(Warnings());
            if (refused) {
                EXPECT_THAT(Warnings(),
                            ElementsAre(platform::text::Format(
                                            " Error during erase or programm partition : %d Name : %s ",
                                            c.position, main.name.c_str()),
                                        "Check block margin"));
                EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error during Download Partition"));
            } else {
                EXPECT_THAT(Warnings(), IsEmpty());
            }
            EXPECT_TRUE(fakelink::S().calls.empty()) << fakelink::S().calls.size() << " sends";
            host.ClearReports(0);
        }
    }
}

// The same for an image START could not hold: each one named with why, then the run ends; a partition
// the run does not program, or a run that does not write, goes on.
TEST_F(PartitionSteps, AnImageStartCouldNotHoldIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::vector<int> missing; // positions whose image is removed before START
        bool tolvo;               // position 2 is a Tolvo entry's, its main one deselected
        int deselected;           // a main position taken out of the run, or 0
        int cmd;
        std::vector<int> named; // the positions refused
    };
    const Case cases[] = {
        {"all there", {}, false, 0, CMD_TYPE_WRITE, {}},
        {"one missing", {2}, false, 0, CMD_TYPE_ERASE | CMD_TYPE_WRITE, {2}},
        {"two missing", {1, 2}, false, 0, CMD_TYPE_WRITE, {1, 2}},
        {"one missing, of the Tolvo table", {2}, true, 0, CMD_TYPE_WRITE, {2}},
        {"one missing, not selected", {2}, false, 2, CMD_TYPE_WRITE, {}},
        {"one missing, erase only", {2}, false, 0, CMD_TYPE_ERASE, {}},
        {"one missing, an upload in place of the write", {2}, false, 0, CMD_TYPE_WRITE | CMD_TYPE_UPLOAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.cmd, false);
        for (const int position : c.missing) {
            std::filesystem::remove(TableFolder() / "IMG" / ("P" + std::to_string(position) + ".bin"));
        }
        if (c.tolvo) {
            AlsoTolvo(2, TableFolder());
            seq->Main(2).selected = 0;
        }
        if (c.deselected != 0) {
            seq->Main(c.deselected).selected = 0;
        }
        seq->HoldTables();
        const bool fatal = Fatal([&] { seq->RefuseImagesNotHeld(); });
        EXPECT_EQ(fatal, !c.named.empty()) << testing::PrintToString(Warnings());
        std::vector<testing::Matcher<std::string>> warnings;
        for (const int position : c.named) {
            warnings.push_back(platform::text::Format(
                "Download Partition_%d : Error File : img\\p%d.bin is missing ", position, position));
            warnings.push_back(testing::EndsWith(" does not exist"));
        }
        EXPECT_THAT(Warnings(), testing::ElementsAreArray(warnings));
        EXPECT_THAT(Errors(), c.named.empty()
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{"Err 000 - Error during Download Partition"});
        EXPECT_TRUE(fakelink::S().calls.empty()) << fakelink::S().calls.size() << " sends";
        host.ClearReports(0);
    }
}

// Through a RAM buffer the link library reads the image itself, by the name of START's copy: what it
// reads is the file START held, not a larger one put at the name after START.
TEST_F(PartitionSteps, ThroughTheRamBufferTheLinkReadsTheCopyStartHeldByItsName) {
    for (const uint32_t rxBuffer : {RX_BUFFER_DDRAM, RX_BUFFER_EXTERNAL_RAM}) {
        SCOPED_TRACE(rxBuffer);
        Prepare(CMD_TYPE_WRITE, false);
        seq->Params().RxBufferType = rxBuffer;
        const std::filesystem::path image = TableFolder() / "IMG" / "P2.bin";
        const std::string held = testsupport::ReadFile(image);
        testsupport::WriteFile(TableFolder() / "larger.bin", std::string(3 * kBlock, 'x'));
        {
            std::lock_guard lock(fakelink::S().mutex);
            fakelink::S().onSend = [&](const fakelink::Call& call, uint8_t*, int*) {
                if (call.command == CMD_LD_START_PARTITION) {
                    std::error_code ec;
                    std::filesystem::rename(TableFolder() / "larger.bin", image, ec);
                }
                return 1;
            };
        }
        EXPECT_FALSE(Fatal([&] { seq->ProcessWriteCmd(); })) << testing::PrintToString(Errors());
        EXPECT_THAT(Infos(), Contains("Partition_2 part_2 is programmed"));
        std::vector<fakelink::Call> loads = fakelink::CallsOf(CMD_LD_LOAD_DATA);
        ASSERT_EQ(loads.size(), 3u) << "one write command each";
        const fakelink::Call& load = loads[1];
        EXPECT_THAT(load.fileName, testing::StartsWith("/proc/self/fd/"));
        EXPECT_TRUE(std::string(load.file.begin(), load.file.end()) == held);
        EXPECT_EQ(load.timeoutMs, 1000);
        testsupport::WriteFile(image, held);
        host.ClearReports(0);
    }
}

// A phone of a run whose release folder changed after START names each file whose name no longer leads
// to START's bytes, says "removed" of one that is gone and "checked" of one START's MD5 check compared,
// and what takes the new release. The run's first phone to say it says it in the main log too; the
// others say it on their page alone. A mode change or a new link alone is no change.
TEST_F(PartitionSteps, TheChangeLineNamesEveryFileWhatBecameOfItAndWhatTakesTheNewRelease) {
    const std::string tail =
        " since START: this run goes on with %s; to take the new release, update the %s, STOP and "
        "START, and replug the phones plugged before that START";
    const auto line = [&](const std::string& named, const std::string& kept, const char* lists = "MD5 list") {
        return named + platform::text::Format(tail.c_str(), kept.c_str(), lists);
    };
    const std::filesystem::path link = dir / "link.bin";
    const auto rewrite = [](const std::filesystem::path& f) {
        std::string bytes = testsupport::ReadFile(f);
        bytes[bytes.size() / 2] ^= 0x5A;
        testsupport::RewriteKeepingTime(f, bytes);
    };
    const auto renameOver = [&](const std::filesystem::path& f) {
        testsupport::WriteFile(dir / "beside.bin", std::string(std::filesystem::file_size(f), 'r'));
        std::filesystem::rename(dir / "beside.bin", f);
    };
    const auto image = [&](int place) {
        return (TableFolder() / "IMG" / ("P" + std::to_string(place) + ".bin")).string();
    };
    const std::string boot = (TableFolder() / "swboot.bin").string();
    const std::string tolvoImage = (dir / "tolvo" / "IMG" / "P2.bin").string();
    struct Row {
        const char* what;
        std::function<void()> change;
        std::vector<int> checked;
        std::string told; // empty: nothing
    };
    const Row rows[] = {
        {"nothing changed", [] {}, {2}, ""},
        {"rewritten at its size, its old times put back",
         [&] { rewrite(image(2)); },
         {2},
         line(image(2) + " changed", "the file START checked")},
        {"copied over with another size",
         [&] { testsupport::WriteFile(image(2), "another"); },
         {},
         line(image(2) + " changed", "the file START held")},
        {"renamed over",
         [&] { renameOver(image(2)); },
         {2},
         line(image(2) + " changed", "the file START checked")},
        {"removed",
         [&] { std::filesystem::remove(image(1)); },
         {1},
         line(image(1) + " removed", "the file START checked")},
        {"its mode changed",
         [&] { std::filesystem::permissions(image(2), std::filesystem::perms::owner_read); },
         {2},
         ""},
        {"linked", [&] { std::filesystem::create_hard_link(image(2), link); }, {2}, ""},
        {"the SW boot file and an image changed",
         [&] {
             testsupport::WriteFile(image(3), "another");
             rewrite(boot);
         },
         {0, 1, 2, 3},
         line(boot + " changed, " + image(3) + " changed", "the files START checked")},
        {"one checked, one held without a check",
         [&] {
             renameOver(image(1));
             testsupport::WriteFile(boot, "another");
         },
         {1},
         line(boot + " changed, " + image(1) + " changed",
              "the files START checked (" + image(1) + ") and held (" + boot + ")")},
        {"a file of each table",
         [&] {
             std::filesystem::remove(tolvoImage);
             rewrite(image(3));
         },
         {},
         line(image(3) + " changed, " + tolvoImage + " removed", "the files START held", "MD5 lists")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare(CMD_TYPE_WRITE, false);
        // A Tolvo entry whose file lies in the Tolvo folder.
        std::filesystem::create_directories(dir / "tolvo" / "IMG");
        testsupport::WriteFile(tolvoImage, std::string(3000, 't'));
        AlsoTolvo(2, dir / "tolvo");
        seq->HoldTables();
        for (const int place : row.checked) {
            const SharedHeldFile& file = place == 0
                                             ? seq->MainRelease()->boot
                                             : seq->MainRelease()->images[static_cast<std::size_t>(place)];
            const_cast<HeldFile&>(*file).checked = true; // as START's check marks it
        }
        for (const std::string& f : {image(1), image(2), image(3), boot, tolvoImage}) {
            testsupport::AfterLastChangeTick(f);
        }
        row.change();
        // Two phones of the run.
        seq->TellReleaseChangedSinceStart();
        seq->TellReleaseChangedSinceStart();
        const std::vector<std::string> expected =
            row.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.told};
        EXPECT_EQ(Infos(), expected);
        EXPECT_EQ(Texts(KORVANEAPP_THREADTOMMI_PAGE_INFO), expected);
        EXPECT_THAT(Warnings(), IsEmpty());
        std::error_code ec;
        std::filesystem::remove(link, ec);
        std::filesystem::permissions(
            image(2), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
        host.ClearReports(0);
    }
}

// Written in place, not renamed: a release copied over the image while the station runs makes the file
// at its name longer, shorter, or other bytes of the same length (its old modification time put back or
// not). The phone gets the image START held, whole, and its partition is done.
TEST_F(PartitionSteps, AnImageWrittenInPlaceAfterStartIsSentAsStartHeldIt) {
    constexpr int kAsTheLinkOpensIt = 0;
    struct Case {
        const char* what;
        bool streamed; // through a RAM buffer the link reads the file
        int position;
        int changeAt;          // the command that changes it (the first send of it), or the link's open
        std::size_t bytes;     // its length then
        bool oldTimes = false; // its modification time put back after the rewrite
    };
    // Position 2 holds 1000 bytes in one block; position 1 holds one block and 100 bytes in two.
    const Case cases[] = {
        {"streamed, grown at the start", true, 2, CMD_LD_START_PARTITION, 3 * kBlock},
        {"streamed, cut at the start", true, 2, CMD_LD_START_PARTITION, 500},
        {"streamed, other bytes at the start", true, 2, CMD_LD_START_PARTITION, 1000},
        {"streamed, grown as the link opens it", true, 2, kAsTheLinkOpensIt, 3 * kBlock},
        {"streamed, cut as the link opens it", true, 2, kAsTheLinkOpensIt, 500},
        {"blocks, grown at the start", false, 2, CMD_LD_START_PARTITION, 3 * kBlock},
        {"blocks, cut at the start", false, 2, CMD_LD_START_PARTITION, 500},
        {"blocks, cut after the first block", false, 1, CMD_LD_LOAD_DATA, kBlock + 10},
        {"blocks, other bytes after the first block", false, 1, CMD_LD_LOAD_DATA, kBlock + 100},
        {"blocks, other bytes of the same length after the first block, old times put back", false, 1,
         CMD_LD_LOAD_DATA, kBlock + 100, true},
        {"streamed, other bytes of the same length at the start, old times put back", true, 2,
         CMD_LD_START_PARTITION, 1000, true},
        {"blocks, other bytes while the last block goes", false, 2, CMD_LD_LOAD_DATA, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(CMD_TYPE_WRITE, false);
        seq->Params().RxBufferType = c.streamed ? RX_BUFFER_DDRAM : RX_BUFFER_INTERNAL;
        const std::filesystem::path image =
            TableFolder() / "IMG" / ("P" + std::to_string(c.position) + ".bin");
        const std::string held = testsupport::ReadFile(image);
        // An hour old, so that a rewrite in the same tick as the table's writing still shows.
        const std::filesystem::file_time_type old =
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        std::filesystem::last_write_time(image, old);
        if (c.oldTimes) {
            testsupport::AfterLastChangeTick(image);
        }
        bool changed = false;
        const auto change = [&] {
            if (changed) {
                return;
            }
            changed = true;
            std::ofstream(image, std::ios::binary | std::ios::trunc) << std::string(c.bytes, 'n');
            if (c.oldTimes) {
                std::filesystem::last_write_time(image, old);
            }
        };
        {
            std::lock_guard lock(fakelink::S().mutex);
            fakelink::S().onSend = [&](const fakelink::Call& call, uint8_t*, int*) {
                if (call.command == c.changeAt) {
                    change();
                }
                return 1;
            };
            fakelink::S().onFileSend = [&](const std::string&) {
                if (c.changeAt == kAsTheLinkOpensIt) {
                    change();
                }
            };
        }
        int result = -1;
        EXPECT_FALSE(Fatal([&] {
            result = c.streamed ? seq->DownloadPartitionFile(seq->Main(c.position), 0)
                                : seq->DownloadPartitionBlocks(seq->Main(c.position), 0);
        })) << testing::PrintToString(Errors());
        EXPECT_TRUE(changed);
        EXPECT_EQ(result, 1);
        std::string sent;
        for (const fakelink::Call& load : fakelink::CallsOf(CMD_LD_LOAD_DATA)) {
            const std::vector<uint8_t>& bytes = c.streamed ? load.file : load.tx;
            sent.append(bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(sent == held) << sent.size() << " bytes sent of " << held.size();
        EXPECT_THAT(Warnings(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Partition download done"));
        // The next case starts from the image START held.
        testsupport::WriteFile(image, held);
        host.ClearReports(0);
    }
}

// An image FindImage cannot open is named, and the next line says why: a FIFO or a folder at its name.
// The size block 0's table gets comes from the same open, so such a file leaves the table's size as it
// was.
TEST_F(PartitionSteps, AnImageThatCannotBeOpenedIsNamedAndWhy) {
    struct Case {
        const char* what;
        testsupport::BadFile bad;
        bool streamed;
    };
    const Case cases[] = {
        {"a FIFO at its name, streamed", testsupport::BadFile::Fifo, true},
        {"a FIFO at its name, in blocks", testsupport::BadFile::Fifo, false},
        {"a folder at its name, streamed", testsupport::BadFile::Folder, true},
        {"a folder at its name, in blocks", testsupport::BadFile::Folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(CMD_TYPE_WRITE, false);
        seq->Params().RxBufferType = c.streamed ? RX_BUFFER_DDRAM : RX_BUFFER_INTERNAL;
        const std::filesystem::path image = TableFolder() / "IMG" / "P2.bin";
        std::filesystem::remove(image);
        testsupport::PlaceBadFile(c.bad, image, 0);
        EXPECT_EQ(DownloadOfImageTwo(c.streamed),
                  ImageTwoUnopened(testsupport::RefusalText(c.bad, image, "")));
        // The next case writes its images again.
        std::filesystem::remove_all(image);
        host.ClearReports(0);
    }
}

// The same for an image the user may not read, taken by one the file modes hold back (nobody where the
// run is root's).
TEST_F(PartitionSteps, AnImageWithoutTheRightToReadItIsNamedAndWhy) {
    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "in blocks");
        Prepare(CMD_TYPE_WRITE, false);
        seq->Params().RxBufferType = streamed ? RX_BUFFER_DDRAM : RX_BUFFER_INTERNAL;
        const std::filesystem::path image = TableFolder() / "IMG" / "P2.bin";
        // The folders the other user must enter, so that the image's own mode is what denies it.
        const std::vector<std::filesystem::path> folders = {dir.path(), TableFolder(), TableFolder() / "IMG"};
        using std::filesystem::perms;
        for (const std::filesystem::path& folder : folders) {
            std::filesystem::permissions(folder, perms::owner_all | perms::group_read | perms::group_exec |
                                                     perms::others_read | perms::others_exec);
        }
        // START's copies of the files it can read lie beside them.
        for (const std::filesystem::path& folder : {TableFolder(), TableFolder() / "IMG"}) {
            std::filesystem::permissions(folder, perms::others_write, std::filesystem::perm_options::add);
        }
        std::filesystem::permissions(image, perms::none);
        const testsupport::AnotherUserRun run =
            testsupport::AsAnotherUser([&] { return DownloadOfImageTwo(streamed); }, folders);
        KORVANE_SKIP_UNLESS_RAN(run);
        EXPECT_EQ(*run.text,
                  ImageTwoUnopened(image.string() + " cannot be read (" + std::strerror(EACCES) + ")"));
        // The next case writes its images again.
        std::filesystem::permissions(image, perms::owner_all);
        std::filesystem::remove(image);
        host.ClearReports(0);
    }
}

TEST_F(PartitionSteps, ImageSizesPastTwoGigabytesKeepTheirThirtyTwoBitValue) {
    struct Case {
        int position; // 3 holds a page+spare image of 2048-byte pages with 64 spare bytes
        uint64_t bytes;
        uint32_t imageSize; // as block 0's table and the window hold it
    };
    for (const Case& c : {Case{2, 0xC0000000, 0xC0000000}, Case{3, 2112ull * 0x180000, 0xC0000000},
                          Case{2, 0x100000005, 0xFFFFFFFF}}) {
        SCOPED_TRACE(c.bytes);
        Prepare(CMD_TYPE_WRITE, false);
        // Only the held length is read: no copy of that size is made.
        seq->HoldAtSize(c.position, c.bytes);
        seq->UpdateImageSize(seq->Main(c.position));
        EXPECT_EQ(static_cast<uint32_t>(seq->Main(c.position).image_size), c.imageSize);
    }
}

TEST_F(PartitionSteps, EraseTable) {
    struct Case {
        const char* what;
        int option;
        int cmd;
        uint32_t offset;
        uint32_t length;
        bool block0Update;
        std::vector<std::tuple<uint32_t, uint32_t, int>> erases;
        int empty = 0;                // the position of an empty image (images) or of size 0 (partitions)
        std::size_t fsImageBytes = 0; // the page+spare image of position 3, when not its 2112 x 64 bytes
    };
    const std::vector<Case> cases = {
        {"whole flash, erase and write: block 0 kept",
         ERASE_UPLOAD_COMPLETE,
         0x03,
         0,
         0,
         false,
         {{kBlock, 0, 60000}}},
        {"whole flash, erase alone", ERASE_UPLOAD_COMPLETE, 0x01, 0, 0, false, {{0, 0, 60000}}},
        {"whole flash, erase alone, block 0 rewritten",
         ERASE_UPLOAD_COMPLETE,
         0x01,
         0,
         0,
         true,
         {{kBlock, 0, 60000}}},
        {"custom byte at 0", ERASE_UPLOAD_CUSTOM, 0x01, 0, 1, false, {{0, kBlock, 60000}}},
        {"custom from 0 with write",
         ERASE_UPLOAD_CUSTOM,
         0x03,
         0,
         3 * kBlock,
         false,
         {{kBlock, 2 * kBlock, 60000}}},
        {"custom across blocks",
         ERASE_UPLOAD_CUSTOM,
         0x01,
         kBlock + 5,
         kBlock + 1,
         false,
         {{kBlock, 2 * kBlock, 60000}}},
        // Shorter than a block, but over the boundary: the block of its last byte too.
        {"custom over a block boundary",
         ERASE_UPLOAD_CUSTOM,
         0x01,
         kBlock + kBlock / 2,
         kBlock,
         false,
         {{kBlock, 2 * kBlock, 60000}}},
        {"custom block 0 alone with write: nothing", ERASE_UPLOAD_CUSTOM, 0x03, 0, kBlock, false, {}},
        {"partitions",
         ERASE_UPLOAD_PARTITION,
         0x01,
         0,
         0,
         false,
         {{kBlock, 2 * kBlock, 60000}, {3 * kBlock, kBlock, 60000}, {4 * kBlock, 2 * kBlock, 60000}}},
        {"images",
         ERASE_UPLOAD_BINARY,
         0x01,
         0,
         0,
         false,
         {{kBlock, kBlock + 100, 60000}, {3 * kBlock, 1000, 60000}, {4 * kBlock, kBlock, 60000}}},
        // A length of 0 is "to the end of the flash" to the loader: an empty range erases nothing.
        {"images, one empty",
         ERASE_UPLOAD_BINARY,
         0x01,
         0,
         0,
         false,
         {{kBlock, kBlock + 100, 60000}, {4 * kBlock, kBlock, 60000}},
         2},
        {"partitions, one of size 0",
         ERASE_UPLOAD_PARTITION,
         0x01,
         0,
         0,
         false,
         {{kBlock, 2 * kBlock, 60000}, {4 * kBlock, 2 * kBlock, 60000}},
         2},
        // Its last page, cut short, is still written: its block is erased too.
        {"images, a page+spare image that ends inside a page",
         ERASE_UPLOAD_BINARY,
         0x01,
         0,
         0,
         false,
         {{kBlock, kBlock + 100, 60000}, {3 * kBlock, 1000, 60000}, {4 * kBlock, kBlock + 2048, 60000}},
         0,
         2112 * 64 + 100},
        {"option 4", 4, 0x01, 0, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.cmd);
        CScenario* scenario = target->GetScenario();
        scenario->SetEraseUploadOption(c.option);
        scenario->SetOffset(c.offset);
        scenario->SetLength(c.length);
        seq->FirstBlockUpdate() = c.block0Update ? 1 : 0;
        if (c.empty != 0 && c.option == ERASE_UPLOAD_BINARY) {
            testsupport::WriteFile(TableFolder() / "IMG" / ("P" + std::to_string(c.empty) + ".bin"), "");
        } else if (c.empty != 0) {
            seq->Main(c.empty).size = 0;
        }
        if (c.fsImageBytes != 0) {
            const std::vector<uint8_t> bytes = Pattern(c.fsImageBytes, 3);
            testsupport::WriteFile(TableFolder() / "IMG" / "P3.bin", std::string(bytes.begin(), bytes.end()));
        }
        seq->HoldTables();
        EXPECT_FALSE(Fatal([&] { seq->ProcessEraseCmd(); }));
        EXPECT_EQ(Erases(), c.erases);
        if (c.empty != 0) {
            const std::string n = std::to_string(c.empty);
            EXPECT_THAT(Warnings(),
                        Contains("Partition_" + n + " part_" + n + " is empty. Nothing to erase."));
        }
        if (c.erases.empty() && c.option == ERASE_UPLOAD_CUSTOM) {
            EXPECT_THAT(Warnings(), Contains("Nothing to erase"));
        }
        if (c.option == ERASE_UPLOAD_PARTITION) {
            EXPECT_EQ(fakelink::CallsOf(CMD_LD_SET_PARTITION_NUMBER).size(), 3u);
        }
        host.ClearReports(0);
    }
}

TEST_F(PartitionSteps, EraseEdges) {
    Prepare(CMD_TYPE_ERASE);
    CScenario* scenario = target->GetScenario();
    // A custom length of 0.
    scenario->SetEraseUploadOption(ERASE_UPLOAD_CUSTOM);
    EXPECT_TRUE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_THAT(Infos(), Contains("Erase Custom parameters info : length Null"));
    EXPECT_THAT(Errors(), ElementsAre("Err 310 - Error during erase custom"));
    host.ClearReports(0);

    // A missing image with the "Binary" option, and a position chosen by its Tolvo entry alone.
    std::filesystem::remove(TableFolder() / "IMG" / "P2.bin");
    scenario->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
    seq->SelectTables(true, true);
    CPartition tolvo = seq->Main(2);
    tolvo.index = 5;
    tolvo.offset = static_cast<int>(9 * kBlock);
    tolvo.path = "img\\p1.bin";
    seq->Tolvo(5) = tolvo;
    seq->TolvoFolder() = TableFolder().string();
    seq->Main(1).selected = 0;
    seq->Main(3).selected = 0;
    seq->HoldTables();
    fakelink::Reset();
    seq->Link().UseFunctions(fakelink::Functions());
    seq->OpenFakeLink();
    EXPECT_FALSE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_THAT(Warnings(), Contains("No binary for partition: 2. Nothing to Erase "));
    EXPECT_EQ(Erases(),
              (std::vector<std::tuple<uint32_t, uint32_t, int>>{{9 * kBlock, kBlock + 100, 60000}}));
    host.ClearReports(0);

    // NOR: the estimate, the base address, the time-out.
    seq->SetMemoryType(MEMORY_TYPE_NOR);
    seq->Common().NbBlock = 512;
    scenario->SetEraseUploadOption(ERASE_UPLOAD_COMPLETE);
    fakelink::Reset();
    seq->Link().UseFunctions(fakelink::Functions());
    seq->OpenFakeLink();
    EXPECT_FALSE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_THAT(Infos(), Contains("Erase time estimated: 5 mn, 58 s "));
    EXPECT_EQ(Erases(), (std::vector<std::tuple<uint32_t, uint32_t, int>>{{0, 0, 716800}}));
    host.ClearReports(0);
    scenario->SetEraseUploadOption(ERASE_UPLOAD_CUSTOM);
    scenario->SetOffset(kBlock);
    scenario->SetLength(10 * kBlock);
    EXPECT_FALSE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_THAT(Infos(), Contains("Erase time estimated: 8 s "));
}

TEST_F(PartitionSteps, TheMorvikVariantInitialisesItsFileSystemAfterEveryErase) {
    Prepare(CMD_TYPE_ERASE, true, MEMORY_TYPE_NAND, 8); // a Morvik target
    target->GetScenario()->SetEraseUploadOption(4);
    EXPECT_FALSE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_EQ(fakelink::CallsOf(CMD_LD_INIT_FILE_SYSTEM).size(), 1u);
    EXPECT_THAT(Infos(), Contains("File System Initialized"));
    Answer(CMD_LD_INIT_FILE_SYSTEM, 604);
    EXPECT_TRUE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_THAT(Errors(), ElementsAre("Err 604 - Error during File System Init"));
}

// A job that lacks a table or the boot minor version leaves what the sequencer had of it; what it
// carries replaces the sequencer's.
TEST(PartitionJob, WhatAJobLacksStaysAsTheSequencerHadIt) {
    CPartitionTestSequencer seq;
    SlotJob first;
    first.main.emplace();
    first.main->partitions[1].name = "boot";
    first.main->bootFileName = "first.bin";
    first.main->bootMinorVersion = 2;
    first.tolvo.emplace();
    first.tolvo->partitions[5].name = "cust";
    first.tolvo->file = "tolvo.ptt";
    seq.TakeJob(first);

    SlotJob second;
    second.main.emplace();
    second.main->bootFileName = "second.bin";
    seq.TakeJob(second);
    EXPECT_EQ(seq.BootFileName(), "second.bin");
    EXPECT_EQ(seq.Main(1).name, second.main->partitions[1].name);
    EXPECT_EQ(seq.BootMinorVersion(), 2);
    EXPECT_EQ(seq.Tolvo(5).name, "cust");
    EXPECT_EQ(seq.TolvoFile(), "tolvo.ptt");

    seq.TakeJob(SlotJob{});
    EXPECT_EQ(seq.BootFileName(), "second.bin");
}

} // namespace
} // namespace seqtest

namespace seqtest {
namespace {

// Block 0 of a run: read from a flash holding `flash`, rebuilt from the SW boot file and the table.
class FirstBlockSteps : public PartitionSteps {
protected:
    void Prepare(int cmd, int version = 1, bool swBootTable = false) {
        PartitionSteps::Prepare(cmd, false);
        std::vector<uint8_t> file = SwBootFile(version, 0x3000);
        if (swBootTable) {
            // The SW boot file carries the table of the PTT.
            const std::vector<uint8_t> withTable = GoldenBlock0(version, file, 0x3000, images, 0);
            file = withTable;
        }
        UseSwBoot(version, file);
        seq->BootMajorVersion() = version;
        seq->HoldTables();
    }
    void Update(const std::vector<uint8_t>& flash, bool* fatal = nullptr) {
        seq->Image().assign(kBlock, 0xFF);
        seq->Read() = flash;
        seq->ReadFlashPartitionTable(seq->Read());
        seq->BuildPttPartitionTable();
        ASSERT_EQ(seq->FillFirstBlock(seq->Main(0), FB_SW_BOOT), 1);
        seq->ReadSwBootPartitionTable(seq->Image());
        const bool ended = Fatal([&] { seq->UpdateFirstBlock(); });
        if (fatal != nullptr) {
            *fatal = ended;
        } else {
            EXPECT_FALSE(ended) << testing::PrintToString(Errors());
        }
    }
    std::vector<uint8_t> Golden(uint32_t counter) const {
        return GoldenBlock0(layout, swBoot, kBlock, images, counter);
    }
    std::vector<uint8_t> Erased() const { return std::vector<uint8_t>(kBlock, 0xFF); }
};

TEST_F(FirstBlockSteps, DecisionTable) {
    struct Case {
        const char* what;
        int cmd;
        int option;
        bool swBootTable;
        int flash; // 0 erased, 1 as the run would write it, 2 the same with a SW boot byte changed
        bool update;
        int source;
        std::size_t writes;
    };
    const Case cases[] = {
        {"erased flash, blank SW boot table", 0x03, ERASE_UPLOAD_PARTITION, false, 0, true,
         PTT_UPDATE_FROM_PTT, 1},
        {"same SW boot and tables", 0x03, ERASE_UPLOAD_PARTITION, false, 1, false, PTT_UPDATE_NONE, 0},
        {"SW boot changed", 0x03, ERASE_UPLOAD_PARTITION, false, 2, true, PTT_UPDATE_FROM_PTT, 1},
        {"complete erase, blank SW boot table", 0x03, ERASE_UPLOAD_COMPLETE, false, 1, true,
         PTT_UPDATE_FROM_PTT, 1},
        // NAND with the signature bit: block 0 in two parts.
        {"signature bit, blank SW boot table", 0x13, ERASE_UPLOAD_PARTITION, false, 1, true,
         PTT_UPDATE_FROM_PTT, 2},
        {"erased flash, table in the SW boot", 0x03, ERASE_UPLOAD_PARTITION, true, 0, true,
         PTT_UPDATE_FROM_SW_BOOT, 1},
        {"erase only: decided, not written", 0x01, ERASE_UPLOAD_PARTITION, false, 0, true,
         PTT_UPDATE_FROM_PTT, 0},
        {"upload: nothing decided", 0x08, ERASE_UPLOAD_PARTITION, false, 0, false, PTT_UPDATE_NONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.cmd, 1, c.swBootTable);
        target->GetScenario()->SetEraseUploadOption(c.option);
        std::vector<uint8_t> flash = c.flash == 0 ? Erased() : Golden(5);
        if (c.flash == 2) {
            flash[0x900] ^= 0xFF;
        }
        Update(flash);
        EXPECT_EQ(seq->FirstBlockUpdate() != 0, c.update);
        EXPECT_EQ(seq->PttUpdateSource(), c.source);
        EXPECT_EQ(fakelink::CallsOf(CMD_LD_LOAD_DATA).size(), c.writes);
        if (c.writes != 0) {
            const std::vector<fakelink::Call> writes = fakelink::CallsOf(CMD_LD_LOAD_DATA);
            const std::vector<uint8_t> golden = Golden(c.flash == 0 ? 1 : 6);
            EXPECT_EQ(FirstDifference(writes[0].tx, std::span(golden).first(writes[0].tx.size())), -1)
                << "block 0 as written";
            EXPECT_EQ(fakelink::CallsOf(CMD_LD_ERASE).size(), 1u);
        }
    }
}

TEST_F(FirstBlockSteps, CounterTable) {
    struct Case {
        int version;
        uint32_t old;
        uint32_t next; // 0: none written
        const char* text;
    };
    for (const Case& c :
         {Case{1, 0xFFFFFFFF, 1, "FirstBlock counter = 1"}, Case{1, 5, 6, "FirstBlock counter : 5"},
          Case{3, 0x0BFFFFFF, 0x0C000000, "FirstBlock counter : 201326591"},
          Case{4, 0x0C000000, 1, "FirstBlock counter = 1"}, Case{5, 5, 0, nullptr}}) {
        SCOPED_TRACE(c.version);
        Prepare(CMD_TYPE_ERASE, c.version);
        std::vector<uint8_t> flash = Erased();
        PutU32(flash, 0x3FBC, c.old);
        Update(flash);
        if (c.next != 0) {
            EXPECT_EQ(U32Of(seq->Image(), 0x3FBC), c.next);
            EXPECT_THAT(Infos(), Contains(c.text));
        } else {
            EXPECT_EQ(U32Of(seq->Image(), 0x3FBC), 0xFFFFFFFFu) << "layout 5 keeps no counter";
        }
        host.ClearReports(0);
    }
}

TEST_F(FirstBlockSteps, EveryLayoutPlacesTheTableAndKeepsAGapItsOwnBytes) {
    for (int version = 1; version <= 5; ++version) {
        SCOPED_TRACE(version);
        // Layout 5 always takes the SW boot file's own table.
        Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE, version, version == 5);
        Update(Erased());
        EXPECT_EQ(FirstDifference(seq->Image(), Golden(1)), -1);
    }
    // Position 2 without an id: slot 2 keeps what the SW boot file has there, slot 3 is partition 3's.
    Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE, 3);
    seq->Main(2).id = 0;
    Update(Erased());
    std::vector<TestImage> withGap = {images[0], images[2]};
    EXPECT_EQ(FirstDifference(seq->Image(), GoldenBlock0(3, swBoot, kBlock, withGap, 1)), -1);
    // The next run finds what it would write: block 0 stays.
    const std::vector<uint8_t> written = seq->Image();
    Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE, 3);
    seq->Main(2).id = 0;
    Update(written);
    EXPECT_EQ(seq->FirstBlockUpdate(), 0);
    EXPECT_THAT(fakelink::CallsOf(CMD_LD_LOAD_DATA), IsEmpty());
}

TEST_F(FirstBlockSteps, ASecureNandChipGetsBlockZeroInTwoPartsLeavingTheLastPageOfPartOne) {
    Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE);
    seq->SecureChip() = 1;
    Update(Erased());
    const std::vector<fakelink::Call> writes = fakelink::CallsOf(CMD_LD_LOAD_DATA);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].tx.size(), 0x4000u - 2048);
    EXPECT_EQ(writes[1].tx.size(), 0x10000u);
    const std::vector<uint8_t> golden = Golden(1);
    EXPECT_EQ(FirstDifference(writes[0].tx, std::span(golden).first(0x3800)), -1);
    EXPECT_EQ(FirstDifference(writes[1].tx, std::span(golden).subspan(0x4000, 0x10000)), -1);
    const std::vector<fakelink::Call> addresses = fakelink::CallsOf(CMD_LD_SET_ADD);
    ASSERT_GE(addresses.size(), 2u);
    EXPECT_EQ(U32Of(addresses[addresses.size() - 2].tx), 0u);
    EXPECT_EQ(U32Of(addresses.back().tx), 0x4000u);
}

TEST_F(FirstBlockSteps, PositionsWithAMarginOfMinusOneAreNamedAfterTheBlockDecision) {
    struct Case {
        const char* what;
        int cmd;
        int margin; // of position 2
        int id;     // of position 2
        bool named;
    };
    const Case cases[] = {
        {"margin -1", CMD_TYPE_ERASE | CMD_TYPE_WRITE, -1, 0x20, true},
        {"margin -1, erase only", CMD_TYPE_ERASE, -1, 0x20, true},
        {"margin 0", CMD_TYPE_ERASE | CMD_TYPE_WRITE, 0, 0x20, false},
        {"margin -2", CMD_TYPE_ERASE | CMD_TYPE_WRITE, -2, 0x20, false},
        {"margin -1 without an id", CMD_TYPE_ERASE | CMD_TYPE_WRITE, -1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.cmd);
        seq->Main(2).margin = c.margin;
        seq->Main(2).id = c.id;
        Update(Erased());
        const std::vector<std::string> warnings = Warnings();
        // Only position 2 is named, after everything else of the step.
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Check block margin"), c.named ? 1 : 0);
        if (c.named) {
            ASSERT_GE(warnings.size(), 2u);
            EXPECT_THAT(std::vector<std::string>(warnings.end() - 2, warnings.end()),
                        ElementsAre(" Error during erase or programm partition : 2 Name : part_2 ",
                                    "Check block margin"));
        }
        host.ClearReports(0);
    }
}

TEST_F(FirstBlockSteps, APositionWithoutASlotIsRefusedBeforeAnythingIsWritten) {
    Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE, 1);
    CPartition extra = seq->Main(2);
    extra.index = 17;
    extra.offset = static_cast<int>(20 * kBlock);
    seq->Main(17) = extra;
    bool fatal = false;
    Update(Erased(), &fatal);
    EXPECT_TRUE(fatal);
    EXPECT_THAT(
        Errors(),
        ElementsAre(
            "Err 000 - Partition 17 does not fit in the partition table of SW boot layout 1 (16 entries)"));
    EXPECT_THAT(fakelink::CallsOf(CMD_LD_ERASE), IsEmpty());
    EXPECT_THAT(fakelink::CallsOf(CMD_LD_LOAD_DATA), IsEmpty());
    // Layout 3 has 32 slots.
    Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE, 3);
    seq->Main(17) = extra;
    Update(Erased());
}

TEST_F(FirstBlockSteps, SwBootFileProblemsEndTheRunBeforeAWrite) {
    struct Case {
        const char* what;
        int version;
        std::size_t size;
        const char* error;
        const char* name = "swboot.bin"; // as the table names it
    };
    // A SW boot file beside the table's folder: a name that leads there is no file of the table.
    testsupport::WriteFile(dir / "outside.bin", std::string(0x3000, 'o'));
    for (const Case& c : {Case{"no layout", -1, 0x3000, "Err 000 - No Boot File Version found "},
                          Case{"larger than a block", 1, kBlock + 1,
                               "Err 000 - SW Boot File too large swboot.bin (actual: 131073 / maxi: 131072)"},
                          Case{"missing", 1, 0, "Err 000 - SW Boot file doesn't exist swboot.bin"},
                          Case{"out of the table's folder", 1, 0x3000,
                               "Err 000 - SW Boot file doesn't exist ../outside.bin", "../outside.bin"},
                          // nullptr: the file's absolute name
                          Case{"absolute", 1, 0x3000, nullptr, nullptr}}) {
        SCOPED_TRACE(c.what);
        PartitionSteps::Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE, false);
        seq->BootMajorVersion() = c.version;
        if (c.size == 0) {
            std::filesystem::remove(TableFolder() / "swboot.bin");
        } else {
            testsupport::WriteFile(TableFolder() / "swboot.bin", std::string(c.size, 'b'));
        }
        const std::string name = c.name != nullptr ? c.name : (dir / "outside.bin").string();
        seq->BootFileName() = name;
        seq->HoldTables();
        const std::string error =
            c.error != nullptr ? c.error : "Err 000 - SW Boot file doesn't exist " + name;
        seq->Image().assign(kBlock, 0xFF);
        EXPECT_TRUE(Fatal([&] { seq->FillFirstBlock(seq->Main(0), FB_SW_BOOT); }));
        EXPECT_THAT(Errors(), ElementsAre(error));
        host.ClearReports(0);
    }
}

// Block 0 takes the SW boot file START held, whatever took its name after: another file renamed onto it,
// the file written in place at the same size with its old times put back, or the file removed.
TEST_F(FirstBlockSteps, BlockZeroTakesTheSwBootFileStartHeld) {
    enum class Change { None, RenamedOver, InPlaceOldTimes, Removed };
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"unchanged", Change::None},
        {"renamed over", Change::RenamedOver},
        {"in place at the same size with its old times put back", Change::InPlaceOldTimes},
        {"removed", Change::Removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE);
        const std::filesystem::path file = TableFolder() / "swboot.bin";
        testsupport::AfterLastChangeTick(file);
        std::vector<uint8_t> other = swBoot;
        other[0] ^= 0xFF;
        const std::string otherText(other.begin(), other.end());
        if (c.change == Change::RenamedOver) {
            testsupport::WriteFile(TableFolder() / "release.bin", otherText);
            std::filesystem::rename(TableFolder() / "release.bin", file);
        } else if (c.change == Change::InPlaceOldTimes) {
            testsupport::RewriteKeepingTime(file, otherText);
        } else if (c.change == Change::Removed) {
            std::filesystem::remove(file);
        }
        seq->Image().assign(kBlock, 0xFF);
        EXPECT_FALSE(Fatal([&] { seq->FillFirstBlock(seq->Main(0), FB_SW_BOOT); }))
            << testing::PrintToString(Errors());
        EXPECT_EQ(FirstDifference(std::span(seq->Image()).first(swBoot.size()), swBoot), -1);
        testsupport::WriteFile(file, std::string(swBoot.begin(), swBoot.end()));
        host.ClearReports(0);
    }
}

// A release copied in at an image's name while a phone's run goes, after block 0's table took its size
// and before its partition starts, renamed onto the name or written in place: the phone gets the file
// START held, with the size block 0's table holds, and the erase covers it. The same for the Tolvo
// table's images between their erase and their download.
TEST_F(FirstBlockSteps, AnImageReplacedWhileTheRunGoesIsSentAsStartHeldIt) {
    struct Case {
        const char* what;
        bool tolvo;   // the image of Tolvo position 5, else that of main position 2
        bool inPlace; // written in place, else a file renamed onto its name
        int changeAt; // the first send of this command changes it
        bool streamed;
    };
    // The first erase command is block 0's, the first start-partition command position 1's.
    const Case cases[] = {
        {"renamed at the first erase, in blocks", false, false, CMD_LD_ERASE, false},
        {"renamed at the first erase, streamed", false, false, CMD_LD_ERASE, true},
        {"renamed as the programming starts, in blocks", false, false, CMD_LD_START_PARTITION, false},
        {"written in place at the first erase, in blocks", false, true, CMD_LD_ERASE, false},
        {"written in place at the first erase, streamed", false, true, CMD_LD_ERASE, true},
        {"Tolvo, renamed as the programming starts, streamed", true, false, CMD_LD_START_PARTITION, true},
        {"Tolvo, renamed as the programming starts, in blocks", true, false, CMD_LD_START_PARTITION, false},
        {"Tolvo, written in place as the programming starts, in blocks", true, true, CMD_LD_START_PARTITION,
         false},
    };
    constexpr std::size_t kReleaseBytes = 5000; // still within the partition's one block
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(CMD_TYPE_ERASE | CMD_TYPE_WRITE);
        target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
        seq->Params().RxBufferType = c.streamed ? RX_BUFFER_DDRAM : RX_BUFFER_INTERNAL;
        const int index = c.tolvo ? 5 : 2;
        const std::filesystem::path image = TableFolder() / "IMG" / ("P" + std::to_string(index) + ".bin");
        if (c.tolvo) {
            CPartition tolvo = seq->Main(2);
            tolvo.index = 5;
            tolvo.offset = static_cast<int>(9 * kBlock);
            tolvo.path = "img\\p5.bin";
            tolvo.name = "part_5";
            seq->Tolvo(5) = tolvo;
            seq->TolvoFolder() = TableFolder().string();
            seq->SelectTables(true, true);
            const std::vector<uint8_t> bytes = Pattern(1000, 5);
            testsupport::WriteFile(image, std::string(bytes.begin(), bytes.end()));
            seq->HoldTables();
        }
        const uint32_t offset = static_cast<uint32_t>(c.tolvo ? seq->Tolvo(5).offset : seq->Main(2).offset);
        const std::string first = testsupport::ReadFile(image);
        // An hour old, so that a rewrite in the same tick still shows.
        std::filesystem::last_write_time(image, std::filesystem::file_time_type::clock::now() -
                                                    std::chrono::hours(1));
        const std::vector<uint8_t> release = Pattern(kReleaseBytes, 7);
        testsupport::WriteFile(TableFolder() / "release.bin", std::string(release.begin(), release.end()));
        bool changed = false;
        {
            std::lock_guard lock(fakelink::S().mutex);
            fakelink::S().onSend = [&](const fakelink::Call& call, uint8_t*, int*) {
                if (call.command == c.changeAt && !changed) {
                    changed = true;
                    if (c.inPlace) {
                        std::ofstream(image, std::ios::binary | std::ios::trunc)
                            << std::string(release.begin(), release.end());
                    } else {
                        std::filesystem::rename(TableFolder() / "release.bin", image);
                    }
                }
                return 1;
            };
        }
        // The run from its look at the images on: block 0 (from a blank flash), the erase, the
        // programming.
        for (int i = 1; i <= kMaxPartitions; ++i) {
            if (seq->Main(i).index != -1) {
                seq->UpdateImageSize(seq->Main(i));
            }
        }
        Update(Erased());
        const bool fatal = Fatal([&] {
            seq->ProcessEraseCmd();
            seq->ProcessWriteCmd();
        });
        ASSERT_TRUE(changed);

        const std::vector<fakelink::AddressedCall> loads =
            fakelink::AddressedCallsOf(CMD_LD_LOAD_DATA, CMD_LD_SET_ADD);
        ASSERT_FALSE(loads.empty());
        ASSERT_EQ(loads[0].address, 0u) << "block 0 goes first";
        const std::vector<uint8_t>& block0 = loads[0].call.tx;
        ASSERT_EQ(block0.size(), kBlock);
        // Position 2's entry of layout 1: its image size at byte 8.
        EXPECT_EQ(U32Of(block0, 0x7C0 - 64 + 8), 1000u) << "block 0's table";
        std::string sent;
        for (const fakelink::AddressedCall& load : loads) {
            if (load.address == offset) {
                const std::vector<uint8_t>& bytes = c.streamed ? load.call.file : load.call.tx;
                sent.append(bytes.begin(), bytes.end());
            }
        }
        uint32_t erased = 0;
        for (const auto& [address, length, timeout] : Erases()) {
            if (address == offset) {
                erased = length;
            }
        }
        EXPECT_EQ(erased, first.size()) << "the erase takes the length START held";
        EXPECT_FALSE(fatal) << testing::PrintToString(Errors());
        EXPECT_EQ(sent.size(), first.size());
        EXPECT_TRUE(sent == first) << "the file START held";
        EXPECT_THAT(Infos(),
                    Contains(platform::text::Format("Partition_%d part_%d is programmed", index, index)));
        host.ClearReports(0);
    }
}

} // namespace
} // namespace seqtest

namespace seqtest {
namespace {

TEST_F(PartitionSteps, ANorBlockZeroThatIsNoMultipleOfTheFrameEndsOnAShortRead) {
    Prepare(CMD_TYPE_WRITE, true, MEMORY_TYPE_NOR);
    seq->Common().BlockSizeBytes = 0x8800;
    std::vector<uint8_t> block(0x8800);
    EXPECT_EQ(seq->LD_ReadFirstBlock(block), 1);
    const std::vector<fakelink::Call> reads = fakelink::CallsOf(CMD_LD_READ_DATA);
    ASSERT_EQ(reads.size(), 9u);
    EXPECT_EQ(reads.front().rxLength, 4096);
    EXPECT_EQ(reads.back().rxLength, 2048);
}

TEST_F(PartitionSteps, ARangeEndingWhereTheNextPartitionStartsIsOfItsOwnKind) {
    Prepare(CMD_TYPE_UPLOAD, false);
    target->GetScenario()->SetUploadMode(UPLOAD_MODE_AUTO);
    // Partition 2 (plain) holds block 3; partition 3 (page+spare) starts at block 4.
    EXPECT_FALSE(Fatal(
        [&] { seq->LD_UploadData(3 * kBlock, kBlock, (dir / "range.bin").string(), ERASE_UPLOAD_CUSTOM); }));
    EXPECT_THAT(Warnings(), IsEmpty());
    const std::vector<fakelink::Call> modes = fakelink::CallsOf(CMD_LD_SET_PARTITION_MODE);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(U32Of(modes[0].tx), 0u) << "standard mode";
    EXPECT_EQ(std::filesystem::file_size(dir / "range.bin"), kBlock);
    // One byte more reaches the page+spare partition.
    host.ClearReports(0);
    EXPECT_FALSE(Fatal([&] {
        seq->LD_UploadData(3 * kBlock, kBlock + 1, (dir / "range.bin").string(), ERASE_UPLOAD_CUSTOM);
    }));
    EXPECT_THAT(Warnings(),
                ElementsAre("-> Different partition types, Upload will be done in Standard mode"));
}

TEST_F(PartitionSteps, ARawUploadOfAPlainImageReadsEveryPageItLiesIn) {
    struct Case {
        uint32_t imageBytes;
        uint64_t fileBytes; // whole pages of 2048 bytes, each with its 64 spare bytes
    };
    for (const Case& c : {Case{1000, 2112}, Case{2049, 2 * 2112}, Case{4096, 2 * 2112}}) {
        SCOPED_TRACE(c.imageBytes);
        Prepare(CMD_TYPE_UPLOAD, false);
        target->GetScenario()->SetUploadMode(UPLOAD_MODE_RAW);
        const std::filesystem::path file = dir / "image.bin";
        EXPECT_FALSE(
            Fatal([&] { seq->LD_UploadData(3 * kBlock, c.imageBytes, file.string(), ERASE_UPLOAD_BINARY); }));
        EXPECT_EQ(std::filesystem::file_size(file), c.fileBytes);
        host.ClearReports(0);
    }
}

TEST_F(PartitionSteps, AReservoirControlBlockPastTheBufferIsRefusedWithoutATransfer) {
    Prepare(CMD_TYPE_WRITE, false);
    seq->BootMinorVersion() = 2;
    seq->Params().ReservoirSize = 0xFFFFFFFF; // (size + 4) × 4 in 32 bits would be 12
    EXPECT_TRUE(Fatal([&] { seq->InitBadBlockManagement(std::span(seq->RcbBuffer())); }));
    EXPECT_THAT(Errors(), ElementsAre("Err 107 - Error during Init Bad Block Management"));
    EXPECT_THAT(fakelink::CallsOf(CMD_LD_INIT_BBM), IsEmpty());
}

} // namespace
} // namespace seqtest
