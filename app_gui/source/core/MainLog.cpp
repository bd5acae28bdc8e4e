/*
 * Creates the log file of a program run and appends timed records to it. Create has to succeed
 * before the window's Trace writes anything; it settles the path and the start tick that later
 * records use. Window and worker writers both format with Record and append through Write, which
 * also notices lost records and reports them.
 */
#include "core/MainLog.h"

#include "platform/clock/Clock.h"
#include "platform/tracefile/TraceFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kFirstLine[] = "STARTING TO TRACE \n";

std::tm Now() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

// O_EXCL makes an existing name fail with EEXIST, which Create relies on to move to the next
// suffix. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
int CreateNew(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

CMainLog::CMainLog() : m_localTime(Now), m_createFile(CreateNew) {}

// tm_year counts from 1900 and tm_mon from 0, so month 0 is written as 01. Suffix 2 puts "_2"
// before ".csv"; suffix 0 adds nothing.
std::string CMainLog::FileName(const std::tm& when, int suffix) {
    char name[96];
    std::snprintf(name, sizeof name, "ostrel.log.%04d-%02d-%02d_%02d.%02d.%02d", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    std::string text = name;
    if (suffix > 0) {
        text += "_" + std::to_string(suffix);
    }
    return text + ".csv";
}

CMainLog::Created CMainLog::Create(const std::filesystem::path& workDir) {
    // Cleared first, so that after a failed creation Trace stays silent.
    m_bLogOpened = false;
    const std::filesystem::path folder = workDir / "temp";
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    // This check decides, not the result of create_directory, which also returns false when the
    // folder is already there.
    if (!std::filesystem::is_directory(folder, ec)) {
        return Created::FolderFailed;
    }
    // Read once, so that all the names tried differ only in their suffix.
    const std::tm when = m_localTime();
    // Two starts in one second must not share (and so empty) one log.
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        m_path = folder / FileName(when, suffix);
        const int fd = m_createFile(m_path);
        if (fd < 0) {
            // Only a taken name is worth another try; any other error ends the search.
            if (errno == EEXIST) {
                continue;
            }
            return Created::FileFailed;
        }
        WriteAll(fd, kFirstLine, sizeof kFirstLine - 1);
        ::close(fd);
        m_bLogOpened = true;
        m_bLosing = false;
        TakeStartTick();
        return Created::Ok;
    }
    return Created::FileFailed;
}

void CMainLog::TakeStartTick() {
    m_dwStartTick = platform::TickMs();
}

std::string CMainLog::Record(uint32_t elapsedMs, int id, const std::string& component, const std::string& tag,
                             int level, const std::string& text) {
    // The text comes last, so commas inside it do not shift the fields before it.
    return platform::tracefile::FormatElapsed(elapsedMs) + "," + std::to_string(id) + "," + component + "," +
           tag + "," + std::to_string(level) + "," + text;
}

void CMainLog::Write(const std::string& record, bool reportFailure) const {
    platform::file::ReadResult failure;
    if (platform::tracefile::AppendLine(m_path, record, &failure)) {
        m_bLosing = false;
        return;
    }
    const std::string why = failure.status == platform::file::ReadStatus::NotAFile
                                ? "not a regular file"
                                : std::strerror(failure.error);
    const std::string line = "Main log line not written to " + m_path.string() + ": " + why;
    if (reportFailure) {
        std::cout << line << std::endl;
    }
    // The station's record of its phones is going: the operator is told once, not at every line. A log
    // that was never created was told at start-up.
    if (m_bLogOpened && !m_bLosing.exchange(true) && m_lostRecords) {
        // exchange returns the old flag, so of several threads failing together only one gets
        // here. The callback runs on that thread, which may be a worker's.
        m_lostRecords(line + ". Its lines are lost until it can be written again: free room on its disk, or "
                             "make its folder again.");
    }
}

void CMainLog::Trace(const std::string& tag, const std::string& text) {
    if (m_path.empty() || !m_bLogOpened) {
        return;
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    const uint32_t elapsed = platform::TickMs() - m_dwStartTick;
    Write(Record(elapsed, kWindowId, "MMI", tag, 2, text), true);
}

void CMainLog::TraceInfo(const std::string& text) {
    Trace("INFO", text);
}

void CMainLog::WorkerInfo(int slot, const std::string& text) {
    if (m_path.empty()) {
        return;
    }
    // The false keeps a failure off the standard output; the operator's warning can still be
    // raised.
    Write(Record(platform::TickMs() - m_dwStartTick, slot, "MMI", "INFO", 1, text + "\n"), false);
}

void CMainLog::WorkerWarning(int slot, const std::string& text) {
    if (m_path.empty()) {
        return;
    }
    // Differs from WorkerInfo only in the tag; the level stays 1.
    Write(Record(platform::TickMs() - m_dwStartTick, slot, "MMI", "WARNING", 1, text + "\n"), false);
}
