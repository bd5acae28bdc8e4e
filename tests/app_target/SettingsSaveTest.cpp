/*
 * Checks that saving through CSettingsSave gives the same bytes as plain writes and replaces the
 * file as a whole. Settings builds the data; its Save fills the store from Ini(), adds the targets
 * and ends with Commit, while SaveKeyByKey sends the same values straight to a CIniFile. The last
 * two tests kill a process in mid-save and point a save at something that is no regular file.
 */
#include "app_target/source/SettingsSave.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The window's settings at exit: the program section and the sixteen built-in targets, one of them
// changed by `edit`.
struct Settings {
    // Owns the records. The unique_ptr keeps each record's address fixed while the vector grows,
    // so the raw pointers in targets stay valid as long as this object lives.
    std::vector<std::unique_ptr<CTargetConfig>> records;
    std::vector<const CTargetConfig*> targets;
    std::string appliPath;

    // The edit goes into the path and the loader file of all sixteen records, so two Settings with
    // different edits differ in many places and a half-written mix can't pass for either.
    explicit Settings(const std::string& edit) : appliPath("C:\\apps\\" + edit) {
        for (int id = 1; id <= 16; ++id) {
            records.push_back(std::make_unique<CTargetConfig>());
            records.back()->SetDefault(id);
            records.back()->SetLoaderFile(edit + std::to_string(id) + ".bin");
            targets.push_back(records.back().get());
        }
    }
    void WriteProgramSection(const CIniFile& ini) const {
        ini.WriteStringIfChanged("ostrel_config", "version", "7.5.3 Tolvo v0.4 Lite");
        ini.WriteStringIfChanged("ostrel_config", "current_appli_path", appliPath);
        ini.WriteIntIfChanged("ostrel_config", "number_of_target", 16, 10);
        ini.WriteIntIfChanged("ostrel_config", "current_target", 13, 10);
    }
    bool Save(const std::string& file) const {
        CSettingsSave save(file);
        WriteProgramSection(save.Ini());
        save.WriteTargets(targets);
        return save.Commit();
    }
    void SaveKeyByKey(const std::string& file) const {
        const CIniFile ini(file);
        WriteProgramSection(ini);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            // Sections count from 0 and ids from 1: the record with id 14 is written to target#13.
            targets[i]->WriteConfig(CSettingsSave::TargetSection(static_cast<int>(i)), ini);
        }
    }
};

std::size_t Entries(const std::filesystem::path& dir) {
    // The empty braces become a default-constructed directory_iterator, which is the end iterator.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

} // namespace

TEST(SettingsSave, WritesWhatTheSameWritesKeyByKeyWould) {
    testsupport::TempDir dir;
    const Settings first("first");
    const Settings second("second");
    const auto saved = (dir / "saved.ini").string();
    const auto keyByKey = (dir / "keys.ini").string();
    testsupport::WriteFile(saved, "");
    testsupport::WriteFile(keyByKey, "");

    ASSERT_TRUE(first.Save(saved));
    first.SaveKeyByKey(keyByKey);
    EXPECT_EQ(testsupport::ReadFile(saved), testsupport::ReadFile(keyByKey));
    // Finding the last target's section rules out two files that match because both stop early.
    EXPECT_NE(testsupport::ReadFile(saved).find("[target#15]\r\n"), std::string::npos);

    // Over a file that holds other values: each key that differs is written in place.
    ASSERT_TRUE(second.Save(saved));
    second.SaveKeyByKey(keyByKey);
    EXPECT_EQ(testsupport::ReadFile(saved), testsupport::ReadFile(keyByKey));

    // Read back through a plain store, record for record.
    CTargetConfig back;
    back.ReadConfig("target#13", CIniFile(saved));
    EXPECT_EQ(back.GetLoaderFile(), "second14.bin");
    EXPECT_EQ(CSettingsSave::TargetSection(3), "target#03");
    EXPECT_EQ(CSettingsSave::TargetSection(12), "target#12");
}

TEST(SettingsSave, AKilledSaveLeavesTheOldFileOrTheNewOneNeverAMix) {
    testsupport::TempDir dir;
    const auto file = (dir / "korvane.ini").string();
    const Settings a("a");
    const Settings b("b");
    const auto before = dir / "a.ini";
    const auto after = dir / "b.ini";
    ASSERT_TRUE(a.Save(before.string()));
    ASSERT_TRUE(b.Save(after.string()));
    const std::string textA = testsupport::ReadFile(before);
    const std::string textB = testsupport::ReadFile(after);
    // The reference files must go, because the final count expects a single entry in the folder.
    std::filesystem::remove(before);
    std::filesystem::remove(after);

    std::mt19937 random(13);
    for (int kill = 0; kill < 20; ++kill) {
        testsupport::WriteFile(file, textA);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child saves without end and never returns into the test framework; SIGKILL is
            // its only way out and gives it no chance to clean up. It starts with b because the
            // file holds a's text.
            for (int i = 0;; ++i) {
                (i % 2 == 0 ? b : a).Save(file);
            }
        }
        ::usleep(static_cast<useconds_t>(random() % 4000));
        ::kill(child, SIGKILL);
        // Waiting for the child before reading makes sure no process is still writing the file.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string text = testsupport::ReadFile(file);
        EXPECT_TRUE(text == textA || text == textB) << "kill " << kill << " left a mixed file";
    }
    // The next save removes the temporaries the killed ones left.
    ASSERT_TRUE(b.Save(file));
    EXPECT_EQ(testsupport::ReadFile(file), textB);
    EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(SettingsSave, AnUnreadableFileIsReportedAndLeftAsItIs) {
    testsupport::TempDir dir;
    const auto fifo = dir / "korvane.ini";
    // Opening a FIFO for reading normally blocks until a writer appears, so the kind of file has
    // to be checked before it is opened or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Settings settings("x");
    CSettingsSave save(fifo.string());
    save.WriteTargets(settings.targets);
    EXPECT_FALSE(save.Commit());
    EXPECT_EQ(save.Error(), fifo.string() + " is not a regular file");
    EXPECT_EQ(CIniFile(fifo.string()).ReadProblem(), fifo.string() + " is not a regular file");
    // Still a FIFO: the failed commit put no regular file in its place.
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
}
