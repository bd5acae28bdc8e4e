#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// How far START's hold of the release is: the file in hand, as the operator knows it, and the bytes of
// the release held so far of all it holds.
struct StartHoldProgress {
    std::string file;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// Told on the hold's thread as it goes; false asks the hold to stop.
using HoldProgressFn = std::function<bool(const StartHoldProgress&)>;
// The hold as START runs it off the window's thread: empty when held, else why not.
using HoldWork = std::function<std::string(const HoldProgressFn&)>;
// What runs the hold on its thread: the hold itself, or a test's stand-in that slows it or tells its own
// progress.
using HoldRunner = std::function<std::string(const HoldWork& hold, const HoldProgressFn& progress)>;

// The wait box's line while START holds: "Holding kernel.bin: 640 of 1536 MiB".
std::string HoldText(const StartHoldProgress& progress);

// START's hold on a thread of its own, so that the window goes on drawing and answering meanwhile. What
// it tells reaches the window's thread through `post`: its progress a few times a second at most, its
// answer once, after the last progress. Start, Cancel and the callbacks run on the window's thread.
class CStartHold {
public:
    using Post = std::function<void(std::function<void()>)>;
    static constexpr int kShowEveryMs = 250;

    explicit CStartHold(Post post);
    ~CStartHold();
    CStartHold(const CStartHold&) = delete;
    CStartHold& operator=(const CStartHold&) = delete;

    // Runs `hold` through `runner` (the hold itself when empty) unless a hold runs already.
    void Start(HoldWork hold, HoldRunner runner, std::function<void(const StartHoldProgress&)> shown,
               std::function<void(const std::string&)> done);
    // Between Start and its answer (or Cancel).
    bool Running() const { return m_state != nullptr; }
    // Asks the hold to stop and waits for its thread; neither callback is called afterwards.
    void Cancel();

private:
    struct State;

    Post m_post;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
