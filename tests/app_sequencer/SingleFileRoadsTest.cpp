// Whole single-binary runs through the dispatch on simulated phones, through libkvrusb.so and
// libkvruart.so loaded by name: RAM through the boot ROM, every flash type and S/D-DRAM through the
// loader, the signature phases, uploads, and the slots built by sequencer kind.

#include "SingleFileFixture.h"

#include "link/LinkCommands.h"

#include <gmock/gmock.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

constexpr const char* kAesKey = "00112233445566778899AABBCCDDEEFF";

// Lets one test body run over USB or serial and ask the phone of that run the same questions.
// Signed builds the expected memory content after a signature run: the original image with only
// the signature area replaced.
class SingleFileRuns : public SingleFileRoads {
protected:
    void Serve(const std::string& keys, bool serial) { serial ? ServeSerial(keys) : ServeUsb(keys); }
    // The image as it must stand in memory once signed: the chip's signature at its area.
    std::vector<uint8_t> Signed(std::vector<uint8_t> image, uint32_t offset) {
        const std::vector<uint8_t> signature = ChipSignature();
        // Writes the chip's full signature length from the offset, so the image must reach at
        // least that far.
        std::copy(signature.begin(), signature.end(), image.begin() + offset);
        return image;
    }
    uint32_t Calls(int command) {
        return WithPhone([&](phonesim::PhoneCore& phone) { return phone.Calls(command); });
    }
    phonesim::PersonalityKind Running() {
        return WithPhone([](phonesim::PhoneCore& phone) { return phone.Current(); });
    }
};

// With the write command alone, the image loaded into RAM starts without an execute command. RAM
// must equal the file byte for byte, since no signature was asked for.
TEST_F(SingleFileRuns, RamOfAnOpenChipStartsTheUnsignedImageItself) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "USB");
        const std::vector<uint8_t> app = AppImage(4000);
        UseTarget(14, MEMORY_DEVICE_SCRAM, CMD_TYPE_WRITE, app);
        SetUpRun();
        Serve("Target=14\n", serial);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Application executed"));
        EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_FINISH);
        EXPECT_EQ(RamAt(target->GetCurrentMemoryDevice()->GetBaseAddress(), app.size()), app);
        EXPECT_EQ(Running(), phonesim::PersonalityKind::Application);
        EXPECT_EQ(Calls(CMD_BR_EXECUTE) + Calls(CMD_BR_EXECUTE_DELAYED), 0u) << "it started by itself";
        // Ends the serial phone, so WithPhone turns back to the USB phone and COM7 is free for
        // another.
        serialPhone.reset();
    }
}

// The signature area is 20 bytes at 0x400, inside the 4000-byte body. The run first loads the
// image and obtains the signature, then writes it and executes, so RAM must differ from the file
// in that area only.
TEST_F(SingleFileRuns, RamWithASignatureTakesBothPhasesAndRuns) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "USB");
        const uint32_t offset = 0x400;
        const std::vector<uint8_t> app = AppImage(4000, offset, 20);
        UseTarget(14, MEMORY_DEVICE_SCRAM, CMD_TYPE_WRITE | CMD_TYPE_EXEC | CMD_TYPE_CALCSIG, app);
        SetUpRun();
        Serve("Target=14\n", serial);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(host.Messages(0), Contains(KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED));
        EXPECT_THAT(Infos(), Contains("Signature written"));
        EXPECT_THAT(Infos(), Contains("Application running"));
        EXPECT_EQ(Infos().back(), "Process done");
        EXPECT_THAT(Texts(KORVANEAPP_THREADTOMMI_STATUS), Contains("Signature written"));
        EXPECT_EQ(RamAt(target->GetCurrentMemoryDevice()->GetBaseAddress(), app.size()), Signed(app, offset));
        EXPECT_EQ(Running(), phonesim::PersonalityKind::Application);
        serialPhone.reset();
    }
}

