// The program's LOADER resources as the build makes them from a folder of loader files (here a fixture
// folder: 239.bin and 249.bin, loader images the simulated phone runs, other than its stand-ins): the
// table holds exactly the folder's files under their ids, and a run with it sends those bytes.

#include "DialogueRoads.h"
#include "TestSupport.h"

#include "phonesim/core/LoaderImage.h"
#include "window/ProgramLoaders.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

namespace seqtest {
namespace {

const std::filesystem::path kFolder =
    std::filesystem::path(KORVANE_FIXTURES_DIR) / "app_gui" / "station-loaders";

std::vector<uint8_t> FileBytes(int id) {
    const std::string text = testsupport::ReadFile(kFolder / (std::to_string(id) + ".bin"));
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(ProgramLoaders, HoldTheFolderFilesUnderTheirIdsAndNothingElse) {
    std::map<int, std::vector<uint8_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
        const int id = std::stoi(entry.path().stem().string());
        files[id] = FileBytes(id);
    }
    std::map<int, std::vector<uint8_t>> held;
    for (const auto& [id, bytes] : ProgramLoaderResources()) {
        held[id].assign(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(held, files);
    std::vector<int> ids;
    for (const auto& [id, bytes] : held) {
        ids.push_back(id);
    }
    EXPECT_THAT(ids, ElementsAre(239, 249));
}

struct RunCase {
    int target;
    bool usb;
    std::vector<int> sent; // the loaders the run sends, the boot ROM's first
};

class StationLoaders : public DialogueFixture, public testing::WithParamInterface<RunCase> {
protected:
    StationLoaders() { loaderResources = ProgramLoaderResources(); }
};

// The one-stage Velbo-1 takes 239; Velbo-1_Morvik boots 239 as the loader of its main loader 249, which
// 239 brings into the S/D-DRAM. Each image the phone holds is the file's, with the link tag in the image
// the boot ROM receives.
TEST_P(StationLoaders, TheRunSendsTheFilesBytes) {
    const RunCase& c = GetParam();
    Prepare(c.target, c.usb);
    RoadPhone phone;
    ASSERT_TRUE(
        Serve(c.usb, "Target=" + std::to_string(c.target) + "\nReenumerateDelay=0\n", 30 + c.target, phone));
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(framesSent, 1);

    struct Held {
        std::vector<uint8_t> internalRam, sdram;
        bool started[2] = {false, false};
    };
    const std::size_t bootSize = FileBytes(c.sent[0]).size();
    const std::size_t secondSize = c.sent.size() > 1 ? FileBytes(c.sent[1]).size() : 0;
    auto look = [&](phonesim::PhoneCore& core) {
        Held h;
        phonesim::Chip& chip = core.GetChip();
        phonesim::Bytes bytes;
        chip.InternalRam().Read(0, bootSize, false, bytes);
        h.internalRam.assign(bytes.begin(), bytes.end());
        if (secondSize != 0 && chip.Sdram() != nullptr) {
            chip.Sdram()->Read(0, secondSize, false, bytes);
            h.sdram.assign(bytes.begin(), bytes.end());
        }
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            h.started[i] = chip.StartedSinceBoot(static_cast<uint32_t>(c.sent[i]));
        }
        return h;
    };
    const Held held = phone.Inspect(look);

    std::vector<uint8_t> boot = FileBytes(c.sent[0]);
    const std::string tag = c.usb ? "USBH" : "UART";
    std::copy(tag.begin(), tag.end(), boot.begin() + phonesim::kLinkTagOffset);
    EXPECT_EQ(held.internalRam, boot) << "the boot ROM's image";
    EXPECT_TRUE(held.started[0]);
    if (c.sent.size() > 1) {
        EXPECT_EQ(held.sdram, FileBytes(c.sent[1])) << "the main loader, through the first";
        EXPECT_TRUE(held.started[1]);
    }
    EXPECT_THAT(Infos(), Contains(std::string("Loader version: ") + kSimLoaderVersion));
}

INSTANTIATE_TEST_SUITE_P(Velbo, StationLoaders,
                         testing::Values(RunCase{14, true, {239}}, RunCase{14, false, {239}},
                                         RunCase{15, true, {239, 249}}, RunCase{15, false, {239, 249}}),
                         [](const testing::TestParamInfo<RunCase>& c) {
                             return std::string(c.param.usb ? "Usb" : "Serial") +
                                    std::to_string(c.param.target);
                         });

using StationLoaderGaps = DialogueFixture;

// A target whose loader the folder lacks: the run does not start, and the main log names the loader.
TEST_F(StationLoaderGaps, ALoaderTheFolderLacksIsAMissingResource) {
    loaderResources = ProgramLoaderResources();
    UseTarget(16); // Velbo-2_Linux: 244
    EXPECT_FALSE(seq->InitSeq());
    EXPECT_THAT(Log(), testing::HasSubstr(",0,APPLI,ERROR,2,Error in Read Loader ressource\n"));
    EXPECT_THAT(
        Log(),
        testing::HasSubstr(
            ",0,APPLI,ERROR,2,  Loader 244 (mainloader_id=244) is not in this build's LOADER table\n"));
}

} // namespace
} // namespace seqtest
