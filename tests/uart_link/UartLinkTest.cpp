// libkvruart.so as the main program uses it: loaded by name, bound by export name, talking to simulated
// phones on pseudo-terminals registered in the serial-port map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Commands.h"
#include "HostScripts.h"
#include "MessageHost.h"
#include "PkiProofs.h"
#include "SilentLine.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "app_target/source/BuiltinTargets.h"
#include "app_target/source/Crc.h"
#include "link/LinkInterface.h"
#include "phonesim/core/TargetChip.h"
#include "phonesim/loaders/LoaderResources.h"
#include "phonesim/serial/SerialPhone.h"
#include "phonesim/serial/SerialSim.h"
#include "platform/file/File.h"
#include "platform/library/Library.h"
#include "platform/serial/PseudoTerminal.h"
#include "platform/serial/SerialPortMap.h"
#include "security/Security.h"

using namespace phonesim;
using namespace phonesim::test;
using namespace std::chrono_literals;
using platform::serial::FlowControl;
using platform::serial::LineSettings;
using platform::serial::StopBits;

namespace {

// The target id given to ComConfigInitDialog in nearly every test here. Ids outside 1..16 are
// refused with 310, which PortsSettingsAndEmptyCells checks with 0 and 17.
constexpr int kTarget = 14;
constexpr uint32_t kBlock = 131072; // of the NAND of the test phones
constexpr int kUartSynchro = 51;
constexpr int kSecureLoadData = 52;
constexpr int kCheckSecureLoad = 53;
constexpr int kBrChangeBaudRate = 2;
constexpr int kBrChangeUartConfig = 37;
constexpr int kUnlockDebug = 58;
constexpr int kSendRootKey = 60;
constexpr int kWaitConnection = 1;

// The library, loaded once for the test program as the main program loads it.
struct Uart {
    platform::Library library;
    // Filled by the constructor through the slot pointers that LinkExports hands out into this
    // object. The pointers lead into `library`, so they are usable only while it stays loaded; the
    // static in Lib() keeps both together until the process ends.
    LinkFunctions f;
    // Names of required exports that were not found. SetUp stops a test while this holds anything,
    // so that no test calls through an empty slot.
    std::vector<std::string> missing;
    std::vector<std::string> present; // exports a serial library must not have

    // Only records what happened and asserts nothing, because it runs inside whichever test first
    // calls Lib(). A failed load returns early with both lists empty, which looks like a complete
    // library; SetUp therefore checks IsLoaded() before it looks at `missing`.
    Uart() {
        if (!library.Load("libkvruart.so")) {
            return;
        }
        for (const LinkExport& e : LinkExports(f)) {
            void* symbol = library.Symbol(e.name);
            // An export that is not required is looked up as well but never stored in its slot:
            // finding it is the failure, and BindsTheEightExportsOfASerialLibrary reports it by
            // name.
            if (UseOf(e.kind, true) == LinkExportUse::Require) {
                *e.slot = symbol;
                if (symbol == nullptr) {
                    missing.push_back(e.name);
                }
            } else if (symbol != nullptr) {
                present.push_back(e.name);
            }
        }
    }
};

Uart& Lib() {
    // Built on the first call and then shared by all tests, so state inside the library outlives a
    // test. The process-wide abort is such state, which is why SetUp and TearDown both clear it.
    static Uart uart;
    return uart;
}

const LinkFunctions& F() {
    return Lib().f;
}

// The record the sequencer hands over: the defaults of a target's link record on COM`com`.
LinkRecord Record(int com) {
    // Value-initialised, so a field not set below is zero rather than left over from the stack.
    LinkRecord r{};
    r.type = LINK_TYPE_SERIAL;
    r.port = com;
    // An index into the library's list of speeds, not a rate: 4 opens the port at 115200 and 6 at
    // 460800, as SpeedAndFormatChangesReachThePort shows. An index outside the list, such as 11,
    // is refused with 311.
    r.baudrate = 4;
    // These are indexes too. Together with speed 4 they give the line that the trace calls "115200
    // 8E1, no flow control": eight data bits, even parity, one stop bit.
    r.databit = 3;
    r.parity = 2;
    r.stopbit = 0;
    r.ctrlflow = 0;
    r.transfer_size = 4096;
    r.packet_size = 1026;
    return r;
}

// Link commands through the loaded library.
class LibraryLink : public CommandLink {
public:
    // Takes the address of the cell and not the handle in it, so the link follows the cell when it
    // is reopened or emptied. The cell must outlive the link. The time limit holds for each
    // command separately.
    explicit LibraryLink(void** handle, int timeoutMs = 3000) : handle_(handle), timeoutMs_(timeoutMs) {}

protected:
    // The buffer gets its full length before the call because the library writes straight into it.
    // Afterwards it is cut to the count the library reported, so callers can compare `rx` as a
    // whole without seeing padding.
    HostResult DoSend(int command, ByteView tx, size_t rxLength) override {
        HostResult r;
        r.rx.resize(rxLength);
        // Starts at 0 so that a call which fails without setting the count yields an empty answer.
        int received = 0;
        r.code = F().ComSendCmd(handle_, command, static_cast<int>(tx.size()), tx.data(),
                                static_cast<int>(rxLength), timeoutMs_, r.rx.data(), &received);
        // A negative count has to become 0 before the cast: -1 as size_t would be huge, and the
        // clamp would turn it into a full answer of zeros. The upper bound keeps resize from
        // growing the buffer. With 8 bytes asked for, counts of -1, 5 and 9 leave 0, 5 and 8
        // bytes.
        r.rx.resize(std::clamp<size_t>(static_cast<size_t>(std::max(received, 0)), 0, rxLength));
        return r;
    }

private:
    void** handle_;
    int timeoutMs_;
};

// Each command to a reference (the phone at message level, packed by the USB rules) and through the
// serial library: both must give the same result and the same bytes.
class Twin : public CommandLink {
public:
    // Holds references only, so both links must outlive it.
    Twin(CommandLink& reference, CommandLink& serial) : reference_(reference), serial_(serial) {}

protected:
    // Both sides get each command in the same order, which keeps the two phones in the same state
    // for the next one. A difference is noted without stopping the test, and the serial result is
    // returned, so the caller's own checks judge the library and not the reference.
    HostResult DoSend(int command, ByteView tx, size_t rxLength) override {
        const HostResult a = reference_.Send(command, tx, rxLength);
        const HostResult b = serial_.Send(command, tx, rxLength);
        EXPECT_EQ(b.code, a.code) << "command " << command;
        EXPECT_EQ(b.rx, a.rx) << "command " << command;
        return b;
    }

private:
    CommandLink& reference_;
    CommandLink& serial_;
};

using testsupport::SilentLine;
// Bounds the wait for a request that working code sends at once.
constexpr int kRequestWaitMs = 5000;

// Fixture for tests that talk to a phone through the loaded library. A test first registers a
// port, with Plug or a SilentLine, then opens a cell on the same COM number, and only then sends
// commands.
class UartLink : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().library.IsLoaded()) << Lib().library.Error();
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        ASSERT_TRUE(Lib().missing.empty()) << Lib().missing.front();
        platform::serial::SetScanDevices(false);
        F().ComSetAbort(0);
    }
    // Runs after a failed ASSERT too, so a test that stops early does not leave its port or slot
    // taken for the next one. Phones local to the test body are already destroyed by then, so
    // these closes have to work with nobody at the other end of the line.
    void TearDown() override {
        for (void** cell : {&cell_, &other_}) {
            if (*cell != nullptr) {
                F().ComCloseDialog(cell);
            }
        }
        F().ComSetAbort(0);
    }

    // The caller must keep the returned phone for as long as it wants answers on that port. A
    // failed start is reported here, but the phone is still returned, so the test fails at its
    // Open as well.
    std::unique_ptr<SerialPhone> Plug(PhoneConfig config, int com) {
        auto phone = std::make_unique<SerialPhone>(std::move(config));
        std::string error;
        EXPECT_TRUE(phone->Start(com, error)) << error;
        return phone;
    }
    // Gives the library's code, 1 for success. `slot` is the number by which ComAbortDialog later
    // finds the connection. The record is a member, so the pointer passed on stays valid after
    // this returns.
    int Open(void** cell, int com, int slot = 0) {
        record_ = Record(com);
        return F().ComConfigInitDialog(kTarget, &record_, cell, slot, 0, (dir_ / "trace.csv").c_str());
    }
    // The size of `rx` is the number of bytes asked for, so the caller sizes it beforehand; an
    // empty one asks for no answer data. A timeout of -1 waits without limit. Without `received`
    // the count goes into a local and is dropped.
    int Send(void** cell, int command, const Bytes& tx, Bytes& rx, int timeoutMs, int* received = nullptr) {
        int n = 0;
        return F().ComSendCmd(cell, command, static_cast<int>(tx.size()), tx.data(),
                              static_cast<int>(rx.size()), timeoutMs, rx.data(),
                              received != nullptr ? received : &n);
    }

    testsupport::TempDir dir_;
    LinkRecord record_{};
    // The cells the library writes its handles into; nullptr means no connection. `other_` serves
    // tests that need a second connection at the same time.
    void* cell_ = nullptr;
    void* other_ = nullptr;
};

} // namespace