// Phone and host hold the same key here, so the signature that is written matches the chip and the
// image starts.
TEST_F(SingleFileRuns, AProtectedChipStartsTheImageOnlyWithItsSignature) {
    testsupport::WriteFile(dir / "key.txt", kAesKey);
    testsupport::WriteFile(dir / "SecretKey.txt", kAesKey);
    const uint32_t offset = 0x400;
    const std::vector<uint8_t> app = AppImage(4000, offset, 20);
    // Protected: the signature is asked for without the signature command.
    UseTarget(14, MEMORY_DEVICE_SCRAM, CMD_TYPE_WRITE | CMD_TYPE_EXEC, app);
    SetUpRun();
    // The phone reads its key from the file named here; the same text stands in SecretKey.txt.
    ServeUsb("Target=14\nProtection=aes\nAesKeyFile=" + (dir / "key.txt").string() + "\n");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(RamAt(target->GetCurrentMemoryDevice()->GetBaseAddress(), app.size()), Signed(app, offset));
    EXPECT_EQ(Running(), phonesim::PersonalityKind::Application);
}

TEST_F(SingleFileRuns, AProtectedChipRefusesAnImageWithoutItsSignature) {
    // The host's key is not the chip's: what it writes is not the chip's signature.
    testsupport::WriteFile(dir / "phone-key.txt", kAesKey);
    testsupport::WriteFile(dir / "key.txt", "FFEEDDCCBBAA99887766554433221100");
    testsupport::WriteFile(dir / "SecretKey.txt", "FFEEDDCCBBAA99887766554433221100");
    const uint32_t offset = 0x400;
    const std::vector<uint8_t> app = AppImage(4000, offset, 20);
    UseTarget(14, MEMORY_DEVICE_SCRAM, CMD_TYPE_WRITE | CMD_TYPE_EXEC, app);
    SetUpRun();
    // The phone gets a file of its own, so its key differs from the one in the host's two files.
    // The RAM then must not equal the correctly signed image, and the application must not be
    // running.
    ServeUsb("Target=14\nProtection=aes\nAesKeyFile=" + (dir / "phone-key.txt").string() + "\n");
    EXPECT_NE(RamAt(target->GetCurrentMemoryDevice()->GetBaseAddress(), app.size()), Signed(app, offset));
    EXPECT_NE(Running(), phonesim::PersonalityKind::Application);
    EXPECT_THAT(Infos(), Not(Contains("Application running")));
}

// One flash family to run the same test on: the target and location the sequencer is given, and
// the keys that make a phone with the matching part. Both sides must describe the same memory.
struct FlashRoad {
    const char* what;
    int target;
    int location;
    std::string keys;
    uint32_t block; // erase unit of the phone's part
};

// All four parts use an erase unit of 0x20000, which the eMMC phone gets through its EraseUnit key
// of 128K. Tests derive image sizes and signature offsets from this value.
const FlashRoad kFlashRoads[] = {
    {"NOR", 3, MEMORY_DEVICE_EXTBUS_CS0, "Target=3\nMemory=nor\n", 0x20000},
    {"NAND", 14, MEMORY_DEVICE_NAND, "Target=14\nMemory=nand\n", 0x20000},
    {"Pellix", 14, MEMORY_DEVICE_EXTBUS_CS0, "Target=14\nMemory=pellix\n", 0x20000},
    {"eMMC", 14, MEMORY_DEVICE_EMMC1, "Target=14\nMemory=emmc\nEraseUnit=128K\n", 0x20000},
};

// Runs each flash family with each of three erase options, twelve runs in all, every one on a
// newly plugged phone. However much is erased, the image must arrive whole.
TEST_F(SingleFileRuns, FlashRoadsWriteTheImageByteForByte) {
    struct Option {
        int option;
        uint32_t length; // custom
        const char* warning;
    };
    const Option options[] = {
        {ERASE_UPLOAD_COMPLETE, 0, nullptr},
        {ERASE_UPLOAD_BINARY, 0, nullptr},
        {ERASE_UPLOAD_CUSTOM, 0x20000, "Custom erase length shorter than Application length"}};
    for (const FlashRoad& road : kFlashRoads) {
        for (const Option& o : options) {
            SCOPED_TRACE(testing::Message() << road.what << ", erase option " << o.option);
            const std::vector<uint8_t> app = AppImage(road.block + 0x1000);
            UseTarget(road.target, road.location, CMD_TYPE_ERASE | CMD_TYPE_WRITE, app);
            // Option, offset and length go into the scenario before SetUpRun, which hands the
            // target to the sequencer.
            target->GetScenario()->SetEraseUploadOption(o.option);
            target->GetScenario()->SetOffset(0);
            target->GetScenario()->SetLength(o.length);
            SetUpRun();
            ServeUsb(road.keys);
            EXPECT_THAT(Errors(), IsEmpty());
            EXPECT_THAT(Infos(), Contains("Flash erased"));
            EXPECT_EQ(Infos().back(), "Process done");
            EXPECT_EQ(FlashOf(0, app.size()), app);
            if (o.warning != nullptr) {
                EXPECT_THAT(Warnings(), Contains(o.warning));
            }
        }
    }
}

