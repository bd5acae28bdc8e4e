#include "platform/profile/Profile.h"

#include "platform/file/File.h"

#include "SaveTemporaries.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace prof = platform::profile;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ProfileRead, RulesOfTheStoredFiles) {
    const auto file = testsupport::Fixture("profile/crlf.ini");
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {"Settings", "Name", "Korvane"},      // blanks around '=' and at the end
        {"SETTINGS", "name", "Korvane"},      // names match in any case; first section wins
        {"Settings", "Quoted", "  spaced  "}, // one pair of outer quotes removed, inner blanks kept
        {"Settings", "Single", "x;y#z"},      // ';' and '#' inside a value are data
        {"Settings", "Hidden", ""},           // comment line
        {"Settings", "Indented", ""},         // comment after blanks
        {"Settings", "Empty", ""},
        {"Settings", "Mixed", "\"a'"}, // quotes that do not match stay
        {"Other", "key", "1"},         // text after ']' ignored; first key wins
        {"Spaced", "inner", "v"},      // blanks inside the brackets and before the key
        {"Spaced", "noequals", ""},
        {"Missing", "Name", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prof::GetString(file, c.section, c.key), c.value) << c.section << "/" << c.key;
    }
    EXPECT_EQ(prof::GetString("/no/such/file.ini", "Settings", "Name"), "");
}

TEST(ProfileRead, LfFileWithBomAndLongValues) {
    TempDir dir;
    const auto file = dir / "lf.ini";
    const std::string v300(300, 'x');
    const std::string v600(600, 'y');
    WriteFile(file, "\xEF\xBB\xBF[pki_keys]\nshort=1\nlong=" + v300 + "\nmodulus=" + v600 + "\nlast=end");
    EXPECT_EQ(prof::GetString(file, "pki_keys", "short"), "1");
    EXPECT_EQ(prof::GetString(file, "pki_keys", "long"), v300.substr(0, 254));
    EXPECT_EQ(prof::GetString(file, "pki_keys", "modulus", prof::kLongReadBuffer), v600.substr(0, 512));
    EXPECT_EQ(prof::GetString(file, "pki_keys", "last"), "end");
}

