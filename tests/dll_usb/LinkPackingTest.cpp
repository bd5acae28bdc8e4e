// How each link command's parameters are checked and packed into messages to the phone, seen from
// the phone: the complete downloads it receives and the answers it is asked for.

#include "tests/dll_usb/KvrUsbFixture.h"

#include <gmock/gmock.h>

#include "platform/file/File.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kvrusbtest {
namespace {

using testing::ElementsAreArray;

constexpr int kFileForm = -1;
constexpr std::size_t kFileSize = 10000;

std::vector<uint8_t> Tx(int n) {
    return Bytes(n > 0 ? static_cast<std::size_t>(n) : 0, 0x10);
}

std::vector<uint8_t> Cat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The parameter bytes 4 to 7 of the block rules' 8-byte parameter.
std::vector<uint8_t> BlockTail() {
    const std::vector<uint8_t> tx = Tx(8);
    return {tx.begin() + 4, tx.end()};
}

std::vector<uint8_t> FileContent() {
    return Bytes(kFileSize, 3);
}

struct PackCase {
    const char* what;
    int command;
    int txLength; // kFileForm: command 22 with the name of a 10000-byte file
    int rxLength;
    int result;
    std::vector<std::vector<uint8_t>> messages; // the phone's complete downloads, in order
    std::vector<int> reads = {};                // the answers the phone is asked for, in order
    bool txNull = false;
};

const std::vector<PackCase>& Cases() {
    static const std::vector<PackCase> cases = {
        {"none: command 1 sends nothing", 1, 0, 0, COM_OK, {}},
        {"check-byte: command 3 with one byte sends nothing", 3, 1, 0, COM_OK, {}},
        {"check-byte refuses no byte", 3, 0, 0, COMERR_BADPARAMETER, {}},
        {"check-byte refuses two bytes", 3, 2, 0, COMERR_BADPARAMETER, {}},
        {"even: command 4", 4, 4, 0, COM_OK, {Cat({0x53}, Tx(4))}},
        {"even refuses an odd length", 19, 3, 0, COMERR_BADPARAMETER, {}},
        {"two-bytes: command 5", 5, 2, 0, COM_OK, {Cat({0x48}, Tx(2))}},
        {"two-bytes refuses three", 5, 3, 0, COMERR_BADPARAMETER, {}},
        {"frame: command 6 with 512 bytes", 6, 512, 0, COM_OK, {Cat({0x4C, 127}, Tx(512))}},
        {"frame refuses missing data", 6, 4, 0, COMERR_BADPARAMETER, {}, {}, true},
        {"read-1024: command 7 with 2048", 7, 0, 2048, COM_OK, {{0x47, 0xFF}, {0x47, 0xFF}}, {1024, 1024}},
        {"read-1024: a short last chunk", 7, 0, 1028, COM_OK, {{0x47, 0xFF}, {0x47, 0x00}}, {1024, 4}},
        {"read-1024 refuses 6", 7, 0, 6, COMERR_BADPARAMETER, {}},
        {"read-1024 refuses 0", 7, 0, 0, COMERR_BADPARAMETER, {}},
        {"nine-bytes: command 8", 8, 9, 0, COM_OK, {Cat({0x57}, Tx(9))}},
        {"nine-bytes refuses eight", 8, 8, 0, COMERR_BADPARAMETER, {}},
        {"bare: command 9", 9, 0, 0, COM_OK, {{0x4A}}},
        {"bare refuses a byte", 9, 1, 0, COMERR_BADPARAMETER, {}},
        {"execute: command 10", 10, 1, 0, COM_OK, {Cat({0x45}, Tx(1))}},
        {"execute refuses no byte", 17, 0, 0, COMERR_BADPARAMETER, {}},
        {"signature: command 13 with 77", 13, 0, 77, COM_OK, {{0x43}}, {77}},
        {"signature refuses 20", 13, 0, 20, COMERR_BADPARAMETER, {}},
        {"signature refuses data to send", 13, 1, 16, COMERR_BADPARAMETER, {}},
        {"product-id: command 14 with 8", 14, 0, 8, COM_OK, {{0x50}}, {8}},
        {"product-id: command 14 with 5", 14, 0, 5, COM_OK, {{0x50}}, {5}},
        {"product-id refuses 6", 14, 0, 6, COMERR_BADPARAMETER, {}},
        {"read-version: command 38 with 2", 38, 0, 2, COM_OK, {{0x56}}, {2}},
        {"read-version refuses 4", 38, 0, 4, COMERR_BADPARAMETER, {}},
        {"data-download: command 22 with 1000 bytes",
         22,
         1000,
         0,
         COM_OK,
         {{0x4C, 0xE8, 0x03, 0, 0}, Tx(1000)}},
        {"data-download: command 22 with a file",
         22,
         kFileForm,
         0,
         COM_OK,
         {{0x4C, 0x10, 0x27, 0x00, 0x00}, FileContent()}},
        {"data-download refuses a negative length", 22, -2, 0, COMERR_BADPARAMETER, {}},
        {"data-read: command 23 with 8192", 23, 0, 8192, COM_OK, {{0x47, 0xFF, 0x07, 0x00, 0x00}}, {8192}},
        {"data-read refuses 10", 23, 0, 10, COMERR_BADPARAMETER, {}},
        {"block-init: command 28 with 5000",
         28,
         8,
         5000,
         COM_OK,
         {Cat({0x49, 0, 0, 0, 0}, BlockTail()), Cat({0x49, 0xFF, 0x03, 0, 0}, BlockTail()),
          Cat({0x49, 0xE1, 0, 0, 0}, BlockTail())},
         {4096, 904}},
        {"block-init refuses no parameters", 28, 0, 8, COMERR_BADPARAMETER, {}},
        {"block-init refuses parameters too short for the word count", 28, 3, 8, COMERR_BADPARAMETER, {}},
        {"block-init refuses 5002", 28, 8, 5002, COMERR_BADPARAMETER, {}},
        {"block-read: command 45",
         45,
         8,
         4100,
         COM_OK,
         {Cat({0x4E, 0xFF, 0x03, 0, 0}, BlockTail()), Cat({0x4E, 0, 0, 0, 0}, BlockTail())},
         {4096, 4}},
        {"send-only: command 57 ignores the receive", 57, 3, 7, COM_OK, {Cat({0x41}, Tx(3))}},
        {"general: command 39 with an answer", 39, 4, 4, COM_OK, {Cat({0x58}, Tx(4))}, {4}},
        {"general: command 65 alone", 65, 0, 0, COM_OK, {{0x3B}}},
        {"general refuses missing data", 42, 4, 0, COMERR_BADPARAMETER, {}, {}, true},
        {"general refuses a negative length", 42, -1, 0, COMERR_BADPARAMETER, {}},
        {"general refuses a negative receive length", 42, 0, -4, COMERR_BADPARAMETER, {}},
    };
    return cases;
}

class Packing : public KvrUsbTest, public testing::WithParamInterface<PackCase> {
protected:
    // Sends the case's command on the open link and checks what the phone saw of it alone.
    void Check(const PackCase& c) {
        {
            std::lock_guard lock(handler->mutex);
            handler->downloads.clear();
            handler->uploads.clear();
        }
        dfu->ClearRequests();
        std::vector<uint8_t> expectedRx;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            std::vector<uint8_t> answer =
                Bytes(static_cast<std::size_t>(c.reads[i]), static_cast<uint8_t>(40 * i));
            expectedRx.insert(expectedRx.end(), answer.begin(), answer.end());
            QueueUpload(std::move(answer));
        }