TEST_F(UartLink, BindsTheEightExportsOfASerialLibrary) {
    EXPECT_TRUE(Lib().present.empty()) << Lib().present.front();
    // With a start position of 0, rfind can only match at the very beginning, so this checks a
    // prefix.
    EXPECT_EQ(std::string(F().GetDllVersion()).rfind("UART", 0), 0u) << F().GetDllVersion();
}

TEST_F(UartLink, CarriesTheMessagesAndAnswersOfTheUsbPacking) {
    PhoneConfig config = NandPhone(2);
    config.link = LinkKind::Serial;
    config.memory.injectedBadBlocks = {6};
    // The reference and the serial phone are built from the same config, including the bad block,
    // so any later difference comes from the link and not from the phone.
    PhoneCore reference(config);
    MessageHost usb(reference);
    auto phone = Plug(config, 3);
    // Recording has to start before the first command, since the end of the test compares the
    // requests with usb.Sent() from index 0.
    phone->Record(true);
    ASSERT_EQ(Open(&cell_, 3), 1);
    LibraryLink serial(&cell_);
    Twin host(usb, serial);

    // Boot ROM: identity, OTP, a loader in 512-byte frames and its start.
    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).rx, config.chip.productId);
    host.Send(cmd::BrReadVersion, {}, 8);
    host.Send(cmd::BrReadOtp, Bytes{31}, 4);
    host.Send(cmd::BrSetAdd, U32(config.chip.internalRamBase));
    host.Send(cmd::BrGetData, {}, 2048); // two chunks of 1024
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161, "UART"), config.chip.internalRamBase), 1);
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Current(); }), PersonalityKind::MainLoader);

    // Loader: the version text is shorter than asked for, which only the serial line tells apart.
    const HostResult version = serial.Send(cmd::LdGetVersion, {}, 64);
    const HostResult expected = usb.Send(cmd::LdGetVersion, {}, 64);
    EXPECT_EQ(version.code, 307);
    EXPECT_EQ(version.rx, expected.rx);
    const Detected detected = DetectMemory(host, config, 0, 1);
    ASSERT_EQ(detected.code, 1);
    EXPECT_EQ(detected.id.MemType, 2);

    // Erase, a partition with its CRC armed and checked, the bad block 6 taken into the reservoir.
    ASSERT_EQ(host.Send(cmd::LdSetVerify, U32(0)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(0)).code, 1);
    // 2 * 131072 + 1000 = 263144 bytes. Written from block 5 on, the image needs three blocks, so
    // the write has to cross the bad block 6.
    const Bytes image = Pattern(2 * kBlock + 1000, 21);
    // The call with a CRC and a length announces what will be written; the later call with two
    // zeros asks for the verdict on it, 1 for a match and 607 for a mismatch.
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(image), static_cast<uint32_t>(image.size())})).code,
              1);
    ASSERT_EQ(WriteBlocks(host, 5 * kBlock, image, kBlock, false), 1);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 1);
    EXPECT_EQ(ReadBack(host, 5 * kBlock, image.size(), false, 8192), image);
    const HostResult rcb = host.Send(cmd::LdGetRcb, U32s({0, 2}), 5000); // two chunks
    EXPECT_EQ(ReadU32Le(rcb.rx, 4), 1u) << "one block in the reservoir";

    // A flipped byte: the loader's CRC verdict comes through as 607 on both links.
    Bytes flipped = image;
    flipped[100] ^= 0x04;
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(5 * kBlock)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(image.size()))).code, 1);
    // Announces the CRC of the unchanged image while the changed one is written, so the verdict
    // must be a mismatch even though every write succeeds.
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(image), static_cast<uint32_t>(image.size())})).code,
              1);
    ASSERT_EQ(WriteBlocks(host, 5 * kBlock, flipped, kBlock, false), 1);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 607);

    // Back to the boot ROM for the signature.
    ASSERT_EQ(host.Send(cmd::LdExecuteBootRom, Bytes{1}).code, 1);
    EXPECT_EQ(host.Send(cmd::BrGetSignature, {}, config.chip.signatureReturn).code, 1);

    // The phone was handed exactly the messages of the USB packing, and it recorded the same commands.
    const std::vector<SerialPhone::Request> got = phone->Recorded();
    // The loop below indexes both lists with the same `i`, so a difference in length has to end
    // the test first.
    ASSERT_EQ(got.size(), usb.Sent().size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].message, usb.Sent()[i]) << "message " << i << " of command " << got[i].command;
    }
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Recorded(); }), reference.Recorded());
    Bytes mine;
    Bytes theirs;
    phone->Inspect(
        [&](PhoneCore& p) { return p.GetChip().Flash()->Read(5 * kBlock, image.size(), false, mine); });
    reference.GetChip().Flash()->Read(5 * kBlock, image.size(), false, theirs);
    EXPECT_EQ(mine, theirs);
    // Equality of the two reads alone would also hold if both were empty. The comparison with the
    // changed image rules that out and shows that the bytes stay in the flash after the 607
    // verdict.
    EXPECT_EQ(mine, flipped);
}

