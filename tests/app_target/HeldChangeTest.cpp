// Whether the names of the files START held still lead to START's bytes: what each change to a name
// makes of it, the one comparison of a run that several workers ask for at once, and the list a phone
// names.

#include "app_target/source/HeldChange.h"

#include "HoldAlone.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace heldchangetest {
namespace {

namespace fs = std::filesystem;

const char* Name(HeldChange change) {
    switch (change) {
    case HeldChange::Same:
        return "same";
    case HeldChange::Changed:
        return "changed";
    case HeldChange::Removed:
        return "removed";
    }
    return "?";
}

std::string Bytes(std::size_t n, char seed) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7 + i / 251));
    }
    return bytes;
}

// A table whose image 1 (and SW boot file, when named) START held from `folder`.
std::unique_ptr<HeldTable> Hold(const fs::path& folder, const std::string* boot = nullptr) {
    auto table = std::make_unique<HeldTable>();
    std::array<CPartition, kPartitionSlots> entries{};
    entries[1].index = 1;
    entries[1].path = "image.bin";
    EXPECT_EQ(HoldTable(folder.string(), entries, boot, HoldAsk{}, *table), "");
    return table;
}

// A name written, replaced, removed or only touched after START: the copy goes on regardless, and the
// phones are told only when the name leads to other bytes or to nothing.
TEST(HeldChange, EachChangeToANameIsToldForWhatItDoes) {
    testsupport::TempDir dir;
    const fs::path file = dir / "image.bin";
    const std::string bytes = Bytes(3 << 20, 'a'); // more than one piece of the comparison
    const auto writeBeside = [&](const std::string& content) {
        testsupport::WriteFile(dir / "new.bin", content);
        fs::rename(dir / "new.bin", file);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        HeldChange told;
    };
    const Case cases[] = {
        {"unchanged", [] {}, HeldChange::Same},
        {"read", [&] { testsupport::ReadFile(file); }, HeldChange::Same},
        {"its mode changed", [&] { fs::permissions(file, fs::perms::owner_read); }, HeldChange::Same},
        {"linked", [&] { fs::create_hard_link(file, dir / "link.bin"); }, HeldChange::Same},
        {"copied over with the same bytes", [&] { testsupport::WriteFile(file, bytes); }, HeldChange::Same},
        {"renamed over with the same bytes", [&] { writeBeside(bytes); }, HeldChange::Same},
        {"rewritten at its size, its old times put back",
         [&] {
             std::string other = bytes;
             other[other.size() - 1] ^= 1; // in the last piece
             testsupport::RewriteKeepingTime(file, other);
         },
         HeldChange::Changed},
        {"copied over with another size", [&] { testsupport::WriteFile(file, bytes + "x"); },
         HeldChange::Changed},
        {"renamed over with other bytes of its size", [&] { writeBeside(Bytes(bytes.size(), 'b')); },
         HeldChange::Changed},
        {"truncated", [&] { fs::resize_file(file, 10); }, HeldChange::Changed},
        {"a folder at its name",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         HeldChange::Changed},
        {"removed", [&] { fs::remove(file); }, HeldChange::Removed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        fs::remove(dir / "link.bin");
        testsupport::WriteFile(file, bytes);
        const std::unique_ptr<HeldTable> held = Hold(dir.path());
        ASSERT_TRUE(held->images[1] && held->images[1]->Held());
        // Every change is stamped later than what START found.
        testsupport::AfterLastChangeTick(file);
        c.change();
        EXPECT_STREQ(Name(ChangeOfHeldFile(*held, 1)), Name(c.told));
        EXPECT_STREQ(Name(ChangeOfHeldFile(*held, 1)), Name(c.told)) << "asked again";
        EXPECT_EQ(ChangeOfHeldFile(*held, 2), HeldChange::Same) << "a place that holds no file";
    }
}

// The bytes are compared once in a run, however many workers ask at once; a name changed again after
// that comparison counts as changed.
TEST(HeldChange, TheBytesAreComparedOnceAndAFurtherChangeIsAChange) {
    testsupport::TempDir dir;
    const fs::path file = dir / "image.bin";
    const std::string bytes = Bytes(5 << 20, 'c');
    testsupport::WriteFile(file, bytes);
    const std::unique_ptr<HeldTable> held = Hold(dir.path());
    testsupport::AfterLastChangeTick(file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    std::vector<HeldChange> seen(8, HeldChange::Removed);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            workers.emplace_back([&, i] { seen[i] = ChangeOfHeldFile(*held, 1); });
        }
    }
    for (const HeldChange change : seen) {
        EXPECT_STREQ(Name(change), "same");
    }
    EXPECT_EQ(held->changeVerdicts[1].state.load(), HELD_VERDICT_SAME);

    // Another mode change: the name is not compared again.
    testsupport::AfterLastChangeTick(file);
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_STREQ(Name(ChangeOfHeldFile(*held, 1)), "changed");
}