TEST(ProfileWrite, ChangesOneLineAndKeepsEveryOtherByte) {
    TempDir dir;
    const auto file = dir / "k.ini";
    const std::string before = "; header comment\n[a]\r\nx = 1 ; kept\r\ny=2\n\n[b]\r\nz=3\r\n";
    WriteFile(file, before);

    ASSERT_TRUE(prof::WriteString(file, "A", "Y", "20"));
    EXPECT_EQ(ReadFile(file), "; header comment\n[a]\r\nx = 1 ; kept\r\nY=20\n\n[b]\r\nz=3\r\n");

    // A new key goes after the last line of its section, before the blank separator.
    ASSERT_TRUE(prof::WriteString(file, "a", "w", ""));
    EXPECT_EQ(ReadFile(file), "; header comment\n[a]\r\nx = 1 ; kept\r\nY=20\nw=\r\n\n[b]\r\nz=3\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "w"), "");

    // A new section at the end of the file.
    ASSERT_TRUE(prof::WriteString(file, "c", "k", "v"));
    EXPECT_EQ(ReadFile(file),
              "; header comment\n[a]\r\nx = 1 ; kept\r\nY=20\nw=\r\n\n[b]\r\nz=3\r\n[c]\r\nk=v\r\n");
}

TEST(ProfileWrite, CreatesFilesAndEndsTheLastLineFirst) {
    TempDir dir;
    const auto created = dir / "new.ini";
    ASSERT_TRUE(prof::WriteString(created, "ostrel_config", "version", "1.0"));
    EXPECT_EQ(ReadFile(created), "[ostrel_config]\r\nversion=1.0\r\n");

    const auto noBreak = dir / "nobreak.ini";
    WriteFile(noBreak, "[a]\r\nx=1");
    ASSERT_TRUE(prof::WriteString(noBreak, "a", "y", "2"));
    EXPECT_EQ(ReadFile(noBreak), "[a]\r\nx=1\r\ny=2\r\n");
    ASSERT_TRUE(prof::WriteString(noBreak, "b", "z", "3"));
    EXPECT_EQ(ReadFile(noBreak), "[a]\r\nx=1\r\ny=2\r\n[b]\r\nz=3\r\n");

    // Duplicate section: writes go to the first, as reads do.
    const auto dup = dir / "dup.ini";
    WriteFile(dup, "[s]\r\nk=1\r\n[S]\r\nk=2\r\n");
    ASSERT_TRUE(prof::WriteString(dup, "s", "n", "new"));
    EXPECT_EQ(ReadFile(dup), "[s]\r\nk=1\r\nn=new\r\n[S]\r\nk=2\r\n");
}

// Files converted by other tools: a CR alone ends a line as CR LF and LF do, for reads and for the line a
// write replaces or adds after, and the line ends already there stay as they are.
TEST(ProfileLineEnds, ACrAloneEndsALine) {
    struct Write {
        const char *section, *key, *value; // key nullptr: clear the section
        std::string after;
    };
    struct Case {
        std::string before;
        std::vector<std::pair<const char*, const char*>> reads; // key in [s], value
        std::vector<Write> writes;                              // each on the file as it was before
    } cases[] = {
        {"[s]\rk=v\rj=w\r",
         {{"k", "v"}, {"j", "w"}},
         {{"s", "k", "x", "[s]\rk=x\rj=w\r"},
          {"s", "j", "x", "[s]\rk=v\rj=x\r"},
          {"s", "n", "1", "[s]\rk=v\rj=w\rn=1\r\n"},
          {"t", "n", "1", "[s]\rk=v\rj=w\r[t]\r\nn=1\r\n"},
          {"s", nullptr, "", "[s]\r"}}},
        {"[s]\r\nk=a\rj=b\r\n",
         {{"k", "a"}, {"j", "b"}},
         {{"s", "k", "x", "[s]\r\nk=x\rj=b\r\n"},
          {"s", "j", "x", "[s]\r\nk=a\rj=x\r\n"},
          {"s", "n", "1", "[s]\r\nk=a\rj=b\r\nn=1\r\n"}}},
        {"[s]\r\nm=c\r\r\nn=d\r\n",
         {{"m", "c"}, {"n", "d"}},
         {{"s", "m", "x", "[s]\r\nm=x\r\r\nn=d\r\n"},
          {"s", "n", "x", "[s]\r\nm=c\r\r\nn=x\r\n"},
          {"s", "o", "1", "[s]\r\nm=c\r\r\nn=d\r\no=1\r\n"}}},
    };
    TempDir dir;
    const auto file = dir / "converted.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        WriteFile(file, c.before);
        for (const auto& [key, value] : c.reads) {
            EXPECT_EQ(prof::GetString(file, "s", key), value) << key;
        }
        for (const Write& w : c.writes) {
            WriteFile(file, c.before);
            ASSERT_TRUE(w.key == nullptr ? prof::ClearSection(file, w.section)
                                         : prof::WriteString(file, w.section, w.key, w.value));
            EXPECT_EQ(ReadFile(file), w.after) << w.section << "/" << (w.key ? w.key : "(clear)");
            for (const auto& [key, value] : c.reads) {
                const bool written = w.key != nullptr && std::string_view(w.section) == "s" && w.key == key;
                EXPECT_EQ(prof::GetString(file, "s", key), w.key == nullptr ? ""
                                                           : written        ? w.value
                                                                            : value)
                    << key << " after " << w.section << "/" << (w.key ? w.key : "(clear)");
            }
        }
    }
}

TEST(ProfileWrite, RefusesTextsThatWouldInjectLines) {
    TempDir dir;
    const auto file = dir / "k.ini";
    WriteFile(file, "[a]\r\nx=1\r\n");
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {"a", "x", "1\r\ny=2"}, {"a", "x", "1\n[evil]"}, {"a\n", "x", "1"},
        {"a", "x\r", "1"},      {"a]b", "x", "1"},       {"a", "x=y", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(prof::WriteString(file, c.section, c.key, c.value)) << c.value;
    }
    EXPECT_EQ(ReadFile(file), "[a]\r\nx=1\r\n");
}

