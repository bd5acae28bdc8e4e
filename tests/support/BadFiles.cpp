/*
 * Sets up paths a file reader must refuse, spells out the refusal expected for each, and runs a
 * reader under a watchdog thread. Nothing is kept between calls, so RefusalText needs the same
 * kind and path that PlaceBadFile was given.
 */
#include "BadFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

const char* Name(BadFile kind) {
    switch (kind) {
    case BadFile::Fifo:
        return "FIFO";
    case BadFile::DevZeroLink:
        return "/dev/zero through a link";
    case BadFile::OverLimit:
        return "over the limit";
    case BadFile::Folder:
        return "folder";
    case BadFile::LinkLoop:
        return "link to itself";
    }
    return "?";
}

// A failed ASSERT leaves only this function, so the caller runs on; the std::filesystem calls
// throw instead.
void PlaceBadFile(BadFile kind, const std::filesystem::path& path, std::size_t limit) {
    switch (kind) {
    case BadFile::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return;
    case BadFile::DevZeroLink:
        std::filesystem::create_symlink("/dev/zero", path);
        return;
    case BadFile::OverLimit: {
        // O_EXCL makes the open fail when something already stands at the path, so no existing
        // file is resized.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        // Sparse: no byte is written, whatever the limit.
        const bool sized = ::ftruncate(fd, static_cast<off_t>(limit + 1)) == 0;
        ::close(fd);
        // Checked only after the close, so a failure does not leak the descriptor.
        ASSERT_TRUE(sized) << path;
        return;
    }
    case BadFile::Folder:
        std::filesystem::create_directory(path);
        return;
    case BadFile::LinkLoop:
        // The target is the bare file name, which resolves in the link's own folder and so leads
        // back to the link.
        std::filesystem::create_symlink(path.filename(), path);
        return;
    }
}

std::string RefusalText(BadFile kind, const std::filesystem::path& path, const std::string& limitText) {
    switch (kind) {
    case BadFile::OverLimit:
        return path.string() + " is larger than " + limitText + ": it is not read";
    case BadFile::LinkLoop:
        return path.string() + " cannot be read (" + std::strerror(ELOOP) + ")";
    case BadFile::Fifo:
    case BadFile::DevZeroLink:
    case BadFile::Folder:
        break;
    }
    return path.string() + " is not a regular file";
}

bool EndsWithoutWaiting(const std::vector<std::filesystem::path>& fifos,
                        const std::function<void()>& action) {
    // Only a reader that regressed ever meets it.
    constexpr auto kGrace = std::chrono::seconds(20);
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool released = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate is tested under the lock, so an action that ended before this wait began
        // is still noticed.
        if (changed.wait_for(lock, kGrace, [&] { return done; })) {
            return;
        }
        released = true;
        while (!done) {
            // Unlocked during the opens, so the calling thread can set done meanwhile.
            lock.unlock();
            // A reader waiting for a writer gets one, then the end of the file; a writer waiting for a
            // reader gets one, then a broken pipe.
            for (const std::filesystem::path& fifo : fifos) {
                for (int flags : {O_WRONLY, O_RDONLY}) {
                    // O_NONBLOCK keeps the watchdog itself from waiting: without a reader the
                    // write end fails at once.
                    const int fd = ::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
            lock.lock();
            // Repeated every 50 ms, since the action may open a FIFO again after its release.
            changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
    });
    // A released writer must see EPIPE, not die of the signal.
    struct sigaction ignore {};
    // The signal's handling is process-wide, so the earlier one is kept and put back after the
    // action.
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    action();
    ::sigaction(SIGPIPE, &previous, nullptr);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    // Read without the lock: the join has ended the only thread that writes it.
    return !released;
}

} // namespace testsupport
