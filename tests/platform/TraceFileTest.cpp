#include "platform/tracefile/TraceFile.h"

#include "BadFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::tracefile::AppendLine;
using platform::tracefile::FormatElapsed;

TEST(TraceFile, TimeField) {
    struct Case {
        uint32_t start, now;
        const char* text;
    } cases[] = {
        {0, 0, "00'00\"000"},        {0, 61500, "01'01\"500"},
        {0, 6000000, "100'00\"000"}, {0xFFFFFF00u, 0x00000100u, "00'00\"512"},
        {1000, 1999, "00'00\"999"},  {0, 0xFFFFFFFFu, "71582'47\"295"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatElapsed(c.start, c.now), c.text) << c.start << " " << c.now;
    }
}

TEST(TraceFile, EightThreadsWriteOnlyWholeLines) {
    testsupport::TempDir dir;
    const auto file = dir / "trace.csv";
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // 2 KB lines: far longer than what a buffered stream would write in one go.
            const std::string body(2040, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                AppendLine(file, std::to_string(t) + "," + body + "\n");
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream in(testsupport::ReadFile(file));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_GE(line.size(), 2u);
        const int t = line[0] - '0';
        ASSERT_EQ(line, std::to_string(t) + "," + std::string(2040, static_cast<char>('a' + t)));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(TraceFile, UnopenableFileDropsTheLine) {
    testsupport::TempDir dir;
    EXPECT_FALSE(AppendLine(dir / "missing-folder" / "trace.csv", "lost\n"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
    EXPECT_TRUE(AppendLine(dir / "trace.csv", "kept\n"));
}

// A FIFO at a trace file's name is no trace file: the window, a worker or a link library tracing into
// it must neither wait for a reader nor fill a pipe that nobody empties.
TEST(TraceFile, AFifoAtTheNameDropsTheLineAtOnce) {
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader that does not read" : "no reader");
        testsupport::TempDir dir;
        const auto fifo = dir / "trace.csv";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int readEnd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(readEnd >= 0, reader);
        bool written = true;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({fifo}, [&] { written = AppendLine(fifo, "lost\n"); }));
        EXPECT_FALSE(written);
        if (reader) {
            char got[16];
            EXPECT_LE(::read(readEnd, got, sizeof got), 0) << "a line went into the pipe";
            ::close(readEnd);
        }
        // A file in its place gets the lines again.
        std::filesystem::remove(fifo);
        EXPECT_TRUE(AppendLine(fifo, "kept\n"));
        EXPECT_EQ(testsupport::ReadFile(fifo), "kept\n");
    }
}

// A line goes to the file its name leads to when it is written, whatever became of the file the
// line before went to.
TEST(TraceFile, ALineGoesToTheFileItsNameNamesNow) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path& trace, const fs::path& aside)> change;
        bool written;       // the second line could be written
        const char* inName; // what the name then holds (null: not a file)
    } cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, true, "one\ntwo\n"},
        {"removed", [](const fs::path& t, const fs::path&) { fs::remove(t); }, true, "two\n"},
        {"renamed away", [](const fs::path& t, const fs::path& a) { fs::rename(t, a); }, true, "two\n"},
        {"replaced by another file",
         [](const fs::path& t, const fs::path& a) {
             testsupport::WriteFile(a, "other\n");
             fs::rename(a, t);
         },
         true, "other\ntwo\n"},
        {"replaced by a folder",
         [](const fs::path& t, const fs::path&) {
             fs::remove(t);
             fs::create_directory(t);
         },
         false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const fs::path trace = dir / "trace.csv";
        const fs::path aside = dir / "aside.csv";
        ASSERT_TRUE(AppendLine(trace, "one\n"));
        c.change(trace, aside);
        EXPECT_EQ(AppendLine(trace, "two\n"), c.written);
        if (c.inName != nullptr) {
            EXPECT_EQ(testsupport::ReadFile(trace), c.inName);
        } else {
            EXPECT_TRUE(fs::is_directory(trace));
        }
        if (fs::is_regular_file(aside)) {
            EXPECT_EQ(testsupport::ReadFile(aside), "one\n"); // the moved file got nothing more
        }
    }
}