TEST(ProfileWrite, RefusesKeysThatWouldNotReadBackAsThemselves) {
    TempDir dir;
    const auto file = dir / "k.ini";
    const std::string before = "[a]\r\nx=1\r\n[b]\r\ny=2\r\n";
    WriteFile(file, before);
    // "[q]=v" would read as a section and hide the rest of [a]; ";c=v" as a comment; the reader trims
    // the blanks around a name.
    const char* refused[] = {"[q]", "[q", "[", ";c", ";", " k", "k ", "\tk", "k\t", " ", "\t"};
    for (const char* key : refused) {
        SCOPED_TRACE(testing::Message() << "'" << key << "'");
        EXPECT_FALSE(prof::WriteString(file, "a", key, "v"));
        prof::Batch batch(file);
        EXPECT_FALSE(batch.WriteString("a", key, "v"));
        EXPECT_EQ(batch.GetString("a", key), "");
        ASSERT_TRUE(batch.Commit());
    }
    EXPECT_EQ(ReadFile(file), before);

    // Whatever else the reader gives back as written: '#' starts no comment, names are not unquoted,
    // and brackets, ';' and blanks inside a name are part of it.
    const char* accepted[] = {"#c", "\"q\"", "'q'", "q]", "a]b", "a[b]", "k;c", "a b", "k\t2", ""};
    for (const char* key : accepted) {
        SCOPED_TRACE(testing::Message() << "'" << key << "'");
        const std::string value = std::string("v") + key;
        ASSERT_TRUE(prof::WriteString(file, "a", key, value));
        EXPECT_EQ(prof::GetString(file, "a", key), value);
        EXPECT_EQ(prof::GetString(file, "b", "y"), "2");
    }
    for (const char* key : accepted) {
        EXPECT_EQ(prof::GetString(file, "a", key), std::string("v") + key) << "'" << key << "'";
    }
    EXPECT_EQ(prof::GetString(file, "a", "x"), "1");
}

TEST(ProfileWrite, RefusesSectionNamesThatWouldNotReadBackAsThemselves) {
    TempDir dir;
    const auto file = dir / "s.ini";
    const std::string before = "[a]\r\nx=1\r\n";
    WriteFile(file, before);
    // The reader trims the blanks around a section name: "[ a ]" is section "a", and " a " is never
    // found again under its own name.
    const char* refused[] = {" a", "a ", " a ", "\ta", "a\t", " ", "\t"};
    for (const char* section : refused) {
        SCOPED_TRACE(testing::Message() << "'" << section << "'");
        EXPECT_FALSE(prof::WriteString(file, section, "k", "v"));
        EXPECT_FALSE(prof::ClearSection(file, section));
        prof::Batch batch(file);
        EXPECT_FALSE(batch.WriteString(section, "k", "v"));
        EXPECT_FALSE(batch.ClearSection(section));
        EXPECT_EQ(batch.GetString(section, "k"), "");
        ASSERT_TRUE(batch.Commit());
    }
    EXPECT_EQ(ReadFile(file), before);

    // Blanks, brackets and comment characters inside a name are part of it.
    const char* accepted[] = {"a b", "a\tb", "[a", "a[b", ";a", "#a", "\"a\""};
    for (const char* section : accepted) {
        SCOPED_TRACE(testing::Message() << "'" << section << "'");
        const std::string value = std::string("v") + section;
        ASSERT_TRUE(prof::WriteString(file, section, "k", value));
        EXPECT_EQ(prof::GetString(file, section, "k"), value);
        prof::Batch batch(file);
        ASSERT_TRUE(batch.WriteString(section, "b", value));
        ASSERT_TRUE(batch.Commit());
        EXPECT_EQ(prof::GetString(file, section, "b"), value);
    }
    EXPECT_EQ(prof::GetString(file, "a", "x"), "1");
}

TEST(ProfileWrite, FailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const auto file = dir / "k.ini";
    const std::string old = "[a]\r\nx=1\r\n";
    WriteFile(file, old);

    // A read-only folder does not stop root; a file-size limit stops everybody halfway through the write.
    const std::string big(4096, 'v');
    bool written = true;
    testsupport::WithFileSizeLimit(1024, [&] { written = prof::WriteString(file, "a", "x", big); });

    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(file), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
}

TEST(ProfileWrite, UnreadableFileIsNeverReplaced) {
    TempDir dir;
    const auto folderNamedLikeAFile = dir / "k.ini";
    std::filesystem::create_directory(folderNamedLikeAFile);
    EXPECT_FALSE(prof::WriteString(folderNamedLikeAFile, "a", "x", "2"));
    EXPECT_TRUE(std::filesystem::is_directory(folderNamedLikeAFile));
}

