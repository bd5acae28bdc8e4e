#include "run/StartHold.h"

#include "platform/text/Format.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

} // namespace

std::string HoldText(const StartHoldProgress& progress) {
    const std::string name = std::filesystem::path(progress.file).filename().string();
    // Whole MiB: what is held rounded down, the release up, so that a small one does not read "of 0" and
    // the figures meet only at its end.
    const std::uint64_t total = (progress.total + kMiB - 1) / kMiB;
    const std::uint64_t done = progress.done >= progress.total ? total : progress.done / kMiB;
    return platform::text::Format("Holding %s: %llu of %llu MiB", name.c_str(),
                                  static_cast<unsigned long long>(done),
                                  static_cast<unsigned long long>(total));
}

// What the hold's thread and the window's thread share. The window's side (the callbacks, `cancelled`)
// is touched on the window's thread only.
struct CStartHold::State {
    std::function<void(const StartHoldProgress&)> shown;
    std::function<void(ReleaseHold)> done;
    std::function<void(const std::string&)> failed;
    bool cancelled = false;

    std::atomic<bool> stop{false};
    std::mutex mutex;
    StartHoldProgress latest;
    bool showPending = false;
    std::chrono::steady_clock::time_point lastShown{};
    bool shownOnce = false;
    // The hold's result until the window takes it: a cancel lets it go at once.
    std::optional<ReleaseHold> result;
    std::string failure; // the hold threw this instead
};

CStartHold::CStartHold(Post post) : m_post(std::move(post)) {}

CStartHold::~CStartHold() {
    Cancel();
}

void CStartHold::Start(HoldWork hold, HoldRunner runner, std::function<void(const StartHoldProgress&)> shown,
                       std::function<void(ReleaseHold)> done,
                       std::function<void(const std::string&)> failed) {
    if (Running()) {
        return;
    }
    if (m_thread.joinable()) {
        m_thread.join(); // the last hold's thread, past its result
    }
    auto state = std::make_shared<State>();
    state->shown = std::move(shown);
    state->done = std::move(done);
    state->failed = std::move(failed);
    m_state = state;
    // Each progress is kept; one is shown when none waits for the window and the last is old enough.
    HoldProgress progress = [this, state](const std::string& file, std::uint64_t bytesDone,
                                          std::uint64_t total) {
        if (state->stop) {
            return false;
        }
        bool post = false;
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->latest = {file, bytesDone, total};
            const auto now = std::chrono::steady_clock::now();
            if (!state->showPending &&
                (!state->shownOnce || now - state->lastShown >= std::chrono::milliseconds(kShowEveryMs))) {
                state->showPending = true;
                state->shownOnce = true;
                state->lastShown = now;
                post = true;
            }
        }
        if (post) {
            m_post([state] {
                StartHoldProgress shownNow;
                {
                    const std::lock_guard<std::mutex> lock(state->mutex);
                    shownNow = state->latest;
                    state->showPending = false;
                }
                if (!state->cancelled && state->shown) {
                    state->shown(shownNow);
                }
            });
        }
        return !state->stop;
    };
    m_thread = std::thread(
        [this, state, hold = std::move(hold), runner = std::move(runner), progress = std::move(progress)] {
            // Nothing may leave the thread: the program would end.
            std::optional<ReleaseHold> result;
            std::string failure;
            try {
                result = runner ? runner(hold, progress) : hold(progress);
            } catch (const std::exception& e) {
                failure = *e.what() != '\0' ? e.what() : "an unnamed error";
            } catch (...) {
                failure = "an unknown error";
            }
            {
                const std::lock_guard<std::mutex> lock(state->mutex);
                state->result = std::move(result);
                state->failure = std::move(failure);
            }
            m_post([this, state] {
                if (state->cancelled) {
                    return;
                }
                // The thread posted this as its last act: it ends at once.
                if (m_thread.joinable()) {
                    m_thread.join();
                }
                m_state.reset();
                std::optional<ReleaseHold> taken;
                std::string what;
                {
                    const std::lock_guard<std::mutex> lock(state->mutex);
                    taken.swap(state->result);
                    what.swap(state->failure);
                }
                if (taken) {
                    state->done(std::move(*taken));
                } else {
                    state->failed(what);
                }
            });
        });
}

void CStartHold::Cancel() {
    std::shared_ptr<State> state = std::move(m_state);
    if (state) {
        state->cancelled = true;
        state->stop = true;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (state) {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->result.reset();
    }
}