        Answer a;
        if (c.txLength == kFileForm) {
            const auto file = dir / "payload.bin";
            const std::vector<uint8_t> content = FileContent();
            testsupport::WriteFile(file, std::string(content.begin(), content.end()));
            const std::string path = file.string();
            a = SendRaw(c.command, kFileForm, path.c_str(), c.rxLength);
        } else if (c.txNull) {
            a = SendRaw(c.command, c.txLength, nullptr, c.rxLength);
        } else {
            a = SendRaw(c.command, c.txLength, c.txLength > 0 ? Tx(c.txLength).data() : nullptr, c.rxLength);
        }

        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(Downloads(), c.messages) << c.what;
        if (c.result != COM_OK) {
            EXPECT_EQ(Count(DfuRequestKind::Dnload), 0u) << c.what << ": a refused command sends nothing";
            EXPECT_EQ(Link().ComAbortDialog(0), COM_OK) << c.what << ": no command is left running";
        }
        EXPECT_EQ(Count(DfuRequestKind::Upload), c.reads.size()) << c.what;
        if (!c.reads.empty()) {
            EXPECT_EQ(a.received, static_cast<int>(expectedRx.size())) << c.what;
            EXPECT_THAT(a.rx, ElementsAreArray(expectedRx)) << c.what;
        }
    }

