/*
 * Drives simulated phones over a simulated USB bus the way a host would, and compares what the
 * host sees with what the phone object holds. PhoneBus loads the phones from a section text and
 * records their arrivals and removals, while the "kept" factory stores a reference to each phone
 * so that CoreOf can look inside. DfuWire opens a phone by its name and MessageHost sends commands
 * through that wire. Time is the fixture's test clock, so a re-enumerating phone stays away until
 * the test advances it. Tests that reach the flash keep one order: load through the boot ROM,
 * Reopen, detect the memory, then erase or write.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Commands.h"
#include "DfuWire.h"
#include "HostScripts.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "app_target/source/Crc.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"

using namespace phonesim;
using namespace phonesim::test;
namespace usb = platform::usb;

namespace {

// Unit for the flash offsets and image sizes below. An image of 3 * kBlock + 1000 is 394216 bytes,
// so its last write is a short one of 1000 bytes.
constexpr uint32_t kBlock = 131072;

// A bus with the phones of a simulator text, and the arrivals and removals it reports.
class PhoneBus {
public:
    explicit PhoneBus(const std::string& text) : bus_(std::make_shared<SimBus>()) {
        RegisterPhoneHandler();
        // Subscribed before the text is loaded, so the arrivals that the load itself causes are
        // recorded too. Tests that care only about later events drain the list first.
        subscription_ = bus_->Subscribe([this](const usb::UsbEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back((e.kind == usb::UsbEvent::Kind::Arrival ? "+" : "-") + e.device.interfaceName);
        });
        result_ = LoadSimText(text, dir_.path(), "test", *bus_);
    }
    const SimLoadResult& Loaded() const { return result_; }
    std::shared_ptr<SimBus> Bus() { return bus_; }
    std::string Name(size_t i = 0) const { return result_.phones.at(i).interfaceName; }
    // Hands out the recorded events and leaves the list empty, so each call returns just what
    // happened since the last one. Calling it without using the result is how tests discard
    // earlier events.
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    testsupport::TempDir dir_;
    std::shared_ptr<SimBus> bus_;
    usb::Subscription subscription_;
    SimLoadResult result_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// The handler factory hands the phone to the device only; the tests find it through a wrapper
// factory that keeps a reference.
std::vector<std::shared_ptr<MessageHandler>>& Made() {
    // The references keep the handlers alive beyond their bus, so the list has to be cleared
    // before index 0 means the first phone of a new test or case.
    static std::vector<std::shared_ptr<MessageHandler>> made;
    return made;
}
void RegisterKeepingFactory() {
    RegisterHandlerFactory("kept", [](const SimSection& s, DfuDeviceConfig& c, std::string& e) {
        auto h = MakePhoneHandler(s, c, e);
        // A section that fails to become a phone yields null and is not stored, so the indexes
        // count the phones made and not the sections read.
        if (h) {
            Made().push_back(h);
        }
        return h;
    });
}

// The cast is unchecked and holds because the list is filled only from MakePhoneHandler. An index
// without a phone throws from at().
PhoneCore& CoreOf(size_t i) {
    return std::static_pointer_cast<PhoneHandler>(Made().at(i))->Core();
}

} // namespace

class PhoneOverUsb : public testing::Test {
protected:
    void SetUp() override {
        Made().clear();
        RegisterKeepingFactory();
    }
    // Follows a phone through its re-enumeration: the first Open must fail while no time has
    // passed, and the second must succeed after waitMs on the test clock. The ASSERT returns from
    // this helper only, so a failure here is recorded but the calling test runs on.
    void Reopen(DfuWire& wire, uint32_t waitMs) {
        wire.Close();
        EXPECT_FALSE(wire.Open()) << "the phone is away while it re-enumerates";
        clock_->Advance(waitMs);
        ASSERT_TRUE(wire.Open());
    }
    platform::ScopedTestClock clock_;
};

// Takes one NAND phone through a whole session: boot ROM, loader, detection, writes, a deliberate
// CRC mismatch, bad blocks and the way back to the boot ROM. The steps share one flash, so later
// ones depend on what earlier ones left there.
TEST_F(PhoneOverUsb, BootRomLoaderAndFlashDialogue) {
    PhoneBus phones("[phone1]\nHandler=kept\nTransferSize=16384\nTarget=14\nMemory=nand\nFlash=ORV_N08A\n"
                    "Reservoir=2\nInjectedBadBlocks=6, 12, 14\n");
    ASSERT_TRUE(phones.Loaded().errors.empty()) << phones.Loaded().errors.front();
    const std::string name = phones.Name();
    PhoneCore& phone = CoreOf(0);
    const PhoneConfig& config = phone.Config();
    DfuWire wire(phones.Bus(), name);
    MessageHost host(wire);
    ASSERT_TRUE(wire.Open());

    // Boot ROM: identity, then the loader in 512-byte frames, and its start.
    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 8).rx, config.chip.productId);
    EXPECT_EQ(host.Send(cmd::BrReadVersion, {}, 8).rx, config.chip.romVersion);
    EXPECT_EQ(host.Send(cmd::BrReadOtp, Bytes{31}, 4).rx.size(), 4u);
    // Drops the arrival from loading the text, so the next comparison sees only the removal caused
    // by starting the loader.
    phones.Events();
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(239), config.chip.internalRamBase), 1);
    EXPECT_EQ(phones.Events(), std::vector<std::string>{"-" + name});
    Reopen(wire, config.reenumerationDelayMs);
    EXPECT_EQ(phones.Events(), std::vector<std::string>{"+" + name}) << "back under the same name";

    // Loader: version, memory detection, parameter frame.
    const HostResult version = host.Send(cmd::LdGetVersion, {}, 64);
    EXPECT_EQ(std::string(version.rx.begin(), version.rx.end()), "7.5.3 Tolvo v0.4 Lite");
    const Detected detected = DetectMemory(host, config, 0xC1300000, 1);
    ASSERT_EQ(detected.code, 1);
    EXPECT_EQ(detected.id.MemType, 2);
    EXPECT_EQ(detected.id.DeviceId0, 0x00A1);
    EXPECT_EQ(detected.params.ReservoirSize, 2u);

    // Erase, then two partitions with their CRCs armed before and checked after.
    ASSERT_EQ(host.Send(cmd::LdSetVerify, U32(0)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(0)).code, 1);
    const Bytes plain = Pattern(3 * kBlock + 1000, 11);
    const Bytes fsData = Pattern(2 * kBlock, 12);
    // The same file system data in two forms: fsRaw goes over the wire with the spare bytes of
    // each page, fsData is the data alone. 2 * kBlock is 262144 bytes, or 128 pages of 2048 bytes,
    // and the raw read-back below uses frames of two 2112-byte pages.
    const Bytes fsRaw = WithSpare(fsData);
    struct Partition {
        uint32_t offset;
        const Bytes& image;
        const Bytes& data;
        bool fileSystem;
    } partitions[] = {{2 * kBlock, plain, plain, false}, {8 * kBlock, fsRaw, fsData, true}};
    for (const Partition& p : partitions) {
        // Arms the check with the CRC and length of the data without spare, even where the image
        // sent carries spare. The later call with two zeros asks for the verdict on what was
        // written in between, so the order arm, write, ask must be kept.
        ASSERT_EQ(
            host.Send(cmd::LdCheckCrc, U32s({Crc::Of(p.data), static_cast<uint32_t>(p.data.size())})).code,
            1);
        ASSERT_EQ(WriteBlocks(host, p.offset, p.image, kBlock, p.fileSystem, p.fileSystem ? 0x80 : 0x10), 1);
        EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 1);
    }
    EXPECT_EQ(ReadBack(host, 2 * kBlock, plain.size(), false, 8192), plain);
    EXPECT_EQ(ReadBack(host, 8 * kBlock, fsRaw.size(), true, 2 * 2112), fsRaw) << "raw: pages with spare";
    EXPECT_EQ(ReadBack(host, 8 * kBlock, fsData.size(), false, 8192), fsData) << "standard: data only";
    Bytes stored;
    // Reads the flash model directly, so a fault that the loader's write and read paths had in
    // common could not hide here.
    ASSERT_TRUE(phone.GetChip().Flash()->Read(2 * kBlock, plain.size(), false, stored).ok());
    EXPECT_EQ(stored, plain) << "the phone holds what it was sent";

    Bytes flipped = plain;
    // One flipped bit in the second block. The write itself still succeeds with 1, and only the
    // verdict on the CRC armed for the unflipped image reports the difference, with 607.
    flipped[kBlock + 5] ^= 0x01;
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(2 * kBlock)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(plain.size()))).code, 1);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(plain), static_cast<uint32_t>(plain.size())})).code,
              1);
    ASSERT_EQ(WriteBlocks(host, 2 * kBlock, flipped, kBlock, false), 1);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 607);

    // Bad blocks: block 6 goes to the reservoir, block 12 takes its last block, block 14 finds it full.
    const Bytes more = Pattern(2 * kBlock, 13);
    // The data reads back intact although block 6 is bad, because the block is mapped to physical
    // block 1021. With Reservoir=2, blocks 6 and 12 use both spares, so the write at block 14 has
    // no replacement left and ends in 610.
    ASSERT_EQ(WriteBlocks(host, 6 * kBlock, more, kBlock, false), 1);
    EXPECT_EQ(phone.GetChip().Nand()->PhysicalBlock(6), 1021u);
    EXPECT_EQ(ReadBack(host, 6 * kBlock, more.size(), false, 8192), more);
    ASSERT_EQ(WriteBlocks(host, 12 * kBlock, more, kBlock, false), 1);
    EXPECT_EQ(WriteBlocks(host, 14 * kBlock, more, kBlock, false), 610);
    // Asks for six 32-bit words, 24 bytes. The word at byte offset 4 is the number of replaced
    // blocks.
    const HostResult rcb = host.Send(cmd::LdGetRcb, U32s({0, 2}), (2 + 4) * 4);
    EXPECT_EQ(ReadU32Le(rcb.rx, 4), 2u) << "two blocks in the reservoir";

    // Back to the boot ROM, which answers with the chip's signature.
    phones.Events();
    ASSERT_EQ(host.Send(cmd::LdExecuteBootRom, Bytes{1}).code, 1);
    EXPECT_EQ(phones.Events(), std::vector<std::string>{"-" + name});
    Reopen(wire, 100 + config.reenumerationDelayMs);
    EXPECT_EQ(phone.Current(), PersonalityKind::BootRom);
    const HostResult signature = host.Send(cmd::BrGetSignature, {}, config.chip.signatureReturn);
    EXPECT_EQ(signature.code, 1);
    EXPECT_EQ(signature.rx.size(), 77u);
}

// Repeats one erase, write, check and read-back for each memory type, with a new phone per case.
// The expectations are the same throughout; only the section keys, the detection query, the base
// address and the read frame change.
TEST_F(PhoneOverUsb, EveryMemoryTypeTakesAndGivesBackItsImage) {
    struct Case {
        const char* name;
        const char* keys;
        uint32_t query;
        uint32_t base;  // bus address of the flash (NOR) or 0
        uint32_t frame; // read frame
    } cases[] = {
        {"NOR, control mode", "Target=3\nMemory=nor\n", 0, 0x20000000, 4096},
        {"NAND, bulk mode", "Target=1\nMemory=nand\nMode=bulk\n", 1, 0, 8192},
        {"Pellix", "Target=8\nMemory=pellix\n", 4, 0, 4096},
        {"eMMC, bulk mode", "Target=14\nMemory=emmc\nMode=bulk\n", 2, 0, 4096},
    };
    for (const Case& c : cases) {
        // The phone of the previous case must go first, or CoreOf(0) would return that one instead
        // of the phone made next.
        Made().clear();
        PhoneBus phones(std::string("[phone]\nHandler=kept\n") + c.keys);
        ASSERT_TRUE(phones.Loaded().errors.empty()) << c.name << ": " << phones.Loaded().errors.front();
        PhoneCore& phone = CoreOf(0);
        DfuWire wire(phones.Bus(), phones.Name());
        MessageHost host(wire);
        ASSERT_TRUE(wire.Open()) << c.name;
        ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), phone.Config().chip.internalRamBase), 1) << c.name;
        Reopen(wire, phone.Config().reenumerationDelayMs);
        ASSERT_EQ(DetectMemory(host, phone.Config(), c.base, c.query).code, 1) << c.name;

        // The host addresses NOR by bus address, so 0x20000000 + 262144 gives 0x20040000, while
        // the other types start from 0. The flash model below counts from its own start, hence the
        // plain 2 * kBlock there.
        const uint32_t at = c.base + 2 * kBlock;
        // 200000 bytes are one whole block and 68928 bytes of the next, so the write ends inside a
        // block.
        const Bytes image = Pattern(200000, 21);
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, 1);
        ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(image.size()))).code, 1) << c.name;
        ASSERT_EQ(
            host.Send(cmd::LdCheckCrc, U32s({Crc::Of(image), static_cast<uint32_t>(image.size())})).code, 1);
        // The address is sent again for the write, which therefore does not depend on where the
        // erase left it.
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, 1);
        ASSERT_EQ(host.Send(cmd::LdLoadData, image).code, 1) << c.name << ": one write of the whole image";
        EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 1) << c.name;
        EXPECT_EQ(ReadBack(host, at, image.size(), false, c.frame), image) << c.name;
        Bytes stored;
        ASSERT_TRUE(phone.GetChip().Flash()->Read(2 * kBlock, image.size(), false, stored).ok());
        EXPECT_EQ(stored, image) << c.name;
    }
}

TEST_F(PhoneOverUsb, ALongEraseKeepsTheHostWaitingOnItsClock) {
    PhoneBus phones("[phone]\nHandler=kept\nTarget=3\nMemory=nor\nTiming=usb2\n");
    ASSERT_TRUE(phones.Loaded().errors.empty());
    PhoneCore& phone = CoreOf(0);
    DfuWire wire(phones.Bus(), phones.Name());
    MessageHost host(wire);
    ASSERT_TRUE(wire.Open());
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(168), phone.Config().chip.internalRamBase), 1);
    Reopen(wire, phone.Config().reenumerationDelayMs);
    ASSERT_EQ(DetectMemory(host, phone.Config(), 0x20000000, 0).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0x20000000 + 4 * 32768)).code, 1);
    // Sampled after loading and detection, so that only the erase counts. Ten blocks at 600 ms
    // make 6000 ms, and the upper bound leaves 2000 ms for the rest of the exchange.
    const uint64_t before = clock_->SleptMs();
    EXPECT_EQ(host.Send(cmd::LdErase, U32(10 * kBlock)).code, 1);
    // Ten main blocks of 600 ms each.
    EXPECT_GE(clock_->SleptMs() - before, 6000u);
    EXPECT_LT(clock_->SleptMs() - before, 8000u);
}

TEST_F(PhoneOverUsb, AnExecuteOfNothingLeavesTheBusForGood) {
    PhoneBus phones("[phone]\nHandler=kept\nTarget=1\n");
    DfuWire wire(phones.Bus(), phones.Name());
    MessageHost host(wire);
    ASSERT_TRUE(wire.Open());
    phones.Events();
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0x1000)).code, 1);
    // The result is not checked, because no loader was sent to the address. What counts is the
    // removal, and that no arrival follows even after 10000 ms.
    host.Send(cmd::BrExecute);
    EXPECT_EQ(phones.Events(), std::vector<std::string>{"-" + phones.Name()});
    wire.Close();
    clock_->Advance(10000);
    EXPECT_FALSE(wire.Open());
    EXPECT_TRUE(phones.Events().empty()) << "no arrival";
}

// The phones live on USB power: a pulled cable stops the loader and empties the RAM; back on the cable
// the phone is a boot ROM again, its flash as it was written.
TEST_F(PhoneOverUsb, APulledCableLeavesTheFlashAndBringsThePhoneBackInItsBootRom) {
    // Both ways must end in the same state. Replug takes the phone off and schedules its return,
    // while Unplug and Plug are two separate acts of the test.
    const struct Case {
        const char* name;
        bool replug; // else unplugged, then plugged at its port
    } cases[] = {{"Replug", true}, {"Unplug, then Plug", false}};
    for (const Case& c : cases) {
        Made().clear();
        PhoneBus phones("[phone]\nHandler=kept\nLocation=1-3\nTarget=14\nMemory=nand\n");
        ASSERT_TRUE(phones.Loaded().errors.empty());
        const std::string name = phones.Name();
        PhoneCore& phone = CoreOf(0);
        DfuWire wire(phones.Bus(), name);
        MessageHost host(wire);
        ASSERT_TRUE(wire.Open());
        const Bytes loader = TaggedLoader(239);
        ASSERT_EQ(LoadViaBootRom(host, loader, phone.Config().chip.internalRamBase), 1) << c.name;
        Reopen(wire, phone.Config().reenumerationDelayMs);
        ASSERT_EQ(DetectMemory(host, phone.Config(), 0xC1300000, 1).code, 1) << c.name;
        const Bytes image = Pattern(2 * kBlock, 31);
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(2 * kBlock)).code, 1);
        ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(image.size()))).code, 1);
        ASSERT_EQ(WriteBlocks(host, 2 * kBlock, image, kBlock, false), 1) << c.name;
        wire.Close();
        phones.Events();

        // Fetched while the phone is still on the bus, because Plug needs the device after Unplug
        // has taken it off.
        std::shared_ptr<DfuDevice> device = phones.Bus()->Device(name);
        if (c.replug) {
            ASSERT_TRUE(phones.Bus()->Replug(name, 300));
        } else {
            ASSERT_TRUE(phones.Bus()->Unplug(name));
        }
        EXPECT_EQ(phones.Events(), std::vector<std::string>{"-" + name}) << c.name;
        EXPECT_EQ(phone.Current(), PersonalityKind::BootRom) << c.name;
        Bytes ram;
        // Reads as many bytes as the loader had, from the start of the internal RAM, and expects
        // zeros throughout.
        phone.GetChip().InternalRam().Read(0, loader.size(), false, ram);
        EXPECT_EQ(ram, Bytes(loader.size(), 0)) << c.name << ": the loader is gone with the power";
        if (c.replug) {
            // The return is due 300 ms after the pull. Advancing the clock makes it due, and
            // RunDue carries it out.
            clock_->Advance(300);
            phones.Bus()->RunDue();
        } else {
            // Plugging into port 1-3, the Location of the section, must give the old name back,
            // since the wire opens the phone by that name.
            ASSERT_EQ(phones.Bus()->Plug(device, "1-3"), name) << c.name;
        }
        EXPECT_EQ(phones.Events(), std::vector<std::string>{"+" + name}) << c.name;
        ASSERT_TRUE(wire.Open()) << c.name;
        EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 8).rx, phone.Config().chip.productId)
            << c.name << ": the boot ROM answers";
        Bytes stored;
        ASSERT_TRUE(phone.GetChip().Flash()->Read(2 * kBlock, image.size(), false, stored).ok());
        EXPECT_EQ(stored, image) << c.name << ": the flash keeps what was written";
    }
}

// The good section still becomes a phone, and the one error has to name the offending key, so that
// a user can find it in the text.
TEST_F(PhoneOverUsb, ABadPhoneSectionIsReportedAndLeftOut) {
    PhoneBus phones("[good]\nHandler=kept\n[bad]\nHandler=kept\nMemory=floppy\n");
    ASSERT_EQ(phones.Loaded().phones.size(), 1u);
    ASSERT_EQ(phones.Loaded().errors.size(), 1u);
    EXPECT_NE(phones.Loaded().errors[0].find("Memory"), std::string::npos) << phones.Loaded().errors[0];
}