TEST(ProfileWrite, KeepsTheFileMode) {
    TempDir dir;
    const auto file = dir / "pki_data.ini";
    WriteFile(file, "[pki_keys]\r\n");
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(prof::WriteString(file, "pki_keys", "root", "1"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProfileWrite, ClearSectionKeepsTheHeaderAndTheOthers) {
    TempDir dir;
    const auto file = dir / "k.ini";
    WriteFile(file, "[a]\r\nx=1\r\n[b]\r\ny=2\r\nz=3\r\n[c]\r\nw=4\r\n");
    ASSERT_TRUE(prof::ClearSection(file, "B"));
    EXPECT_EQ(ReadFile(file), "[a]\r\nx=1\r\n[b]\r\n[c]\r\nw=4\r\n");
    ASSERT_TRUE(prof::ClearSection(file, "c"));
    EXPECT_EQ(ReadFile(file), "[a]\r\nx=1\r\n[b]\r\n[c]\r\n");
    ASSERT_TRUE(prof::ClearSection(file, "d"));
    EXPECT_EQ(ReadFile(file), "[a]\r\nx=1\r\n[b]\r\n[c]\r\n[d]\r\n");
}

TEST(ProfileWrite, EightThreadsWritingDifferentKeysLoseNone) {
    TempDir dir;
    const auto file = dir / "k.ini";
    constexpr int kThreads = 8;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                ASSERT_TRUE(prof::WriteString(file, "s" + std::to_string(t % 3),
                                              "k" + std::to_string(t) + "_" + std::to_string(k),
                                              std::to_string(t * 1000 + k)));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            EXPECT_EQ(prof::GetString(file, "s" + std::to_string(t % 3),
                                      "k" + std::to_string(t) + "_" + std::to_string(k)),
                      std::to_string(t * 1000 + k));
        }
    }
}