    static DfuDeviceConfig Config() {
        DfuDeviceConfig config;
        config.descriptors.transferSize = 32768; // answers of up to 32 KiB come in one request
        return config;
    }
};

TEST_P(Packing, MessagesAndAnswers) {
    Opened(Config());
    Check(GetParam());
}

// One link packs every command as it packs it alone, whatever came before it: nothing of an earlier
// command (its messages, chunks, payload) is sent with a later one.
TEST_F(Packing, CommandsOneAfterAnotherOnOneLink) {
    Opened(Config());
    for (const PackCase& c : Cases()) {
        Check(c);
    }
    for (auto c = Cases().rbegin(); c != Cases().rend(); ++c) {
        Check(*c);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, Packing, testing::ValuesIn(Cases()),
                         [](const auto& c) { return CaseName(c.param.what); });

TEST_F(KvrUsbTest, ChunkedReadFailingMidwayKeepsTheChunksRead) {
    Opened();
    const std::vector<uint8_t> first = Bytes(1024, 9);
    QueueUpload(first);
    QueueUpload(Bytes(1024, 50));
    dfu->AddFault({DfuFault::Action::Fail, DfuRequestKind::Upload, 0, 2, 0});

    const Answer a = Send(CMD_BR_GET_DATA, {}, 3072);

    EXPECT_EQ(a.result, COMERR_TRANSFER);
    EXPECT_EQ(a.received, 1024);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), a.rx.begin()));
    EXPECT_EQ(Downloads().size(), 2u) << "the third chunk is not asked for";
}

// The payload file is closed once its command is over: the sequencer may rewrite or remove it.
TEST_F(KvrUsbTest, DataDownloadLeavesNoPayloadFileOpen) {
    Opened();
    const auto file = dir / "payload.bin";
    testsupport::WriteFile(file, std::string(kFileSize, 'x'));
    const std::string path = file.string();
    const auto openOnFile = [&] {
        int n = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            n += std::filesystem::read_symlink(fd.path(), error) == file ? 1 : 0;
        }
        return n;
    };

    ASSERT_EQ(SendRaw(CMD_LD_LOAD_DATA, kFileForm, path.c_str(), 0).result, COM_OK);
    EXPECT_EQ(openOnFile(), 0);
}

TEST_F(KvrUsbTest, DataDownloadOfAMissingFileSendsNothing) {
    Opened();
    const std::string path = (dir / "none.bin").string();
    EXPECT_EQ(SendRaw(CMD_LD_LOAD_DATA, kFileForm, path.c_str(), 0).result, COMERR_BADPARAMETER);
    EXPECT_EQ(Count(DfuRequestKind::Dnload), 0u);
}

