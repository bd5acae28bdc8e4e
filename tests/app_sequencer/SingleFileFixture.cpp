/*
 * Prepares and runs the single-binary sequencer for the tests. A test names target, memory
 * location, commands and image with UseTarget, hands them over with SetUpRun, and then either
 * calls steps directly on a chosen geometry or serves a simulated phone. Serving returns once the
 * worker is idle, after which the phone's flash and RAM can be compared with the image. A further
 * run needs SetUpRun again before the next phone is served.
 */
#include "SingleFileFixture.h"

#include "phonesim/core/Signature.h"

namespace seqtest {

std::vector<uint8_t> AppImage(std::size_t bodySize, uint32_t signatureOffset, uint32_t length) {
    const phonesim::Bytes image = phonesim::BuildLoaderImage(phonesim::ImageKind::Application, 77, 0,
                                                             "APP 1.0", bodySize, {signatureOffset, length});
    return std::vector<uint8_t>(image.begin(), image.end());
}

void SingleFileFixture::SetUp() {
    StepsFixture::SetUp();
    std::filesystem::create_directories(AppFolder());
}

void SingleFileFixture::UseTarget(int id, int location, int cmd, const std::vector<uint8_t>& app) {
    target = std::make_unique<CTargetConfig>();
    // The default set-up of the target comes first, because the location is chosen among its
    // memory devices and the application file is then attached to the chosen one.
    target->SetDefault(id);
    target->SetCurMemory(location);
    target->GetScenario()->SetCmdType(cmd);
    target->GetCurrentMemoryDevice()->SetAppFile(AppFile());
    testsupport::WriteFile(AppFile(), std::string(app.begin(), app.end()));
}

void SingleFileFixture::SetUpRun() {
    ASSERT_TRUE(seq->SetTarget(target.get(), dir.path().string(), log));
    seq->SetLoaderResources(SimLoaderResources());
    SlotJob job = host.Job(*seq);
    job.startTick = kStartTick;
    job.flashDb = database.HandOver();
    seq->TakeJob(job);
    seq->InitInstance();
    ASSERT_TRUE(seq->InitSeq());
}

void SingleFileFixture::UseGeometry(int memoryType, uint32_t block, uint32_t blocks, int page, int spare) {
    seq->SetMemoryType(memoryType);
    seq->Common().BlockSizeBytes = block;
    // The block count is kept in 16 bits, so a value above 65535 would wrap.
    seq->Common().NbBlock = static_cast<uint16_t>(blocks);
    seq->Common().EraseBlockTime = 700;
    seq->Common().DataWidth = 2;
    seq->SetPage(page, spare);
    seq->Params().ReadBufferSize = 16384;
    seq->Params().TransferSize = 4096;
    seq->Params().ReservoirSize = 8;
}

void SingleFileRoads::SetUp() {
    SingleFileFixture::SetUp();
    // Before the set-up of a run: the first start re-arms the sequencer.
    seq->CreateThread();
}

void SingleFileRoads::ServeUsb(const std::string& keys) {
    // The delay is appended directly to the keys, so a non-empty list has to end with a line
    // break.
    ASSERT_EQ(PlugUsbPhone(*sim, keys + "ReenumerateDelay=0\n", usbPhone), "");
    usbPhone.Core().SetRecording(true);
    host.ClearReports(0);
    ASSERT_TRUE(host.StartUsb(0, usbPhone.name, "1"));
    ASSERT_TRUE(host.RunUntilEnded(0, 120000));
    // The end is reported before the worker has finished its last step. Waiting here keeps the
    // caller from reading the phone or setting up the next run too early.
    ASSERT_TRUE(host.RunUntil([&] { return seq->IsIdle(); }));
}

void SingleFileRoads::ServeSerial(const std::string& keys) {
    // Once set, serialPhone is what WithPhone reads, so a test that goes on to another phone
    // resets it first.
    ASSERT_EQ(StartSerialPhone(keys, 7, serialPhone), "");
    serialPhone->Inspect([](phonesim::PhoneCore& phone) { phone.SetRecording(true); });
    host.ClearReports(0);
    ASSERT_TRUE(host.StartSerial(0, 7));
    ASSERT_TRUE(host.RunUntilEnded(0, 120000));
    ASSERT_TRUE(host.RunUntil([&] { return seq->IsIdle(); }));
}

std::vector<uint8_t> SingleFileRoads::FlashOf(uint64_t offset, uint64_t n) {
    return WithPhone([&](phonesim::PhoneCore& phone) {
        phonesim::Bytes out;
        phone.GetChip().Flash()->Read(offset, n, false, out);
        return std::vector<uint8_t>(out.begin(), out.end());
    });
}

std::vector<uint8_t> SingleFileRoads::RamAt(uint32_t address, uint64_t n) {
    return WithPhone([&](phonesim::PhoneCore& phone) {
        phonesim::Bytes out;
        // An address range that no memory covers gives an empty result, which then fails the
        // comparison with an image.
        if (const auto spot = phone.GetChip().OnBus(address, n, false)) {
            spot->memory->Read(spot->offset, n, false, out);
        }
        return std::vector<uint8_t>(out.begin(), out.end());
    });
}

std::vector<uint8_t> SingleFileRoads::ChipSignature() {
    return WithPhone([&](phonesim::PhoneCore& phone) {
        const phonesim::ChipIdentity& id = phone.GetChip().Identity();
        // Computed from the chip's identity rather than read back from memory, so it is an
        // independent value to check the written signature against.
        const phonesim::Bytes s = phonesim::ChipDigest(id, "signature", id.signatureLength);
        return std::vector<uint8_t>(s.begin(), s.end());
    });
}

} // namespace seqtest