TEST(ProfileRead, SeesChangesMadeByOthersAtOnce) {
    TempDir dir;
    const auto file = dir / "k.ini";
    WriteFile(file, "[a]\r\nx=1\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "x"), "1");
    // Same size, rewritten in place by another program: the next read must not answer from memory.
    WriteFile(file, "[a]\r\nx=2\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "x"), "2");
    ASSERT_TRUE(prof::WriteString(file, "a", "y", "3"));
    WriteFile(file, "[a]\r\ny=4\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "x"), "");
    EXPECT_EQ(prof::GetString(file, "a", "y"), "4");
    std::filesystem::remove(file);
    EXPECT_EQ(prof::GetString(file, "a", "y"), "");
}

namespace {

// Fakes a file system whose times have a coarse tick: every version of the file carries the times of
// `g_fakeTime` (set on the first look when it is zero), whatever the kernel stamped.
timespec g_fakeTime{};

int CoarseTimes(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0) {
        return -1;
    }
    if (g_fakeTime.tv_sec == 0) {
        ::clock_gettime(CLOCK_REALTIME, &g_fakeTime);
    }
    st->st_mtim = g_fakeTime;
    st->st_ctim = g_fakeTime;
    return 0;
}

} // namespace

TEST(ProfileRead, SameSizeRewriteWithinOneTickOfTheFileTimesIsSeen) {
    TempDir dir;
    const auto file = dir / "korvane.ini";
    platform::file::SetCacheStatCallForTesting(CoarseTimes);

    // Read while the file's times are those of now: another program may change it again within the tick.
    g_fakeTime = {};
    WriteFile(file, "[a]\r\nx=1\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "x"), "1");
    WriteFile(file, "[a]\r\nx=2\r\n"); // same size, same inode, same (faked) times
    EXPECT_EQ(prof::GetString(file, "a", "x"), "2");

    // Read long after the file's last change: then the parsed file is trusted while its identity holds,
    // which is what makes the cache worth having (a real change would move the times).
    ::clock_gettime(CLOCK_REALTIME, &g_fakeTime);
    g_fakeTime.tv_sec -= 10;
    WriteFile(file, "[a]\r\nx=3\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "x"), "3");
    WriteFile(file, "[a]\r\nx=4\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "x"), "3");

    platform::file::SetCacheStatCallForTesting(nullptr);
    EXPECT_EQ(prof::GetString(file, "a", "x"), "4");
}

TEST(ProfileFiles, OnlyRegularFilesUpToSixteenMiBAreReadOrReplaced) {
    TempDir dir;
    const auto fifo = dir / "korvane.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(prof::GetString(fifo, "ostrel_config", "version"), ""); // at once: no writer is waited for
    EXPECT_FALSE(prof::WriteString(fifo, "ostrel_config", "version", "1"));
    EXPECT_EQ(prof::ReadProblem(fifo), fifo.string() + " is not a regular file");
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);

    // A file of empty lines one byte above the limit is neither parsed nor replaced.
    const auto big = dir / "big.ini";
    const std::string head = "[a]\r\nx=1\r\n";
    WriteFile(big, head + std::string(prof::kFileLimit + 1 - head.size(), '\n'));
    EXPECT_EQ(prof::GetString(big, "a", "x"), "");
    EXPECT_FALSE(prof::WriteString(big, "a", "x", "2"));
    EXPECT_EQ(std::filesystem::file_size(big), prof::kFileLimit + 1);
    EXPECT_EQ(prof::ReadProblem(big), big.string() + " is larger than 16 MiB: it is not read");

    prof::Batch batch(big);
    EXPECT_FALSE(batch.WriteString("a", "x", "2"));
    EXPECT_FALSE(batch.Commit());
    EXPECT_EQ(batch.Error(), big.string() + " is larger than 16 MiB: it is not read");

    EXPECT_EQ(prof::ReadProblem(dir / "missing.ini"), "");
    WriteFile(dir / "k.ini", head);
    EXPECT_EQ(prof::ReadProblem(dir / "k.ini"), "");
}

namespace {

// A settings file `spare` bytes short of the read limit: comment lines, then section [a] with x=1.
std::string NearTheLimit(const std::filesystem::path& file, std::size_t spare) {
    const std::string tail = "[a]\r\nx=1\r\n";
    const std::string comment = ";" + std::string(1021, 'c') + "\r\n";
    std::string text;
    while (text.size() + 2 * comment.size() + tail.size() + spare <= prof::kFileLimit) {
        text += comment;
    }
    text += ";" + std::string(prof::kFileLimit - spare - tail.size() - text.size() - 3, 'c') + "\r\n" + tail;
    WriteFile(file, text);
    return text;
}

} // namespace

// A write that would make a settings file larger than it is read at fails and leaves the file as it was:
// the file stays readable and writable. One that makes it exactly that large is stored.
TEST(ProfileFiles, AWriteThatWouldPassTheReadLimitFailsAndLeavesTheFile) {
    struct Case {
        const char* what;
        std::size_t spare;
        std::function<bool(const std::filesystem::path&)> write;
    };
    const std::string tooLarge =
        " would be larger than 16 MiB, more than it is read at: it is left as it was";
    const Case cases[] = {
        {"a longer value", 2, [](const auto& f) { return prof::WriteString(f, "a", "x", "1234"); }},
        {"a new key", 5, [](const auto& f) { return prof::WriteString(f, "a", "yy", "1"); }},
        {"a new section", 9, [](const auto& f) { return prof::WriteString(f, "b", "x", "1"); }},
        {"a new empty section", 5, [](const auto& f) { return prof::ClearSection(f, "bb"); }},
        {"a batch's write", 6,
         [&](const auto& f) {
             prof::Batch batch(f);
             EXPECT_TRUE(batch.WriteString("a", "y", ""));
             const bool written = batch.WriteString("a", "x", "1234");
             EXPECT_EQ(batch.GetString("a", "x"), "1") << "the write is not kept";
             EXPECT_TRUE(batch.WriteString("a", "x", "2"));
             const bool committed = batch.Commit();
             EXPECT_EQ(batch.Error(), f.string() + tooLarge) << "nothing of the batch is stored";
             return written || committed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "k.ini";
        const std::string old = NearTheLimit(file, c.spare);
        ASSERT_EQ(old.size(), prof::kFileLimit - c.spare);
        EXPECT_FALSE(c.write(file));
        EXPECT_TRUE(ReadFile(file) == old) << "the file changed";
        EXPECT_EQ(prof::GetString(file, "a", "x"), "1");
        EXPECT_TRUE(prof::WriteString(file, "a", "x", "2"));
        EXPECT_EQ(prof::GetString(file, "a", "x"), "2");
        EXPECT_EQ(prof::ReadProblem(file), "");
    }

    TempDir dir;
    const auto file = dir / "k.ini";
    NearTheLimit(file, 2);
    EXPECT_TRUE(prof::WriteString(file, "a", "x", "123"));
    EXPECT_EQ(std::filesystem::file_size(file), prof::kFileLimit);
    EXPECT_EQ(prof::GetString(file, "a", "x"), "123");

    // A batch whose writes fitted the file it began on, which another writer made longer meanwhile.
    NearTheLimit(file, 1000);
    prof::Batch batch(file);
    EXPECT_TRUE(batch.WriteString("a", "x", std::string(600, 'x')));
    EXPECT_TRUE(prof::WriteString(file, "a", "other", std::string(600, 'o')));
    const std::string other = ReadFile(file);
    EXPECT_FALSE(batch.Commit());
    EXPECT_EQ(batch.Error(), file.string() + tooLarge);
    EXPECT_TRUE(ReadFile(file) == other);
    EXPECT_EQ(prof::GetString(file, "a", "other", 601), std::string(600, 'o'));
}

TEST(ProfileBatch, StoresTheBytesOfTheSameWritesMadeOneByOne) {
    struct Write {
        const char *section, *key, *value; // key nullptr: clear the section
    };
    struct Case {
        const char* name;
        std::string before; // "-" for no file
        std::vector<Write> writes;
    } cases[] = {
        {"new file", "-", {{"s", "a", "1"}, {"s", "b", "2"}, {"t", "a", "3"}, {"S", "A", "10"}}},
        {"in place and at the section end",
         "; c\n[a]\r\nx = 1 ; kept\r\ny=2\n\n[b]\r\nz=3\r\n",
         {{"A", "Y", "20"},
          {"a", "w", ""},
          {"a", "v", "5"},
          {"b", "z", "30"},
          {"c", "k", "v"},
          {"a", "w", "6"}}},
        {"no line end at the end", "[a]\r\nx=1", {{"a", "y", "2"}, {"b", "z", "3"}, {"a", "q", "4"}}},
        {"a lone CR at the end", "[a]\r\nx=1\r", {{"b", "z", "3"}, {"a", "y", "2"}}},
        {"CR alone and CR CR LF line ends",
         "[a]\rx=1\ry=2\r[b]\r\nz=3\r\r\n",
         {{"a", "y", "20"}, {"a", "w", "4"}, {"b", "z", "30"}, {"b", "v", "5"}, {"a", nullptr, ""}}},
        {"BOM only", "\xEF\xBB\xBF", {{"s", "k", "v"}}},
        {"duplicate sections", "[s]\r\nk=1\r\n[S]\r\nk=2\r\n", {{"s", "n", "new"}, {"S", "k", "3"}}},
        {"names with blanks",
         "[a]\r\nk=1\r\n",
         {{" a ", "k", "2"}, {" a ", "k", "3"}, {"a", " k ", "4"}, {"a", "k", "5"}}},
        {"keys that read as other lines",
         "[a]\r\nk=1\r\n",
         {{"a", ";c", "1"}, {"a", "[b]", "2"}, {"b", "k", "3"}, {"a", "k", "4"}}},
        {"clears",
         "[a]\r\nx=1\r\n[b]\r\ny=2\r\nz=3\r\n[c]\r\nw=4",
         {{"b", nullptr, ""}, {"b", "n", "1"}, {"c", nullptr, ""}, {"d", nullptr, ""}, {"c", "m", "2"}}},
        {"blank lines kept after the keys",
         "[a]\r\nx=1\r\n\r\n  \r\n[b]\r\n",
         {{"a", "y", "2"}, {"a", "z", "3"}, {"b", "k", "4"}}},
        {"refused texts leave nothing",
         "[a]\r\nx=1\r\n",
         {{"a", "x", "1\r\ny=2"}, {"a]b", "x", "1"}, {"a", "x=y", "1"}, {"a", "x", "ok"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto single = dir / "single.ini";
        const auto batched = dir / "batched.ini";
        if (c.before != "-") {
            WriteFile(single, c.before);
            WriteFile(batched, c.before);
        }
        prof::Batch batch(batched);
        for (const Write& w : c.writes) {
            if (w.key == nullptr) {
                EXPECT_EQ(batch.ClearSection(w.section), prof::ClearSection(single, w.section));
            } else {
                EXPECT_EQ(batch.WriteString(w.section, w.key, w.value),
                          prof::WriteString(single, w.section, w.key, w.value));
            }
            for (const Write& probe : c.writes) {
                if (probe.key != nullptr) {
                    EXPECT_EQ(batch.GetString(probe.section, probe.key),
                              prof::GetString(single, probe.section, probe.key))
                        << probe.section << "/" << probe.key;
                }
            }
        }
        EXPECT_EQ(c.before == "-" ? std::string("-") : ReadFile(batched), c.before)
            << "nothing before Commit";
        ASSERT_TRUE(batch.Commit()) << batch.Error();
        EXPECT_EQ(ReadFile(batched), ReadFile(single));
    }
}

TEST(ProfileBatch, CommitIsOneReplaceThatKeepsWhatOthersWroteMeanwhile) {
    TempDir dir;
    const auto file = dir / "korvane.ini";
    const std::string old = "[a]\r\nx=1\r\n";
    WriteFile(file, old);

    prof::Batch batch(file);
    ASSERT_TRUE(batch.WriteString("a", "x", std::string(4096, 'v')));
    ASSERT_TRUE(batch.WriteString("b", "y", "2"));
    bool committed = true;
    testsupport::WithFileSizeLimit(1024, [&] { committed = batch.Commit(); });
    EXPECT_FALSE(committed);
    EXPECT_EQ(batch.Error(), file.string() + " could not be written; it is left as it was");
    EXPECT_EQ(ReadFile(file), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";

    // Another writer changes the file before the batch is stored: both reach it.
    ASSERT_TRUE(prof::WriteString(file, "a", "z", "3"));
    ASSERT_TRUE(batch.Commit()) << batch.Error();
    EXPECT_EQ(ReadFile(file), "[a]\r\nx=" + std::string(4096, 'v') + "\r\nz=3\r\n[b]\r\ny=2\r\n");
    EXPECT_EQ(prof::GetString(file, "a", "z"), "3");
    EXPECT_TRUE(batch.Commit()) << "nothing more to write";
}

TEST(ProfileBatch, CommitThatStoresNothingStillRemovesWhatAKilledSaveLeft) {
    // The exit save of settings left as they were stores nothing; a killed save's temporary must not
    // outlive it, while the operator's own copy and the temporary of a save still running stay.
    struct Case {
        const char* name;
        bool rewriteSameValue; // else no write at all
        bool throughLink;      // the settings file is a link: the temporaries lie beside its target
    } cases[] = {
        {"no write", false, false},
        {"a write of the value it holds", true, false},
        {"through a link", true, true},
    };
    const std::string text = "[a]\r\nx=1\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "korvane.ini";
        const auto stored = c.throughLink ? dir / "real" / "korvane.ini" : file;
        std::filesystem::create_directories(stored.parent_path());
        WriteFile(stored, text);
        if (c.throughLink) {
            std::filesystem::create_symlink(stored, file);
        }
        const auto folder = stored.parent_path();
        WriteFile(folder / ".korvane.ini.kvrtmp-ABC123", "half of a killed save");
        WriteFile(folder / ".korvane.ini.backup", "the operator's copy");
        const testsupport::LiveSaveTemporary running(stored);
        struct stat before {};
        ASSERT_EQ(::stat(stored.c_str(), &before), 0);

        prof::Batch batch(file);
        if (c.rewriteSameValue) {
            ASSERT_TRUE(batch.WriteString("a", "x", "1"));
        }
        ASSERT_TRUE(batch.Commit()) << batch.Error();

        EXPECT_EQ(testsupport::TemporariesOf(stored),
                  std::set<std::string>{running.Path().filename().string()});
        EXPECT_EQ(ReadFile(folder / ".korvane.ini.backup"), "the operator's copy");
        struct stat after {};
        ASSERT_EQ(::stat(stored.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "nothing to store, so not replaced";
        EXPECT_EQ(ReadFile(stored), text);
    }
}
