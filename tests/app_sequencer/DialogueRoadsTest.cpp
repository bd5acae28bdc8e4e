// Every built-in target from START to its loader's parameter frame, through the real link libraries on
// simulated USB and serial phones: the boot-ROM dialogue, the one- or two-stage loader download, the
// loader dialogue and the flash database lookup.

#include "DialogueRoads.h"

#include <gmock/gmock.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

struct RoadCase {
    int target;
    bool usb;
};

std::vector<RoadCase> AllRoads() {
    std::vector<RoadCase> cases;
    for (int id = 1; id <= 16; ++id) {
        if (id != 10) { // Dunaro-1 has no USB download
            cases.push_back({id, true});
        }
        cases.push_back({id, false});
    }
    return cases;
}

class Roads : public DialogueFixture, public testing::WithParamInterface<RoadCase> {
protected:
    std::vector<uint32_t> PhaseResults() const {
        std::vector<uint32_t> out;
        for (uint32_t m : host.Messages(0)) {
            if (m >= KORVANEAPP_THREADTOMMI_INIT_DONE && m <= KORVANEAPP_THREADTOMMI_FINISH) {
                out.push_back(m);
            }
        }
        return out;
    }
};

TEST_P(Roads, ReachTheLoadersParameterFrame) {
    const RoadCase& c = GetParam();
    Prepare(c.target, c.usb);
    const bool twoStage = seq->NeedsLoaderOfMainLoader() != 0;
    const std::string keys = "Target=" + std::to_string(c.target) + "\nReenumerateDelay=0\nRecord=1\n";
    RoadPhone phone;
    ASSERT_TRUE(Serve(c.usb, keys, 20 + c.target, phone));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty());
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING), IsEmpty());
    EXPECT_EQ(framesSent, 1);

    std::vector<uint32_t> phases;
    if (!c.usb) {
        phases.push_back(KORVANEAPP_THREADTOMMI_INIT_DONE);
    }
    if (twoStage) {
        phases.push_back(KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE);
    }
    phases.push_back(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    phases.push_back(KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(PhaseResults(), phases);

    const std::vector<std::string> infos = host.Texts(0, KORVANEAPP_THREADTOMMI_INFO);
    EXPECT_THAT(infos, Contains("Boot rom initialization complete"));
    EXPECT_THAT(infos, Contains("Main Loader has been started."));
    EXPECT_THAT(infos, Contains(std::string("Loader version: ") + kSimLoaderVersion));
    const int memory = MemoryTypeOfLocation(*target);
    const char* detected = memory == MEMORY_TYPE_NOR      ? "Nor Flash memory "
                           : memory == MEMORY_TYPE_NAND   ? "Nand Flash memory "
                           : memory == MEMORY_TYPE_PELLIX ? "Pellix Flash memory "
                                                          : "?";
    EXPECT_THAT(infos, Contains(testing::StartsWith(detected)));
    // The loader's transfer size is the link's packet size from now on.
    EXPECT_EQ(seq->Record().packet_size, static_cast<int32_t>(seq->Params().TransferSize));
    EXPECT_EQ(seq->Record().transfer_size, static_cast<int32_t>(seq->Params().TransferSize));

    EXPECT_EQ(phone.Inspect([](phonesim::PhoneCore& core) { return core.Current(); }),
              phonesim::PersonalityKind::MainLoader);
    auto calls = [&](int command) {
        return phone.Inspect([command](phonesim::PhoneCore& core) { return core.Calls(command); });
    };
    // The loader of the main loader gets a frame of its own, but for the Dunaro serial first stage.
    const bool dunaroSerial = target->IsDunaroFamily() == 1 && !c.usb;
    EXPECT_EQ(calls(CMD_LD_SET_PARAMETERS), twoStage && !dunaroSerial ? 2u : 1u);
    EXPECT_EQ(calls(CMD_BR_UART_SYNCHRO) > 0, dunaroSerial) << "the serial synchronisation of Dunaro";
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, Roads, testing::ValuesIn(AllRoads()),
                         [](const testing::TestParamInfo<RoadCase>& c) {
                             return std::string(c.param.usb ? "Usb" : "Serial") +
                                    std::to_string(c.param.target);
                         });

} // namespace
} // namespace seqtest