// The steps depend on each other: the boot ROM takes the first stage, that stage takes the main
// loader into RAM, and the main loader then answers the change of speed. Each failed ASSERT ends
// the test, as the next step would talk to the wrong program.
TEST_F(UartLink, DownloadFromAFileAndSerialOnlyCommands) {
    auto phone = Plug(NandPhone(), 4);
    ASSERT_EQ(Open(&cell_, 4), 1);
    LibraryLink host(&cell_);

    // The connection request and the boot ROM's synchronisation.
    Bytes none;
    EXPECT_EQ(Send(&cell_, kWaitConnection, {}, none, -1), 1);
    EXPECT_EQ(Send(&cell_, kUartSynchro, {}, none, 10), 1);

    // The secure serial load: the first stage as Intel HEX, checked and started without an execute.
    const LoaderResource* hex = FindLoaderResource(198);
    ASSERT_NE(hex, nullptr);
    // Frames of 512 bytes, the last one shorter: a text of 1300 bytes would go out as 512, 512 and
    // 276.
    for (size_t at = 0; at < hex->size; at += 512) {
        ASSERT_EQ(
            host.Send(kSecureLoadData, Bytes(hex->data + at, hex->data + std::min(hex->size, at + 512))).code,
            1);
    }
    // The result code only says that the exchange worked. The verdict is the one answer byte,
    // where 52 means refused, so both have to be checked.
    const HostResult check = host.Send(kCheckSecureLoad, {}, 1);
    ASSERT_EQ(check.code, 1);
    EXPECT_NE(check.rx.at(0), 52) << "accepted";
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Current(); }), PersonalityKind::LoaderOfMainLoader);

    // Through it the main loader into RAM from a file (the -1 form), then started.
    const Bytes loader = TaggedLoader(161, "UART");
    const auto file = dir_ / "main-loader.bin";
    testsupport::WriteFile(file, std::string(loader.begin(), loader.end()));
    const uint32_t ram = phone->Inspect([](PhoneCore& p) { return p.Config().chip.sdramBase; });
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(3), 64).code, 1) << "the S/D-DRAM";
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    int received = 0;
    // With a length of -1 the data pointer is taken as the name of a file whose contents are sent.
    // No answer data is expected, hence the length 0 and the null buffer.
    EXPECT_EQ(F().ComSendCmd(&cell_, cmd::LdLoadData, -1, file.c_str(), 0, 3000, nullptr, &received), 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    EXPECT_EQ(ReadBack(host, ram, loader.size(), false, 4096), loader);

    // By the name of a descriptor of a file whose own name leads elsewhere now, as START holds an image:
    // the bytes of the file held open. Behind the loader lie bytes of 0x11 from a load before.
    const auto held = dir_ / "held.bin";
    testsupport::WriteFile(held, std::string(loader.begin(), loader.end()));
    // Opened before the rename below, so the descriptor keeps the first file alive after its name
    // has passed to the other one.
    const platform::file::Fd copy(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(copy.Valid());
    // Filled with 0xEE and 64 bytes longer than the loader: if the library opened the path instead
    // of the held file, the read-back would show it in both content and length.
    testsupport::WriteFile(dir_ / "later.bin", std::string(loader.size() + 64, '\xEE'));
    std::filesystem::rename(dir_ / "later.bin", held);
    // The extra 64 bytes are the marker behind the loader. If they are still 0x11 after the load,
    // exactly loader.size() bytes were sent and not one more.
    const Bytes filler(loader.size() + 64, 0x11);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdLoadData, filler).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    const std::string name = platform::file::NameOfOpened(copy.Get());
    EXPECT_EQ(F().ComSendCmd(&cell_, cmd::LdLoadData, -1, name.c_str(), 0, 3000, nullptr, &received), 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    Bytes expected = loader;
    expected.insert(expected.end(), 64, 0x11);
    EXPECT_EQ(ReadBack(host, ram, expected.size(), false, 4096), expected);
    // A name that leads to no regular file is refused with nothing sent, and never waited on.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    int pipe[2] = {-1, -1};
    // Both ends stay open, so a read from this empty pipe would block for good. The FIFO has no
    // writer, so a plain open for reading would block as well. That the calls below return at all
    // is part of the check.
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const platform::file::Fd reader(pipe[0]);
    const platform::file::Fd writer(pipe[1]);
    for (const std::string& nowhere : {(dir_ / "fifo").string(), platform::file::NameOfOpened(reader.Get()),
                                       (dir_ / "nowhere.bin").string()}) {
        EXPECT_EQ(F().ComSendCmd(&cell_, cmd::LdLoadData, -1, nowhere.c_str(), 0, 3000, nullptr, &received),
                  COMERR_BADPARAMETER)
            << nowhere;
    }
    // The RAM must still hold the loader and its 64 marker bytes, which shows that the refused
    // names overwrote nothing.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    EXPECT_EQ(ReadBack(host, ram, expected.size(), false, 4096), expected) << "nothing sent";

    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdExecute, Bytes{0}).code, 1);
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Current(); }), PersonalityKind::MainLoader);
    EXPECT_EQ(host.Send(27).code, 1) << "CMD_LD_LAST_DATA";

    // The loader's own change of speed.
    ASSERT_EQ(host.Send(16, Bytes{8}).code, 1) << "CMD_LD_CHANGE_BAUDRATE";
    LinkRecord faster = Record(4);
    faster.baudrate = 8;
    ASSERT_EQ(F().ComChangeConfig(&cell_, &faster), 1);
    EXPECT_EQ(host.Send(cmd::LdGetVersion, {}, 21).code, 1);
}

