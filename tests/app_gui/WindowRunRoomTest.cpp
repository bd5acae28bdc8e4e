// The room START leaves the run on a small disk: the working folder, the release and the main log on
// one private file system of a set size, START refused for room and then held once exactly the room
// its box named was freed, and the run that follows keeps its record.

#include "LogLines.h"
#include "WindowRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <regex>

using testing::Contains;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Where the demo release lies on the disk: in its folders as the demo has them (the tables and the SW
// boot file in one, the images in another), or every file in one folder.
enum class Layout { SeveralFolders, OneFolder };

// The window's working folder on a tmpfs of its own (mounted for this process alone, in a mount namespace
// of its own): as root only, else skipped with the reason.
class WindowRunOnSmallDisk : public windowrun::WindowRun, public testing::WithParamInterface<Layout> {
protected:
    static constexpr std::uintmax_t kDisk = std::uintmax_t{80} << 20;

    void SetUp() override {
        if (const std::string why = testsupport::SmallDisk::CannotMount(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        disk.emplace(rig.dir.path(), kDisk);
        if (!disk->Mounted()) {
            GTEST_SKIP() << "no tmpfs mounted: " << std::strerror(disk->Error());
        }
        WindowRun::SetUp();
        images = tables / "images";
        if (GetParam() == Layout::OneFolder) {
            for (const char* image : {"loader.bin", "kernel.bin", "calib.bin", "tolvo.bin"}) {
                fs::rename(tables / "images" / image, tables / image);
            }
            for (const char* table : {"main.ptt", "tolvo.ptt"}) {
                const std::string text = testsupport::ReadFile(tables / table);
                testsupport::WriteFile(tables / table,
                                       std::regex_replace(text, std::regex("images\\\\"), ""));
            }
            images = tables;
        }
    }
    // The disk goes before the window: what the window writes at its end goes to the folder beneath.
    void TearDown() override { disk.reset(); }

    // Fills the disk but for `left` bytes with a file of its own.
    void FillBut(std::uintmax_t left) {
        const fs::space_info space = fs::space(rig.dir.path());
        ASSERT_GT(space.available, left);
        testsupport::WriteFile(filler(), std::string(space.available - left, 'f'));
    }
    fs::path filler() const { return rig.dir / "filler"; }

    std::optional<testsupport::SmallDisk> disk;
    fs::path images; // where the release's images lie
};

// The bytes the first "Free N bytes" of `message` names.
std::uintmax_t FirstRoomNamed(const std::string& message) {
    std::smatch m;
    if (!std::regex_search(message, m, std::regex("Free ([0-9]+) bytes"))) {
        ADD_FAILURE() << "no room named in: " << message;
        return 0;
    }
    return std::stoull(m[1].str());
}

TEST_P(WindowRunOnSmallDisk, FreeingTheRoomNamedLetsStartHoldAndTheRunKeepsItsRecord) {
    Start();
    FillBut(64 * 1024);
    rig.dialogs.Clear();
    Press("1");
    ASSERT_FALSE(Runs().IsRunning()) << "held without room";
    const std::vector<std::string> messages = rig.dialogs.Messages();
    ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
    EXPECT_THAT(messages[0], HasSubstr(" (one file system) and press START again."))
        << "the folders of one disk share one figure";
    const std::uintmax_t named = FirstRoomNamed(messages[0]);
    ASSERT_GT(named, 0u);
    ASSERT_LE(named, fs::file_size(filler()));

    fs::resize_file(filler(), fs::file_size(filler()) - named);
    rig.dialogs.Clear();
    Press("1");
    ASSERT_TRUE(Runs().IsRunning()) << testing::PrintToString(rig.dialogs.Messages());
    seqtest::UsbPhone phone = Plug("Target=14\nMemory=nand\nReenumerateDelay=0\n");
    ASSERT_TRUE(AllDone(1));
    flashimages::ExpectOnFlash(phone.Core(), phone.name, Panel().MainTable(), &Panel().TolvoTable(), images);
    EXPECT_THAT(loglines::Texts(rig.core->Log().Path()), Contains("Process done"))
        << "the run's record was lost";
}

INSTANTIATE_TEST_SUITE_P(Layouts, WindowRunOnSmallDisk,
                         testing::Values(Layout::SeveralFolders, Layout::OneFolder),
                         [](const testing::TestParamInfo<Layout>& p) {
                             return p.param == Layout::OneFolder ? "OneFolder" : "SeveralFolders";
                         });

} // namespace