// A phone names each file of both tables once, each table's SW boot file first, with what START's check
// did with it and which tables hold it; a file whose name leads to START's bytes is not named.
TEST(HeldChange, TheChangedFilesOfBothTablesAreListedOnceEach) {
    testsupport::TempDir dir;
    const std::string boot = "boot.bin";
    testsupport::WriteFile(dir / "image.bin", Bytes(1000, 'd'));
    testsupport::WriteFile(dir / boot, Bytes(500, 'e'));
    testsupport::WriteFile(dir / "other.bin", Bytes(700, 'f'));
    std::unique_ptr<HeldTable> main = Hold(dir.path(), &boot);
    std::unique_ptr<HeldTable> tolvo = Hold(dir.path());
    // The Tolvo table takes the main table's image and one of its own.
    {
        std::array<CPartition, kPartitionSlots> entries{};
        entries[3].index = 3;
        entries[3].path = "other.bin";
        HeldTable more;
        ASSERT_EQ(HoldTable(dir.path().string(), entries, nullptr, HoldAsk{}, more), "");
        tolvo->images[3] = more.images[3];
    }
    // What START's MD5 check compared: the main table's SW boot file and the Tolvo table's copy of the
    // image both hold (held as files of their own, shared as read-only).
    const_cast<HeldFile&>(*main->boot).checked = true;
    const_cast<HeldFile&>(*tolvo->images[1]).checked = true;

    EXPECT_TRUE(ChangesSinceStart(main.get(), tolvo.get()).empty());
    testsupport::AfterLastChangeTick(dir / "image.bin");
    testsupport::WriteFile(dir / "image.bin", Bytes(1001, 'g'));
    fs::remove(dir / "other.bin");
    testsupport::WriteFile(dir / boot, Bytes(501, 'h'));

    const std::vector<HeldFileChange> changes = ChangesSinceStart(main.get(), tolvo.get());
    ASSERT_EQ(changes.size(), 3u);
    const struct {
        fs::path path;
        HeldChange change;
        bool checked;
        bool main;
        bool tolvo;
    } expected[] = {
        {dir / boot, HeldChange::Changed, true, true, false},
        {dir / "image.bin", HeldChange::Changed, true, true, true},
        {dir / "other.bin", HeldChange::Removed, false, false, true},
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fs::path(changes[i].path), expected[i].path);
        EXPECT_STREQ(Name(changes[i].change), Name(expected[i].change));
        EXPECT_EQ(changes[i].checked, expected[i].checked);
        EXPECT_EQ(changes[i].main, expected[i].main);
        EXPECT_EQ(changes[i].tolvo, expected[i].tolvo);
    }
    EXPECT_EQ(ChangesSinceStart(nullptr, tolvo.get()).size(), 2u) << "the Tolvo table alone";
    EXPECT_TRUE(ChangesSinceStart(nullptr, nullptr).empty());
}

} // namespace
} // namespace heldchangetest