// The file form of the data download (length -1): the whole content of a regular file the name leads
// to, a /proc/self/fd name of a file held open without a name of its own included; a name that leads to
// no regular file is refused with nothing sent and never waited on, and a file cut short while it goes
// fails the command.
TEST_F(KvrUsbTest, TheFileFormSendsTheWholeFileItsNameLeadsToOrNothing) {
    Opened();
    record.packet_size = 4000;
    const std::vector<uint8_t> content = Bytes(kFileSize);
    const auto file = dir / "payload.bin";
    testsupport::WriteFile(file, std::string(content.begin(), content.end()));
    // A copy without a name, read-only, as START holds an image.
    platform::file::Fd unnamed(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(unnamed.Valid());
    const std::string later = "a later release";
    testsupport::WriteFile(dir / "renamed.bin", later);
    std::filesystem::rename(dir / "renamed.bin", file);
    int pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const platform::file::Fd reader(pipe[0]);
    const platform::file::Fd writer(pipe[1]);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::vector<uint8_t> header = {0x4C, 0x10, 0x27, 0, 0}; // 10000 bytes
    struct Case {
        const char* what;
        std::string name;
        int result;
        std::vector<std::vector<uint8_t>> messages;
    };
    const Case cases[] = {
        {"a held copy by its descriptor's name",
         platform::file::NameOfOpened(unnamed.Get()),
         COM_OK,
         {header, content}},
        {"the file its path leads to now",
         file.string(),
         COM_OK,
         {{0x4C, 15, 0, 0, 0}, std::vector<uint8_t>(later.begin(), later.end())}},
        {"no file", (dir / "none.bin").string(), COMERR_BADPARAMETER, {}},
        {"a FIFO", (dir / "fifo").string(), COMERR_BADPARAMETER, {}},
        {"a pipe by its descriptor's name",
         platform::file::NameOfOpened(reader.Get()),
         COMERR_BADPARAMETER,
         {}},
        {"a folder", dir.path().string(), COMERR_BADPARAMETER, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(handler->mutex);
            handler->downloads.clear();
        }
        dfu->ClearRequests();
        EXPECT_EQ(SendRaw(CMD_LD_LOAD_DATA, kFileForm, c.name.c_str(), 0).result, c.result);
        EXPECT_EQ(Downloads(), c.messages);
    }
}

// A payload file cut short while it goes: what is left to send cannot be read, and the command fails.
TEST_F(KvrUsbTest, AFileCutShortWhileItGoesFailsTheCommand) {
    Opened();
    record.packet_size = 2000;
    const auto file = dir / "payload.bin";
    testsupport::WriteFile(file, std::string(kFileSize, 'p'));
    static std::filesystem::path cut;
    cut = file;
    ASSERT_EQ(Link().ComRegisterProgressCallback(&cell, nullptr,
                                                 [](void*, int) { std::filesystem::resize_file(cut, 100); }),
              COM_OK);
    const int result = SendRaw(CMD_LD_LOAD_DATA, kFileForm, file.c_str(), 0).result;
    EXPECT_NE(result, COM_OK);
    EXPECT_NE(result, COMERR_BADPARAMETER) << "it went out in part";
}

// Blocks of 64 KiB and more cannot be announced in bulk mode: refused before anything leaves, rather
// than taken as delivered.
TEST_F(KvrUsbTest, BulkBlockTooLongForItsLengthFieldIsRefused) {
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    Opened(config);

    record.packet_size = 65536;
    const std::vector<uint8_t> payload = Tx(70000);
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, payload, 0).result, COMERR_BADPARAMETER);
    EXPECT_EQ(Send(SET_ADD, Tx(65536), 0).result, COMERR_BADPARAMETER);
    EXPECT_EQ(Count(DfuRequestKind::Dnload), 0u);

    record.packet_size = 65535;
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, payload, 0).result, COM_OK);
    ASSERT_EQ(Downloads().size(), 2u);
    EXPECT_EQ(Downloads()[1], payload);
}

} // namespace
} // namespace kvrusbtest