// The second stage of the first chip type on a serial link goes into the internal RAM, where the
// first stage runs, with no memory query before it.
TEST_F(UartLink, TheFirstTypesMainLoaderGoesIntoInternalRamWithoutAMemoryQuery) {
    constexpr int kTargetOfTheFirstType = 12;
    const BuiltinTarget& t = *FindBuiltinTarget(kTargetOfTheFirstType);
    PhoneConfig config = NandPhone();
    config.chip = *ChipForTarget(kTargetOfTheFirstType, 7);
    auto phone = Plug(config, 5);
    ASSERT_EQ(Open(&cell_, 5), 1);
    LibraryLink host(&cell_);
    const LoaderResource* hex = FindLoaderResource(t.loaders.fbloader_id);
    ASSERT_NE(hex, nullptr);
    // `loads`, and `frames` further down, count what was sent so that the expected command list
    // can be built from them instead of from fixed numbers.
    size_t loads = 0;
    for (size_t at = 0; at < hex->size; at += 512, ++loads) {
        ASSERT_EQ(
            host.Send(kSecureLoadData, Bytes(hex->data + at, hex->data + std::min(hex->size, at + 512))).code,
            1);
    }
    ASSERT_EQ(host.Send(kCheckSecureLoad, {}, 1).rx, Bytes{0});

    const uint32_t ram = config.chip.internalRamBase;
    const Bytes main = TaggedLoader(t.loaders.mainloader_id, "UART");
    // The address is set once for the whole image; the frames then land one after another. It has
    // to be set again before the execute, because by then it has moved to the end of the image.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    size_t frames = 0;
    for (size_t at = 0; at < main.size(); at += 512, ++frames) {
        ASSERT_EQ(host.Send(cmd::LdLoadData, Bytes(main.begin() + static_cast<std::ptrdiff_t>(at),
                                                   main.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(main.size(), at + 512))))
                      .code,
                  1)
            << "frame at " << at;
    }
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdExecute, Bytes{1}).code, 1);
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Current(); }), PersonalityKind::MainLoader);
    EXPECT_EQ(host.Send(cmd::LdGetVersion, {}, 21).code, 1) << "it talks on the line";

    // The list is compared for exact equality, so one additional command, such as a memory query,
    // fails the test. A first stage of 1300 bytes would open the list with three secure load
    // frames.
    std::vector<int> expected(loads, kSecureLoadData);
    expected.insert(expected.end(), {kCheckSecureLoad, cmd::LdSetAdd});
    expected.insert(expected.end(), frames, cmd::LdLoadData);
    expected.insert(expected.end(), {cmd::LdSetAdd, cmd::LdExecute, cmd::LdGetVersion});
    std::vector<int> commands;
    for (const PhoneCore::RecordedCommand& r : phone->Inspect([](PhoneCore& p) { return p.Recorded(); })) {
        commands.push_back(r.command);
    }
    EXPECT_EQ(commands, expected) << "the link-level record of a serial phone";
}

// The chip takes the data frame and refuses only at the check: code 1 with answer byte 52. The
// personality is the real evidence, as the boot ROM is still running.
TEST_F(UartLink, PkiChipRefusesTheSecureLoad) {
    PhoneConfig config = PellixPhone();
    config.protection = Protection::Pki;
    auto phone = Plug(config, 4);
    ASSERT_EQ(Open(&cell_, 4), 1);
    LibraryLink host(&cell_);
    const LoaderResource* hex = FindLoaderResource(198);
    ASSERT_EQ(host.Send(kSecureLoadData, Bytes(hex->data, hex->data + 512)).code, 1);
    const HostResult check = host.Send(kCheckSecureLoad, {}, 1);
    EXPECT_EQ(check.code, 1);
    EXPECT_EQ(check.rx, Bytes{52});
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Current(); }), PersonalityKind::BootRom);
}

TEST_F(UartLink, RefusalsComeThroughAsTheirCodes) {
    // In an Inject line the middle number says which occurrence of the command is hit. The first
    // OTP read therefore gets 302, the second 301 and the third a normal answer, so the order of
    // the cases below matters.
    const SerialSimResult sim = LoadSerialPhones("[refusing]\nLink=serial\nPort=COM8\nTarget=14\n"
                                                 "Inject1=CMD_BR_READ_OTP,1,302\n"
                                                 "Inject2=CMD_BR_READ_OTP,2,301\n"
                                                 "Inject3=UNLOCK_HCM,1,314\n"
                                                 "Inject4=CMD_BR_SEND_ROOT_KEY,1,316\n"
                                                 "Inject5=CMD_BR_BURN_OTP,1,600\n",
                                                 dir_.path(), "sim.ini");
    ASSERT_TRUE(sim.errors.empty()) << sim.errors.front();
    ASSERT_EQ(Open(&cell_, 8), 1);
    LibraryLink host(&cell_);
    struct Case {
        int command;
        Bytes tx;
        size_t rx;
        int expected;
    } cases[] = {
        {cmd::BrReadOtp, {31}, 4, 302},
        {cmd::BrReadOtp, {31}, 4, 301},
        {cmd::BrReadOtp, {31}, 4, 1},
        {cmd::UnlockHcm, Bytes(16, 0xA5), 0, 314},
        {kSendRootKey, Bytes(8, 1), 0, 316},
        {cmd::BrBurnOtp, {3, 1, 0, 0, 0}, 0, 600},
        {kUnlockDebug, Bytes(16, 0x5A), 0, 602}, // refused by the chip itself: it has no PKI protection
    };
    for (const Case& c : cases) {
        const HostResult r = host.Send(c.command, c.tx, c.rx);
        EXPECT_EQ(r.code, c.expected) << "command " << c.command;
        // A refused command must deliver no bytes at all, even when an answer was asked for, as
        // with the first two OTP reads.
        EXPECT_EQ(r.rx.size(), c.expected == 1 ? c.rx : 0u) << "command " << c.command;
    }
}

