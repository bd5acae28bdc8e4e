#pragma once

#include "app_target/source/HeldRelease.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// How far START's hold of the release is, as the window shows it: the file in hand, as the operator knows
// it, and the bytes of the release done so far of all (HoldProgress, HeldRelease.h).
struct StartHoldProgress {
    std::string file;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// The hold as START runs it off the window's thread: HoldWholeRelease of what START took from the tables.
using HoldWork = std::function<ReleaseHold(const HoldProgress&)>;
// What runs the hold on its thread: the hold itself, or a test's stand-in that slows it or tells its own
// progress.
using HoldRunner = std::function<ReleaseHold(const HoldWork& hold, const HoldProgress& progress)>;

// The wait box's line while START holds: "Holding kernel.bin: 640 of 1536 MiB".
std::string HoldText(const StartHoldProgress& progress);

// START's hold on a thread of its own, so that the window goes on drawing and answering meanwhile. What
// it tells reaches the window's thread through `post`: its progress a few times a second at most, its
// result once, after the last progress. A hold that throws answers what failed in place of a result
// (what it held went with the throw). Start, Cancel and the callbacks run on the window's thread.
class CStartHold {
public:
    using Post = std::function<void(std::function<void()>)>;
    static constexpr int kShowEveryMs = 250;

    explicit CStartHold(Post post);
    ~CStartHold();
    CStartHold(const CStartHold&) = delete;
    CStartHold& operator=(const CStartHold&) = delete;

    // Runs `hold` through `runner` (the hold itself when empty) unless a hold runs already; `failed`
    // gets the exception's text when it throws, in place of `done`.
    void Start(HoldWork hold, HoldRunner runner, std::function<void(const StartHoldProgress&)> shown,
               std::function<void(ReleaseHold)> done, std::function<void(const std::string&)> failed);
    // Between Start and its result (or Cancel).
    bool Running() const { return m_state != nullptr; }
    // Asks the hold to stop and waits for its thread; what it held is let go, and neither callback is
    // called afterwards.
    void Cancel();

private:
    struct State;

    Post m_post;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