// This option is not carried out by the single-binary sequencer: the erase step reports an error,
// and no load command follows, so nothing is written over flash that was not erased.
TEST_F(SingleFileRuns, ThePartitionEraseOptionEndsTheRun) {
    UseTarget(3, MEMORY_DEVICE_EXTBUS_CS0, CMD_TYPE_ERASE | CMD_TYPE_WRITE, AppImage(1000));
    target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_PARTITION);
    SetUpRun();
    ServeUsb("Target=3\nMemory=nor\n");
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error during flash erase"));
    EXPECT_EQ(Calls(CMD_LD_LOAD_DATA), 0u);
}

// The signature lies in the second block of an image that reaches into the third, so the rewrite
// has image data on both sides to preserve. With blocks of 0x20000 the area starts at 0x20100 and
// the body is 0x40800 bytes long. The final comparison covers the first and third blocks too.
TEST_F(SingleFileRuns, FlashRoadsWithASignatureRewriteOnlyItsBlocks) {
    for (const FlashRoad& road : kFlashRoads) {
        for (const bool serial : {false, true}) {
            // Leaves six runs: all four families over USB, and NOR and Pellix also over serial.
            if (serial && road.location != MEMORY_DEVICE_EXTBUS_CS0) {
                continue; // one serial road of each family
            }
            SCOPED_TRACE(testing::Message() << road.what << (serial ? " over serial" : " over USB"));
            const uint32_t length = road.target == 3 ? 16 : 20; // the target's signature length
            // The signature area in the image's second block; the image ends in its third.
            const uint32_t offset = road.block + 0x100;
            const std::vector<uint8_t> app = AppImage(2 * road.block + 0x800, offset, length);
            UseTarget(road.target, road.location,
                      CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_EXEC | CMD_TYPE_CALCSIG, app);
            target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
            SetUpRun();
            // The phone between the phases (the worker waits inside its report).
            uint32_t backToBootRomAtRequest = 99;
            // The count is taken inside the report, while the worker is held there, because after
            // the run it would be 1 on both links. The starting value of 99 matches neither
            // expectation, so a request that never came fails the check.
            host.onReport = [&](const Report& r) {
                if (r.message == KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED) {
                    backToBootRomAtRequest = Calls(CMD_LD_EXECUTE_BOOTROM);
                }
            };
            Serve(road.keys, serial);
            // The hook refers to a local of this pass, so it is removed before that local goes out
            // of scope.
            host.onReport = nullptr;
            EXPECT_THAT(Errors(), IsEmpty());
            EXPECT_EQ(Infos().back(), "Process done") << "not Error in SequencerFSM";
            EXPECT_EQ(backToBootRomAtRequest, serial ? 0u : 1u)
                << "USB: at the loader phase's end; serial: the read phase sends it";
            EXPECT_THAT(Infos(), Contains("Writing block(s) that contains signature"));
            const std::vector<uint8_t> expected = Signed(app, offset);
            EXPECT_EQ(FlashOf(0, app.size()), expected);
            // Block 3 is the first one past the image, which ends in block 2. It must still read
            // as erased flash.
            EXPECT_EQ(FlashOf(3 * road.block, road.block), std::vector<uint8_t>(road.block, 0xFF))
                << "blocks outside the image untouched";
            EXPECT_EQ(Calls(CMD_LD_EXECUTE_BOOTROM), 1u) << "once: at the loader phase's end (USB) or "
                                                            "at the read phase's start (serial)";
            // Only the serial road uses this command. Two are expected in a run that writes the
            // image and afterwards the signature blocks.
            EXPECT_EQ(Calls(CMD_LD_LAST_DATA), serial ? 2u : 0u);
            EXPECT_EQ(Running(), phonesim::PersonalityKind::Application) << "the application started";
            serialPhone.reset();
        }
    }
}