TEST_F(UartLink, ShortAnswerGivesItsCount) {
    auto phone = Plug(NandPhone(), 3); // a 5-byte product id
    ASSERT_EQ(Open(&cell_, 3), 1);
    // The preset 0xEE bytes and the count of -1 cannot be mistaken for an answer, so the 5 bytes
    // and the count of 5 must come from the library.
    Bytes rx(8, 0xEE);
    int received = -1;
    EXPECT_EQ(Send(&cell_, cmd::BrReadProductId, {}, rx, 1000, &received), 307);
    EXPECT_EQ(received, 5);
    const Bytes id = phone->Inspect([](PhoneCore& p) { return p.Config().chip.productId; });
    EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 5), id);
}

TEST_F(UartLink, PortsSettingsAndEmptyCells) {
    // A port missing from the map, and one whose device is gone.
    EXPECT_EQ(Open(&cell_, 42), 501);
    EXPECT_EQ(cell_, nullptr);
    // A mapped port without its device gives the same 501 as an unmapped one. The entry is taken
    // out again below because TearDown does not touch the port map.
    platform::serial::AddSerialPort(43, (dir_ / "no-such-device").string());
    EXPECT_EQ(Open(&cell_, 43), 501);
    platform::serial::RemoveSerialPort(43);

    auto phone = Plug(NandPhone(), 3);
    // Indexes outside their lists, and target ids outside 1..16 (the cell stays as it was then).
    LinkRecord bad = Record(3);
    bad.baudrate = 11;
    EXPECT_EQ(F().ComConfigInitDialog(kTarget, &bad, &cell_, 0, 0, nullptr), 311);
    EXPECT_EQ(cell_, nullptr);
    // Any recognisable non-null value would do. It shows that a wrong target id is refused before
    // the cell is read as a connection or cleared.
    void* untouched = &bad;
    LinkRecord good = Record(3);
    for (int id : {0, 17}) {
        EXPECT_EQ(F().ComConfigInitDialog(id, &good, &untouched, 0, 0, nullptr), 310);
        EXPECT_EQ(untouched, &bad);
    }

    // Every call with an empty cell (or one holding something else) is 100.
    Bytes rx(4);
    // The second value is a valid address that is no connection, so the library has to recognise
    // its own handles rather than trust whatever the cell holds.
    for (void* cell : {static_cast<void*>(nullptr), static_cast<void*>(&bad)}) {
        EXPECT_EQ(Send(&cell, cmd::BrReadOtp, {31}, rx, 100), 100);
        EXPECT_EQ(F().ComChangeConfig(&cell, &good), 100);
        EXPECT_EQ(F().ComCloseDialog(&cell), 100);
    }
    EXPECT_EQ(F().ComAbortDialog(5), 100) << "no connection on that slot";

    ASSERT_EQ(Open(&cell_, 3), 1);
    for (int command : {0, 11, 66}) {
        EXPECT_EQ(Send(&cell_, command, {}, rx, 100), 310) << command;
    }
    // The assignment inside the call resizes `rx`, so 6 bytes are asked for; 6 leaves a remainder
    // of 2 when divided by 4.
    EXPECT_EQ(Send(&cell_, cmd::BrGetData, {}, rx = Bytes(6), 100), 311) << "not a multiple of 4";
    // The refused change leaves the connection usable: the close that follows still finds it and
    // returns 1.
    EXPECT_EQ(F().ComChangeConfig(&cell_, &bad), 311);
    EXPECT_EQ(F().ComCloseDialog(&cell_), 1);
    EXPECT_EQ(cell_, nullptr);
    EXPECT_EQ(F().ComCloseDialog(&cell_), 100) << "closed once";
}

TEST_F(UartLink, ReopeningACellClosesItsConnectionFirst) {
    auto phone = Plug(NandPhone(), 3);
    ASSERT_EQ(Open(&cell_, 3, 1), 1);
    // A copy of the old handle, kept to show below that a handle whose connection is gone is
    // answered with 100.
    void* first = cell_;
    ASSERT_EQ(Open(&cell_, 3, 2), 1) << "the port is free again for the new connection";
    EXPECT_NE(cell_, nullptr);
    EXPECT_EQ(F().ComAbortDialog(1), 100) << "the first connection is gone";
    EXPECT_EQ(F().ComAbortDialog(2), 1);
    EXPECT_EQ(F().ComCloseDialog(&first), 100);

    // The main log gets the library's lines in the system's trace line format.
    const std::string trace = testsupport::ReadFile(dir_ / "trace.csv");
    EXPECT_NE(trace.find(",1,DLL,UART MANAGER,3,CMD_OPEN COM3 " + phone->DevicePath() +
                         " 115200 8E1, no flow control\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find(",1,DLL,UART MANAGER,3,CMD_CLOSE COM3\n"), std::string::npos) << trace;
}

// Exclusive use does not hold against root: the second open is taken by a user it holds back (nobody
// where the test runs as root), whom the port's mode lets open it otherwise.
TEST_F(UartLink, OneConnectionAtATimeOnAPort) {
    auto phone = Plug(NandPhone(), 3);
    ASSERT_EQ(::chmod(phone->DevicePath().c_str(), 0666), 0);
    // The code comes back from the other user's run as text, so the checks below compare strings.
    const auto secondOpen = [&] {
        // Without a trace file: that user may not write the test's.
        LinkRecord record = Record(3);
        return std::to_string(F().ComConfigInitDialog(kTarget, &record, &other_, 2, 0, nullptr));
    };
    const std::vector<std::filesystem::path> reach = {
        std::filesystem::path(phone->DevicePath()).parent_path()};
    ASSERT_EQ(Open(&cell_, 3, 1), 1);
    const testsupport::AnotherUserRun held = testsupport::AsAnotherUser(secondOpen, reach);
    KORVANE_SKIP_UNLESS_RAN(held);
    EXPECT_EQ(*held.text, "501");
    // Once the port is free, the same user opens it.
    ASSERT_EQ(F().ComCloseDialog(&cell_), 1);
    const testsupport::AnotherUserRun freed = testsupport::AsAnotherUser(secondOpen, reach);
    KORVANE_SKIP_UNLESS_RAN(freed);
    EXPECT_EQ(*freed.text, "1");
}

TEST_F(UartLink, TimeOutAfterAboutTheTimeGiven) {
    SilentLine line(5);
    ASSERT_EQ(Open(&cell_, 5), 1);
    // A limit of 0 still sends the request, which the RequestCame check confirms, and only then
    // gives up. The lower bound on the time is exact; the upper one leaves 3 s for a busy machine.
    for (int timeoutMs : {0, 150}) {
        Bytes rx(5);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(&cell_, cmd::BrReadProductId, {}, rx, timeoutMs), 306);
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_GE(spent, std::chrono::milliseconds(timeoutMs));
        EXPECT_LT(spent, std::chrono::milliseconds(timeoutMs) + 3s);
        EXPECT_TRUE(line.RequestCame(0));
    }
    // The connection request gives up the same way.
    Bytes none;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(&cell_, kWaitConnection, {}, none, 250), 306);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(UartLink, AbortsEndAWaitWithoutLimit) {
    // `results` lists the acceptable codes. A close can be noticed by the waiting call in two
    // ways, as 300 or as 305, while the aborts must give 300. `emptied` says whether the cell must
    // be null afterwards.
    struct Case {
        const char* name;
        int command;
        std::function<void(void** cell)> abort;
        std::vector<int> results;
        bool emptied;
    } cases[] = {
        {"abort of the slot", cmd::BrReadProductId, [](void**) { F().ComAbortDialog(6); }, {300}, false},
        {"abort of the slot, connection request",
         kWaitConnection,
         [](void**) { F().ComAbortDialog(6); },
         {300},
         false},
        {"process-wide abort", cmd::BrReadProductId, [](void**) { F().ComSetAbort(1); }, {300}, false},
        {"close",
         cmd::BrReadProductId,
         [](void** cell) { EXPECT_EQ(F().ComCloseDialog(cell), 1); },
         {300, 305},
         true},
    };
    for (const Case& c : cases) {
        // Needed inside the loop: the process-wide case leaves the abort set, and the close case
        // after it would get 300 at once without ever waiting.
        F().ComSetAbort(0);
        SilentLine line(5);
        ASSERT_EQ(Open(&cell_, 5, 6), 1) << c.name;
        auto sent = std::async(std::launch::async, [this, &c] {
            Bytes rx(c.command == kWaitConnection ? 0 : 5);
            return Send(&cell_, c.command, {}, rx, -1);
        });
        // The abort may come only after the request is on the line; otherwise it could hit before
        // the wait began and the case would prove nothing. The 50 ms after it confirm that the
        // call really blocks.
        ASSERT_TRUE(line.RequestCame(kRequestWaitMs)) << c.name;
        EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout) << c.name << ": it waits";
        const auto start = std::chrono::steady_clock::now();
        c.abort(&cell_);
        ASSERT_EQ(sent.wait_for(5s), std::future_status::ready) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name << ": at once";
        EXPECT_THAT(c.results, testing::Contains(sent.get())) << c.name;
        EXPECT_EQ(cell_ == nullptr, c.emptied) << c.name;
        // The abort cases leave the connection open, and the next case needs port 5 and slot 6
        // again.
        if (cell_ != nullptr) {
            EXPECT_EQ(F().ComCloseDialog(&cell_), 1);
        }
    }
}

TEST_F(UartLink, ProcessWideAbortHoldsUntilCleared) {
    auto phone = Plug(NandPhone(), 3);
    phone->Record(true);
    ASSERT_EQ(Open(&cell_, 3), 1);
    Bytes rx(4);
    F().ComSetAbort(1);
    EXPECT_EQ(Send(&cell_, cmd::BrReadOtp, {31}, rx, 1000), 300);
    EXPECT_EQ(Send(&cell_, cmd::BrReadOtp, {31}, rx, 1000), 300) << "it stays set";
    EXPECT_TRUE(phone->Recorded().empty()) << "nothing went to the phone";
    F().ComSetAbort(0);
    // The same connection works again without being reopened, so the abort only held calls back
    // and did not damage the connection.
    EXPECT_EQ(Send(&cell_, cmd::BrReadOtp, {31}, rx, 1000), 1);
}

TEST_F(UartLink, AbortTakesTheConnectionOfItsSlotOnly) {
    SilentLine a(5);
    SilentLine b(6);
    ASSERT_EQ(Open(&cell_, 5, 1), 1);
    ASSERT_EQ(Open(&other_, 6, 2), 1);
    // Takes the cell by address and keeps the buffer and the count inside the thread, so nothing
    // the call writes to can disappear while it waits.
    auto wait = [](void** cell) {
        return std::async(std::launch::async, [cell] {
            Bytes rx(5);
            int n = 0;
            return F().ComSendCmd(cell, cmd::BrReadProductId, 0, nullptr, 5, -1, rx.data(), &n);
        });
    };
    auto first = wait(&cell_);
    auto second = wait(&other_);
    ASSERT_TRUE(a.RequestCame(kRequestWaitMs));
    ASSERT_TRUE(b.RequestCame(kRequestWaitMs));
    EXPECT_EQ(F().ComAbortDialog(1), 1);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), 300);
    // Both calls are known to be waiting by now, so a wrong wake-up of slot 2 would show within
    // these 100 ms.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "slot 2 still waits";
    EXPECT_EQ(F().ComAbortDialog(2), 1);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), 300);
}

TEST_F(UartLink, CloseDuringABusyExchangeWithAnswers) {
    // The worker keeps the line busy with real exchanges while the window closes the connection.
    auto phone = Plug(NandPhone(), 3);
    ASSERT_EQ(Open(&cell_, 3, 4), 1);
    // Set once the first exchange has returned, whatever its code. The close below therefore meets
    // a worker in the middle of its loop, and the waiting loop ends even if that exchange failed.
    std::atomic<bool> started{false};
    auto worker = std::async(std::launch::async, [this, &started] {
        Bytes rx(2048);
        int last = 1;
        while (last == 1) {
            int n = 0;
            last = F().ComSendCmd(&cell_, cmd::BrGetData, 0, nullptr, 2048, -1, rx.data(), &n);
            started = true;
        }
        return last;
    });
    while (!started) {
        std::this_thread::sleep_for(1ms);
    }
    // The abort ends the current exchange and the close then empties the cell. The worker sees 300
    // if it was inside a call, or 100 if it was between two calls and came back to an empty cell.
    F().ComAbortDialog(4);
    EXPECT_EQ(F().ComCloseDialog(&cell_), 1);
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
    const int result = worker.get();
    EXPECT_TRUE(result == 300 || result == 100) << result; // 100 once the cell was emptied
    EXPECT_EQ(cell_, nullptr);
}