TEST_F(SingleFileRuns, TheStopPointHoldsTheWorkerBeforeTheSignatureIsReported) {
    const uint32_t offset = 0x20100;
    const std::vector<uint8_t> app = AppImage(0x30000, offset, 16);
    UseTarget(3, MEMORY_DEVICE_EXTBUS_CS0, CMD_TYPE_WRITE | CMD_TYPE_CALCSIG, app);
    // The stop point is set on the target before SetUpRun, so the sequencer has it from the start
    // of the run.
    target->SetStopPoint(1);
    SetUpRun();
    std::vector<uint32_t> order;
    // Keeps just the two kinds of message whose order matters, in the order the window receives
    // them.
    host.onReport = [&](const Report& r) {
        if (r.message == KORVANEAPP_THREADTOMMI_STOP_POINT ||
            r.message == KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED) {
            order.push_back(r.message);
        }
    };
    ServeUsb("Target=3\nMemory=nor\n");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Texts(KORVANEAPP_THREADTOMMI_STOP_POINT),
                Contains("Loader downloaded: Check HW settings..."));
    // Ensures two entries exist before the subtraction below; on a shorter list the unsigned index
    // would wrap around.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], KORVANEAPP_THREADTOMMI_STOP_POINT);
    EXPECT_EQ(order.back(), KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED);
}

// Uses the same layout as the other signature tests: the area at 0x20100 is in the second block
// and the image ends in the third. A correct signed image at the end shows that the main loader
// came up again for the read phase on both links.
TEST_F(SingleFileRuns, ATwoStageTargetsReadPhaseStartsTheMainLoaderThroughTheBootRom) {
    // Target 15 brings its main loader up through a loader of the main loader, which alone receives the
    // link tag at the boot-ROM phase; the read phase sends the main loader to the boot ROM itself.
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "USB");
        constexpr uint32_t kBlock = 0x20000;
        const uint32_t offset = kBlock + 0x100;
        const std::vector<uint8_t> app = AppImage(2 * kBlock + 0x800, offset, 20);
        UseTarget(15, MEMORY_DEVICE_NAND, CMD_TYPE_WRITE | CMD_TYPE_CALCSIG, app);
        SetUpRun();
        Serve("Target=15\nMemory=nand\nExternalRamSize=16M\n", serial);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(host.Messages(0), Contains(KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED));
        EXPECT_EQ(Infos().back(), "Process done");
        EXPECT_EQ(FlashOf(0, app.size()), Signed(app, offset));
        serialPhone.reset();
    }
}

// The same image goes to the same location twice, first plainly and then with the signature
// command. The refusal in the second run has to come before the first load command.
TEST_F(SingleFileRuns, SdDramTakesTheImageButRefusesASignature) {
    const std::vector<uint8_t> app = AppImage(0x3000, 0x1000, 20);
    const std::string keys = "Target=14\nExternalRamSize=1M\n";
    UseTarget(14, MEMORY_DEVICE_SDRAM, CMD_TYPE_ERASE | CMD_TYPE_WRITE, app);
    target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
    SetUpRun();
    ServeUsb(keys);
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(Infos().back(), "Process done");
    const uint32_t base = target->GetCurrentMemoryDevice()->GetBaseAddress();
    EXPECT_EQ(RamAt(base, app.size()), app);

    // Only the command mask changes. SetUpRun is repeated because it hands the changed target to
    // the sequencer with a fresh job.
    target->GetScenario()->SetCmdType(CMD_TYPE_WRITE | CMD_TYPE_CALCSIG);
    SetUpRun();
    // A new phone is plugged, so its load count starts at zero and its RAM does not hold the image
    // of the first run.
    ServeUsb(keys);
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Signature not supported on S/D-DRAM location"));
    EXPECT_EQ(Calls(CMD_LD_LOAD_DATA), 0u);
    EXPECT_NE(RamAt(base, app.size()), app) << "nothing written";
}