TEST_F(UartLink, SpeedAndFormatChangesReachThePort) {
    auto phone = Plug(NandPhone(), 3);
    ASSERT_EQ(Open(&cell_, 3), 1);
    LineSettings line;
    ASSERT_TRUE(phone->PeerSettings(line));
    EXPECT_EQ(line.baudRate, 115200u);
    EXPECT_EQ(line.stopBits, StopBits::One);
    EXPECT_EQ(line.flow, FlowControl::None);

    // The boot ROM's change of speed, then the port's: the phone hears the next request.
    Bytes none;
    ASSERT_EQ(Send(&cell_, kBrChangeBaudRate, {6}, none, 1000), 1);
    LinkRecord faster = Record(3);
    faster.baudrate = 6;
    ASSERT_EQ(F().ComChangeConfig(&cell_, &faster), 1);
    ASSERT_TRUE(phone->PeerSettings(line));
    EXPECT_EQ(line.baudRate, 460800u);
    Bytes rx(4);
    EXPECT_EQ(Send(&cell_, cmd::BrReadOtp, {31}, rx, 1000), 1);

    // Two stop bits and XON/XOFF: the frames still come through whole on such a line.
    ASSERT_EQ(Send(&cell_, kBrChangeUartConfig, {0x1C}, none, 1000), 1);
    // A copy of `faster`, so the speed stays at 460800 while the format changes. Index 2 stands
    // for two stop bits in one field and for XON/XOFF in the other.
    LinkRecord format = faster;
    format.stopbit = 2;
    format.ctrlflow = 2;
    ASSERT_EQ(F().ComChangeConfig(&cell_, &format), 1);
    ASSERT_TRUE(phone->PeerSettings(line));
    EXPECT_EQ(line.baudRate, 460800u);
    EXPECT_EQ(line.stopBits, StopBits::Two);
    EXPECT_EQ(line.flow, FlowControl::XonXoff);
    ASSERT_EQ(Send(&cell_, cmd::BrSetAdd,
                   U32(phone->Inspect([](PhoneCore& p) { return p.Config().chip.internalRamBase; })), none,
                   1000),
              1);
    // XON and XOFF are the byte values 0x11 and 0x13, so on such a line raw data could be taken
    // for flow control. A read of 1024 bytes gives that a chance to show.
    Bytes data(1024);
    EXPECT_EQ(Send(&cell_, cmd::BrGetData, {}, data, 1000), 1);

    // A port left at the old speed: the phone does not understand it any more.
    ASSERT_EQ(Send(&cell_, kBrChangeBaudRate, {7}, none, 1000), 1);
    EXPECT_EQ(Send(&cell_, cmd::BrReadOtp, {31}, rx, 200), 306);
    // The port now follows to the phone's speed and the next request is answered, so the request
    // lost at the wrong speed leaves nothing behind that would disturb the exchange.
    format.baudrate = 7;
    ASSERT_EQ(F().ComChangeConfig(&cell_, &format), 1);
    EXPECT_EQ(Send(&cell_, cmd::BrReadOtp, {31}, rx, 1000), 1);
}

// --- A PKI chip that verifies, and its refusals as the codes the tool's retry rules read ---

namespace {

constexpr int kUnlockChipset = 59;
constexpr int kVerifDwlKey = 63;
constexpr int kRootSign = SIGN_SHA256;

// Adds two sets of proofs to the fixture, one the phone's root accepts and one made with a foreign
// root, so each refusal can be checked next to the proof that is accepted.
class UartPki : public UartLink {
protected:
    PersonalityKind Running(SerialPhone& phone) {
        return phone.Inspect([](PhoneCore& p) { return p.Current(); });
    }
    // The challenge kind says what the proof is made over: the tests pass 0 with the random number
    // and 2 with the magic number. The flag and the challenge handed to Unlock have to match in
    // this.
    uint32_t HcmFlag(int challengeKind) const {
        return KeyFlag(0x04, challengeKind, SIGN_SHA256, good.Keys().hcm);
    }
    uint32_t DwlFlag(int appendixKind) const {
        return KeyFlag(0x08, appendixKind, SIGN_SHA256, good.Keys().dwl);
    }

    // `dir_` belongs to the base class and is therefore already constructed when these
    // initialisers use it.
    PkiProofs good{dir_ / "good", GoodKeys()};
    PkiProofs rogue{dir_ / "rogue", RogueKeys()};
};

} // namespace

TEST_F(UartPki, OtherFamilyRefusesWithTheCodeOfWhatFailedAndStartsTheSignedLoader) {
    PhoneConfig config = PkiPhone(PellixPhone());
    config.link = LinkKind::Serial;
    auto phone = Plug(config, 5);
    ASSERT_EQ(Open(&cell_, 5), 1);
    LibraryLink host(&cell_);
    const uint32_t ram = config.chip.internalRamBase;
    const Bytes magic = host.Send(cmd::BrGetMagicNumber, {}, 8).rx;
    const Bytes random = host.Send(cmd::BrGetRandom, {}, 16).rx;
    // Built once over the random number read just above and reused below: unchanged, damaged,
    // signed by another key and replayed. No new number may be asked for until the table is
    // through.
    const Bytes hcm = good.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign);
    Bytes rField = hcm;
    // Flips one bit of byte 133 and leaves the length alone, so this case is refused for its
    // content and the one-byte-short case for its size, both with 302.
    rField[128 + 5] ^= 0x01;
    const Bytes otherSigner = SignedByAnotherKey(hcm, RogueRoot(), SIGN_SHA256, random);

    struct Case {
        const char* name;
        int command;
        Bytes payload;
        int expected;
    };
    const Case unlocks[] = {
        {"rogue root key", kSendRootKey, rogue.RootKey(0x01010080), 316},
        {"chipset signature by another key", kUnlockChipset, good.Sign(PKI_KEY_DEBUG, SIGN_SHA1, random),
         314},
        {"chipset signature", kUnlockChipset, good.Sign(PKI_KEY_CHIPSET, SIGN_SHA1, random), 1},
        {"HCM certificate by the rogue root", cmd::UnlockHcm,
         rogue.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign), 316},
        {"HCM key file not matching its modulus", cmd::UnlockHcm, otherSigner, 314},
        {"R field off", cmd::UnlockHcm, rField, 302},
        {"one byte short", cmd::UnlockHcm, Bytes(hcm.begin(), hcm.end() - 1), 302},
        {"HCM unlock", cmd::UnlockHcm, hcm, 1},
        {"debug unlock over the magic number", kUnlockDebug,
         good.Unlock(PKI_KEY_DEBUG, KeyFlag(0x10, 2, SIGN_SHA512, good.Keys().debug), magic, kRootSign), 1},
    };
    // The order counts: refused attempts come before the accepted one of the same kind, and they
    // do not use up the random number, since the intact HCM proof is still accepted after them.
    for (const Case& c : unlocks) {
        EXPECT_EQ(host.Send(c.command, c.payload).code, c.expected) << c.name;
    }
    // Only the side effect is wanted: the phone now holds another number, so the old proof fails
    // as a signature with 314. After the restart no number has been asked for, and the same proof
    // gives 302.
    host.Send(cmd::BrGetRandom, {}, 16);
    EXPECT_EQ(host.Send(cmd::UnlockHcm, hcm).code, 314) << "replayed after a new random number";
    phone->Inspect([](PhoneCore& p) { p.PowerCycle(); });
    EXPECT_EQ(host.Send(cmd::UnlockHcm, hcm).code, 302) << "replayed after a restart";

    // The loader talks on the serial line: it is signed with the tag the tool writes.
    const Bytes loader = TaggedLoader(239, "UART");
    const uint32_t announced = static_cast<uint32_t>(loader.size() - 1);
    Bytes tampered = loader;
    tampered[2000] ^= 0x01;
    // The four sends differ in one thing each: no key yet, a key by the foreign root, a changed
    // image under the good key, and the intact image. The last works without sending the key
    // again, so the refused image did not discard it.
    EXPECT_EQ(SendSignedLoader(host, loader, ram), 302) << "no secure download key";
    EXPECT_EQ(host.Send(kVerifDwlKey, rogue.DwlKey(DwlFlag(0), loader, announced, kRootSign)).code, 316);
    EXPECT_EQ(host.Send(kVerifDwlKey, good.DwlKey(DwlFlag(0), loader, announced, kRootSign)).code, 1);
    EXPECT_EQ(SendSignedLoader(host, tampered, ram), 302) << "a byte changed after signing";
    EXPECT_EQ(Running(*phone), PersonalityKind::BootRom);
    EXPECT_EQ(SendSignedLoader(host, loader, ram), 1);
    EXPECT_EQ(Running(*phone), PersonalityKind::MainLoader);
    EXPECT_EQ(host.Send(cmd::LdGetVersion, {}, 21).code, 1);
}