// When upload is combined with other commands, it replaces erase, write, OTP burning and execute;
// only OTP reading is still done. The phone's call counts prove that each of the four was left
// out.
TEST_F(SingleFileRuns, UploadStandsForEraseWriteOtpBurningAndExecute) {
    const std::vector<uint8_t> app = AppImage(0x1000);
    // Target 14's loader burns and reads OTP.
    UseTarget(14, MEMORY_DEVICE_EXTBUS_CS0,
              CMD_TYPE_UPLOAD | CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_EXEC | CMD_TYPE_BURN_OTP |
                  CMD_TYPE_READ_OTP,
              app);
    target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
    SetUpRun();
    ServeSerial("Target=14\nMemory=pellix\n");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Infos(), Contains("Upload done"));
    EXPECT_EQ(Calls(CMD_LD_ERASE), 0u);
    EXPECT_EQ(Calls(CMD_LD_LOAD_DATA), 0u);
    EXPECT_EQ(Calls(CMD_LD_BURN_OTP), 0u);
    EXPECT_EQ(Calls(CMD_LD_EXECUTE), 0u);
    EXPECT_GE(Calls(CMD_LD_READ_OTP), 1u) << "OTP reading still runs";
    // Beside the application file, named by the chip's identity.
    std::vector<std::filesystem::path> uploads;
    // The chip's identity is part of the file name, so the test searches by prefix and suffix
    // instead of building the full name.
    for (const auto& e : std::filesystem::directory_iterator(AppFolder())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("app.bin_0x") && name.ends_with("_upload.bin")) {
            uploads.push_back(e.path());
        }
    }
    // Guards the access to the first entry and also shows that one run leaves one upload file.
    ASSERT_EQ(uploads.size(), 1u);
    const std::filesystem::path file = uploads[0];
    // With the binary option the length of the upload is taken from the application image, here
    // the header plus a body of 0x1000 bytes.
    EXPECT_EQ(std::filesystem::file_size(file), app.size());
    EXPECT_EQ(FlashOf(0, app.size()), std::vector<uint8_t>(app.size(), 0xFF)) << "nothing written";
}

// The phone's loader offers a read buffer of 1024 bytes, less than one page of its NAND. The
// geometry check must end the run before parameters are set or data is read, so neither command
// reaches the phone.
TEST_F(SingleFileRuns, AReadBufferUnderAPageIsRefusedBeforeAnythingIsRead) {
    UseTarget(14, MEMORY_DEVICE_NAND, CMD_TYPE_UPLOAD, AppImage(0x1000));
    target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
    SetUpRun();
    ServeUsb("Target=14\nMemory=nand\nReadBufferSize=1024\n");
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Unsupported flash geometry: ReadBufferSize 1024"));
    for (const int command : {CMD_LD_SET_PARAMETERS, CMD_LD_READ_DATA}) {
        EXPECT_EQ(Calls(command), 0u) << command;
    }
}

// The run has a loader phase and a signature phase that both work on the NAND. Formatting belongs
// to the first alone, so the phone must count one format command although the signature blocks are
// written later.
TEST_F(SingleFileRuns, TheReservoirIsFormattedOncePerRun) {
    const uint32_t offset = 0x20100;
    const std::vector<uint8_t> app = AppImage(0x30000, offset, 20);
    UseTarget(14, MEMORY_DEVICE_NAND, CMD_TYPE_WRITE | CMD_TYPE_CALCSIG, app);
    target->SetFormatBbm(1);
    SetUpRun();
    ServeUsb("Target=14\nMemory=nand\n");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(Calls(CMD_LD_FORMAT_BBM), 1u) << "not again in the signature phase";
    // The request in the target is used up by the run, so serving another phone with this target
    // does not ask for a format again.
    EXPECT_EQ(target->GetFormatBbm(), 0);
}

} // namespace
} // namespace seqtest