TEST_F(UartPki, ANotSecureChipReportsTheFailedSignatureAndRunsTheLoader) {
    PhoneConfig config = PkiPhone(PellixPhone());
    config.link = LinkKind::Serial;
    config.pki.secure = false;
    auto phone = Plug(config, 5);
    ASSERT_EQ(Open(&cell_, 5), 1);
    LibraryLink host(&cell_);
    const Bytes loader = TaggedLoader(239, "UART");
    // The signature covers the loader plus one more byte, so it cannot match the loader sent next.
    // The key itself is in order and is accepted with 1; the mismatch shows only when the loader
    // arrives.
    ASSERT_EQ(host.Send(kVerifDwlKey, good.DwlKey(DwlFlag(0), Concat(loader, Bytes{1}),
                                                  static_cast<uint32_t>(loader.size() - 1), kRootSign))
                  .code,
              1);
    EXPECT_EQ(SendSignedLoader(host, loader, config.chip.internalRamBase), 302);
    // On a secure chip the same 302 leaves the boot ROM running. Here the code is only a report,
    // so it must not be read as proof that the loader did not start.
    EXPECT_EQ(Running(*phone), PersonalityKind::MainLoader);
    EXPECT_EQ(host.Send(cmd::LdGetVersion, {}, 21).code, 1);
}

TEST_F(UartPki, FirstTypeNeedsItsRootKeyAndJudgesTheSignedSecureLoad) {
    PhoneConfig config = FirstTypePkiPhone();
    config.link = LinkKind::Serial;
    const LoaderResource* hex = FindLoaderResource(233);
    const Bytes text(hex->data, hex->data + hex->size);
    // Both rounds are identical up to the signed key; only the first asks for another random
    // number afterwards. Phone and connection are made anew each time, so nothing carries over.
    for (const bool newRandom : {true, false}) {
        auto phone = Plug(config, 6);
        ASSERT_EQ(Open(&cell_, 6), 1);
        LibraryLink host(&cell_);
        const Bytes magic = host.Send(cmd::BrGetMagicNumber, {}, 16).rx;
        ASSERT_EQ(magic.size(), 16u);
        // 16 bytes are read, but the proof is made over the first 8 only. The same proof is
        // refused with 316 before the root key and accepted after it, so the order of the commands
        // decides and not the proof.
        const Bytes hcm =
            good.Unlock(PKI_KEY_HCM, HcmFlag(2), Bytes(magic.begin(), magic.begin() + 8), kRootSign);
        EXPECT_EQ(host.Send(cmd::UnlockHcm, hcm).code, 316) << "no root key sent yet";
        EXPECT_EQ(host.Send(kSendRootKey, rogue.RootKey(0x03010080)).code, 316) << "the rogue root";
        EXPECT_EQ(host.Send(kSendRootKey, good.RootKey(0x03010100)).code, 1);
        EXPECT_EQ(host.Send(cmd::UnlockHcm, hcm).code, 1);

        const Bytes random = host.Send(cmd::BrGetRandom, {}, 16).rx;
        // The signature is over the text followed by the random number, while the announced length
        // is that of the text alone.
        ASSERT_EQ(host.Send(kVerifDwlKey, good.DwlKey(DwlFlag(0), Concat(text, random),
                                                      static_cast<uint32_t>(text.size()), kRootSign))
                      .code,
                  1);
        // A new number after the signing makes the signature stale. The frames are still accepted;
        // the check then answers 52 and the boot ROM stays, where the other round gets 0 and the
        // first stage runs.
        if (newRandom) {
            host.Send(cmd::BrGetRandom, {}, 16);
        }
        for (size_t at = 0; at < text.size(); at += 512) {
            ASSERT_EQ(host.Send(kSecureLoadData,
                                ByteView(text).subspan(at, std::min<size_t>(512, text.size() - at)))
                          .code,
                      1);
        }
        const HostResult check = host.Send(kCheckSecureLoad, {}, 1);
        EXPECT_EQ(check.code, 1);
        EXPECT_EQ(check.rx, Bytes{static_cast<uint8_t>(newRandom ? 52 : 0)}) << newRandom;
        EXPECT_EQ(Running(*phone),
                  newRandom ? PersonalityKind::BootRom : PersonalityKind::LoaderOfMainLoader);
        // Closed while this round's phone still exists, so that the next round can register port 6
        // and open the cell from a clean state.
        F().ComCloseDialog(&cell_);
    }
}
