// A day at the station: one USB run of eight slots through the window's logic (WindowRun), phones put on
// the ports as they free up, a quarter of them faulty in the ways a station sees, the operator's hand
// pulling and putting back cables in between. At the end every phone has ended, flashed or with its
// failure shown on a page, and every phone that could be flashed holds the images.

#include "WindowRun.h"

#include "phonesim/usb/SimBus.h"
#include "platform/text/Format.h"
#include "platform/usb/UsbBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::FakeMainView;
using windowrun::WindowRun;

// Fewer phones under a sanitizer: every kind and every interleaving still comes, only less often.
#if defined(KORVANE_UNDER_SANITIZER)
constexpr int kPhones = 64;
#else
constexpr int kPhones = 240;
#endif
constexpr int kPorts = 8;
constexpr int kStormEvery = 40; // phones between two hot-plug storms
constexpr int kFirstLoaderDnload = 60;

const std::string kGaveUp = "Board did not reconnect within 40 s";
const std::string kUnplugged = "The board was unplugged during the download";
const std::string kMayRunItsLoader = "gave up on and may still run its loader: unplug it and plug it back";
const std::string kWaitsAsNew = "Board came back: it waits for a slot as a new device";

enum class Kind {
    Clean,      // a good phone
    Pulled,     // it leaves the bus during the download; the operator puts it aside
    PulledBack, // it leaves the bus during the download, and the operator pulls and puts back its cable
    Passing,    // put on a port by the storm and pulled at the operator's next look
    NeverBack,  // never comes back from its boot-ROM stage: its slot gives up, the operator takes it off
                // and puts the next phone on that port once that slot holds another phone
    Slow,       // comes back after its slot gave up, running its loader; the operator leaves it on
    BootRom,    // its boot ROM refuses the loader
};

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Clean:
        return "clean";
    case Kind::Pulled:
        return "pulled";
    case Kind::PulledBack:
        return "pulled and put back";
    case Kind::NeverBack:
        return "never back";
    case Kind::Slow:
        return "slow";
    case Kind::BootRom:
        return "boot ROM refusal";
    case Kind::Passing:
        return "passing";
    }
    return "?";
}

// Six good phones in eight; the faulty ones take turns.
Kind KindOf(int index) {
    static const Kind kFaulty[] = {Kind::Pulled, Kind::NeverBack, Kind::PulledBack,
                                   Kind::Slow,   Kind::BootRom,   Kind::Pulled};
    switch (index % 8) {
    case 2:
        return kFaulty[(index / 8 * 2) % 6];
    case 6:
        return kFaulty[(index / 8 * 2 + 1) % 6];
    default:
        return Kind::Clean;
    }
}

// The simulator keys of a phone of that kind.
std::string KeysOf(Kind kind, int index, const std::string& location) {
    static const char* kDelays[] = {"0", "50", "2000", "300"};
    std::string keys = "Target=14\nMemory=nand\nRecord=0\nLocation=" + location + "\nReenumerateDelay=";
    switch (kind) {
    case Kind::NeverBack:
        return keys + "600000\n";
    case Kind::Slow:
        // Well past the bound: the clock jumps when workers sleep, and it must not bring it back in time.
        return keys + "90000\n";
    case Kind::BootRom:
        return keys + "50\nInject1=CMD_BR_LOAD_DATA,2,602\n";
    case Kind::Pulled:
    case Kind::PulledBack:
        // Off the bus during the partitions' transfer, past the boot-ROM stage's requests.
        return keys + kDelays[index % 4] +
               "\nFault1=unplug DNLOAD at=" + std::to_string(kFirstLoaderDnload + index % 40) + "\n";
    case Kind::Clean:
    case Kind::Passing:
        break;
    }
    return keys + kDelays[index % 4] + "\n";
}

// One phone of the day and what the operator saw of it.
struct DayPhone {
    enum class End { None, Passed, Failed, Away };

    int index = 0;
    Kind kind = Kind::Clean;
    seqtest::UsbPhone phone;
    std::string location;
    bool onPort = false;      // its cable is in
    bool stormed = false;     // its cable was pulled and put back by the storm
    bool joined = false;      // put on a port whose name a slot held: it took part in that slot's run
    bool inJoinedRun = false; // ... and that run is its current one
    int slot = -1;            // the slot of its current run
    std::size_t from = 0;     // its run's lines on that slot's page start here
    int runs = 0;
    int retries = 0;      // put back by the operator after a failure
    bool putBack = false; // a pulled-back phone's cable was put back
    bool leftOn = false;  // a slow phone left on its port after its slot gave up
    End end = End::None;
    std::vector<FakeMainView::Line> lastRun; // the lines of the run it ended with
    std::vector<std::string> notOnFlash;     // passed: the partitions that do not hold their image
};

bool HasLine(const std::vector<FakeMainView::Line>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&part](const FakeMainView::Line& l) {
        return l.text.find(part) != std::string::npos;
    });
}

class StationDay : public WindowRun {
protected:
    // Each slot's current phone, with where its run starts on the slot's page: a slot takes a phone
    // before its run writes a line.
    void FollowHoldings() {
        Runs().SetHoldingListener([this] {
            for (int slot = 0; slot < kPorts; ++slot) {
                const std::string& name = Runs().GetInstance(slot).Text();
                if (platform::usb::SameName(name, heldName[slot])) {
                    continue; // the same run (a phone put on its port meanwhile waits for its end)
                }
                heldName[slot] = name;
                DayPhone* taker = OnPort(name);
                if (taker == nullptr) {
                    continue;
                }
                taker->slot = slot;
                taker->from = rig.view.PageLines(slot).size();
                taker->inJoinedRun = false;
                runStarts[slot].push_back(taker->from);
                ++taker->runs;
                if (GivenUpSlotHoldsAnother(taker->location)) {
                    ++freshAtGivenUpPort;
                }
            }
        });
    }

    DayPhone* OnPort(const std::string& name) {
        for (DayPhone& p : phones) {
            if (p.onPort && platform::usb::SameName(p.phone.name, name)) {
                return &p;
            }
        }
        return nullptr;
    }

    // The lines of the phone's current run: from its start to the next run's on that slot, or the end.
    std::vector<FakeMainView::Line> RunLines(const DayPhone& p) const {
        const std::vector<FakeMainView::Line> page = rig.view.PageLines(p.slot);
        std::size_t to = page.size();
        if (const auto starts = runStarts.find(p.slot); starts != runStarts.end()) {
            const auto next = std::upper_bound(starts->second.begin(), starts->second.end(), p.from);
            if (next != starts->second.end()) {
                to = std::min(to, *next);
            }
        }
        const std::size_t from = std::min(p.from, to);
        return {page.begin() + static_cast<std::ptrdiff_t>(from),
                page.begin() + static_cast<std::ptrdiff_t>(to)};
    }

    // The slot's last run.
    std::vector<FakeMainView::Line> RunLinesOf(int slot) const {
        const std::vector<FakeMainView::Line> page = rig.view.PageLines(slot);
        const auto starts = runStarts.find(slot);
        const std::size_t from = starts != runStarts.end() && !starts->second.empty()
                                     ? std::min(starts->second.back(), page.size())
                                     : 0;
        return {page.begin() + static_cast<std::ptrdiff_t>(from), page.end()};
    }

    static std::string Describe(const DayPhone& p) {
        return platform::text::Format("phone %d (%s%s) at %s, %d runs, put back %d times", p.index,
                                      KindName(p.kind), p.stormed ? ", stormed" : "", p.location.c_str(),
                                      p.runs, p.retries);
    }

    bool HeldByItsSlot(const DayPhone& p) {
        return p.slot >= 0 && platform::usb::SameName(Runs().GetInstance(p.slot).Text(), p.phone.name);
    }

    // The slot that gave up on a phone at that port holds a phone of another port now.
    bool GivenUpSlotHoldsAnother(const std::string& location) {
        const auto at = givenUp.find(location);
        if (at == givenUp.end()) {
            return false;
        }
        const std::string held = Runs().GetInstance(at->second).Text();
        const DayPhone* holder = OnPort(held);
        return holder != nullptr && holder->location != location;
    }

    std::string FreePort() const {
        for (int port = 1; port <= kPorts; ++port) {
            const std::string location = "1-" + std::to_string(port);
            const bool taken = std::any_of(phones.begin(), phones.end(), [&](const DayPhone& p) {
                return p.onPort && p.location == location;
            });
            if (!taken && reserved.count(location) == 0) {
                return location;
            }
        }
        return {};
    }

    void Plug(Kind kind, const std::string& location) {
        DayPhone p;
        p.index = static_cast<int>(phones.size());
        p.kind = kind;
        p.location = location;
        ASSERT_EQ(seqtest::PlugUsbPhone(*rig.bus, KeysOf(kind, p.index, location), p.phone), "") << location;
        p.onPort = true;
        Join(p);
        phones.push_back(std::move(p));
    }

    // A phone put on a port whose name a slot still holds takes part in that slot's run: the slot cannot
    // tell it from its own phone coming back.
    void Join(DayPhone& p) {
        for (int slot = 0; slot < kPorts; ++slot) {
            if (platform::usb::SameName(Runs().GetInstance(slot).Text(), p.phone.name)) {
                p.slot = slot;
                p.from = rig.view.PageLines(slot).size();
                p.joined = p.inJoinedRun = true;
                ++p.runs;
            }
        }
    }

    void TakeOff(DayPhone& p) {
        if (p.onPort) {
            rig.bus->Unplug(p.phone.name);
            p.onPort = false;
        }
    }
    // Its cable pulled and put back: it is a new phone, in its boot ROM.
    void OffAndOn(DayPhone& p) {
        TakeOff(p);
        ASSERT_FALSE(rig.bus->Plug(p.phone.device, p.location).empty()) << p.index;
        p.onPort = true;
        p.slot = -1;
        p.inJoinedRun = false;
        Join(p);
    }

    // One look of the operator at the station, between two turns of the window's loop.
    void Look() {
        for (DayPhone& p : phones) {
            if (p.end == DayPhone::End::None) {
                LookAt(p);
            }
        }
        // A port kept after a give-up takes the next phone once the slot that gave up holds another.
        for (auto it = reserved.begin(); it != reserved.end();) {
            const bool another = GivenUpSlotHoldsAnother(*it);
            if (!another && !DayFull()) {
                ++it;
                continue;
            }
            const std::string location = *it;
            it = reserved.erase(it);
            if (another && !DayFull()) {
                Plug(Kind::Clean, location); // a fresh phone
            }
        }
        if (stormDue) {
            Storm(); // due since the day's last phone went on
        }
        for (std::string port = FreePort(); !port.empty() && !DayFull(); port = FreePort()) {
            if (phones.size() % kStormEvery == kStormEvery - 1) {
                stormDue = true;
            }
            if (stormDue && Storm() && (port = FreePort()).empty()) {
                break;
            }
            const std::optional<Kind> kind = NextKind();
            if (!kind) {
                break;
            }
            Plug(*kind, port);
            if (kind == Kind::NeverBack) {
                break; // slot 0 takes it before any other phone
            }
        }
    }

    // The day's next kind, or none to wait a look. A phone that never comes back goes to slot 0, the slot
    // that takes the next phone of any port once it gave up: the fresh phone put at the port it gave up on
    // then comes while it holds another. The operator waits for slot 0 while it is about to be free.
    std::optional<Kind> NextKind() {
        const Kind kind = KindOf(static_cast<int>(phones.size()));
        const bool slot0Next =
            Runs().IsSlotAvailable(0) && std::none_of(phones.begin(), phones.end(), [](const DayPhone& p) {
                return p.onPort && p.end == DayPhone::End::None && p.slot < 0;
            });
        const MmiState slot0 = Runs().GetMmiState(0);
        if ((kind == Kind::NeverBack || owedNeverBack > 0) && !slot0Next &&
            (slot0 == FREE || slot0 == FINISH)) {
            return std::nullopt;
        }
        if (kind == Kind::NeverBack && !slot0Next) {
            ++owedNeverBack;
            return Kind::Clean;
        }
        if (kind == Kind::Clean && owedNeverBack > 0 && slot0Next) {
            --owedNeverBack;
            return Kind::NeverBack;
        }
        return kind;
    }

    void LookAt(DayPhone& p) {
        if (p.kind == Kind::Passing && p.onPort) {
            // Pulled again at once: it ends with its run, when a slot took it.
            TakeOff(p);
            if (p.slot < 0) {
                p.end = DayPhone::End::Away;
            }
            return;
        }
        if (p.slot < 0) {
            return; // no slot took it yet
        }
        if (p.kind == Kind::Passing && std::any_of(phones.begin(), phones.end(), [&p](const DayPhone& next) {
                return next.index > p.index && next.location == p.location;
            })) {
            // A phone put on its port since goes on with its run, which the slot cannot tell from its own.
            p.end = DayPhone::End::Away;
            return;
        }
        const bool held = HeldByItsSlot(p);
        if (p.kind == Kind::PulledBack && !p.putBack && held && Runs().GetMmiState(p.slot) == LD_CONNECTED &&
            !rig.bus->Find(p.phone.name)) {
            // Gone from the bus while its loader works: the operator pulls the cable and puts it back.
            p.putBack = true;
            OffAndOn(p);
            return;
        }
        const std::vector<FakeMainView::Line> lines = RunLines(p);
        if (held && Runs().GetMmiState(p.slot) == FINISH && !lines.empty() &&
            lines.back().text == "Waiting for board reset" && HasLine(lines, "Process done") &&
            rig.core->Sequencers().Slot(p.slot).State().idle) {
            Passed(p, lines);
            TakeOff(p);
            return;
        }
        const bool shown =
            std::any_of(lines.begin(), lines.end(), [](const FakeMainView::Line& l) { return l.level == 2; });
        if (!p.onPort && !held && !shown && HasLine(lines, "Process done")) {
            // Pulled once its download was through: its slot was freed without a board reset.
            Passed(p, lines);
            return;
        }
        // Still running; or on its port after a run its slot let go of without an error, or back at its
        // port while its run broke off (the line is then for the phone at that port, whichever it is):
        // a slot takes it as a new phone.
        if (held || !shown || (p.onPort && lines.back().text == kWaitsAsNew)) {
            return;
        }
        // Its run ended with a failure on its page.
        const bool gaveUp = HasLine(lines, kGaveUp);
        if (gaveUp) {
            givenUp[p.location] = p.slot;
        }
        if (gaveUp && p.kind == Kind::Slow && !p.leftOn) {
            p.leftOn = true; // it comes back running its loader
            p.slot = -1;
            return;
        }
        if ((p.kind == Kind::Clean || p.kind == Kind::PulledBack || p.inJoinedRun) && p.retries < 3) {
            // Hit by the hand, or by the run of the phone its slot took it for: off and on again, it is a
            // new phone.
            ++p.retries;
            OffAndOn(p);
            return;
        }
        p.end = DayPhone::End::Failed;
        p.lastRun = lines;
        TakeOff(p);
        if (gaveUp) {
            reserved.insert(p.location); // for a fresh phone
        }
    }

    void Passed(DayPhone& p, const std::vector<FakeMainView::Line>& lines) {
        p.end = DayPhone::End::Passed;
        p.lastRun = lines;
        p.notOnFlash = flashimages::PartitionsNotOnFlash(p.phone.Core(), Panel().MainTable(),
                                                         &Panel().TolvoTable(), tables / "images");
    }

    // The hand over the ports: the cables of phones being flashed pulled and put back (at once, soon,
    // late), a phone put on a free port and pulled at the next look. False while no phone is being flashed
    // or no port is free: the storm comes at a later look.
    bool Storm() {
        if (FreePort().empty()) {
            return false;
        }
        int hit = 0;
        static const uint32_t kBackAfter[] = {0, 20, 300};
        for (DayPhone& p : phones) {
            if (hit == 3 || p.end != DayPhone::End::None || !p.onPort || p.kind != Kind::Clean ||
                !HeldByItsSlot(p)) {
                continue;
            }
            const MmiState state = Runs().GetMmiState(p.slot);
            if (state == BR_CONNECTED || state == LD_CONNECTED || state == WAIT_PATH_LD) {
                p.stormed = true;
                rig.bus->Replug(p.phone.name, kBackAfter[hit++]);
            }
        }
        if (hit == 0) {
            return false;
        }
        stormDue = false;
        ++storms;
        Plug(Kind::Passing, FreePort());
        return true;
    }

    // The day's phones are all out; it goes on a while for a phone that never comes back and the fresh
    // phone at its port, should the day's interleavings have put them off.
    bool DayFull() const {
        const int plugged = static_cast<int>(phones.size());
        const bool covered = owedNeverBack == 0 && reserved.empty() && freshAtGivenUpPort > 0;
        return plugged >= kPhones && (covered || plugged >= kPhones + kStormEvery);
    }

    bool DayOver() {
        Look();
        // A day's phones, flash and all, would fill the memory: one that ended and left goes.
        for (DayPhone& p : phones) {
            if (p.end != DayPhone::End::None && !p.onPort) {
                p.phone.handler.reset();
                p.phone.device.reset();
            }
        }
        return DayFull() &&
               std::all_of(phones.begin(), phones.end(),
                           [](const DayPhone& p) { return p.end != DayPhone::End::None; }) &&
               Runs().Quiet();
    }

    std::vector<DayPhone> phones;
    std::map<int, std::string> heldName;               // slot: the name its current run holds
    std::map<int, std::vector<std::size_t>> runStarts; // slot: where each run began on its page
    std::map<std::string, int> givenUp;                // port: the slot that gave up on a phone there last
    std::set<std::string> reserved;                    // ports kept for a fresh phone after a give-up
    int freshAtGivenUpPort = 0;
    int owedNeverBack = 0; // phones that never come back, waiting for slot 0
    int storms = 0;
    bool stormDue = false;
};

// What is wrong with how the phone ended, for its kind.
std::vector<std::string> WrongEnd(const DayPhone& p) {
    std::vector<std::string> wrong;
    const auto expect = [&wrong](bool holds, const char* what) {
        if (!holds) {
            wrong.emplace_back(what);
        }
    };
    const bool passed = p.end == DayPhone::End::Passed;
    const bool failed = p.end == DayPhone::End::Failed;
    if (passed && !p.notOnFlash.empty()) {
        wrong.push_back("partitions not on its flash: " + testing::PrintToString(p.notOnFlash));
    }
    expect(std::count_if(p.lastRun.begin(), p.lastRun.end(),
                         [](const FakeMainView::Line& l) { return l.text == kGaveUp; }) <= 1,
           "the give-up's reason once");
    const bool faulty = p.kind != Kind::Clean && p.kind != Kind::PulledBack;
    if (faulty && p.joined) {
        // It took part in the run of the phone before it at its port and may have shown its fault there
        // (put on again, it was then flashed): that it ended is all to ask of it.
        return wrong;
    }
    switch (p.kind) {
    case Kind::Clean:
    case Kind::PulledBack:
        // Flashed: at once unless the hand pulled it.
        expect(passed, "passed");
        expect(p.kind != Kind::Clean || p.stormed || p.joined || p.runs == 1, "in one run");
        break;
    case Kind::Pulled:
        expect(failed && HasLine(p.lastRun, kUnplugged), "failed, its page telling the unplug");
        break;
    case Kind::NeverBack:
        expect(failed && HasLine(p.lastRun, kGaveUp), "failed, its slot giving up");
        break;
    case Kind::Slow:
        // Taken as a new phone when it came back: its own page tells it.
        expect(failed && HasLine(p.lastRun, kMayRunItsLoader) && p.runs >= 2,
               "failed in a later run whose page tells it may run its loader");
        break;
    case Kind::BootRom:
        expect(failed && HasLine(p.lastRun, "Err "), "failed with its error");
        break;
    case Kind::Passing:
        // Pulled at once or when the operator got to it: through its download by then, or failed (pulled
        // while it went to start its loader, it is a phone that did not come back).
        expect(!failed || HasLine(p.lastRun, kUnplugged) || HasLine(p.lastRun, kGaveUp),
               "away, passed, or failed telling the unplug or the give-up");
        break;
    }
    return wrong;
}

std::string Lines(const std::vector<FakeMainView::Line>& lines) {
    std::string text;
    for (const FakeMainView::Line& l : lines) {
        text += "\n    " + std::to_string(l.level) + " " + l.text;
    }
    return text;
}

TEST_F(StationDay, EveryPhoneEndsAndEveryGoodPhoneIsFlashed) {
    Start();
    Press("8");
    ASSERT_TRUE(Runs().IsRunning());
    FollowHoldings();
    // While every slot waits, the day's clock moves a second a turn: give-ups and late phones come soon.
    const bool over = Pump([this] { return DayOver(); }, 60000, 1000);
    for (const DayPhone& p : phones) {
        if (p.end == DayPhone::End::None) {
            ADD_FAILURE() << Describe(p) << (p.onPort ? ", on its port," : ", off its port,")
                          << " never ended; its last run:" << (p.slot >= 0 ? Lines(RunLines(p)) : " none");
        }
    }
    if (!over) {
        for (int slot = 0; slot < kPorts; ++slot) {
            ADD_FAILURE() << "slot " << slot << " in state " << Runs().GetMmiState(slot) << " holding "
                          << Runs().GetInstance(slot).Text() << ", its worker "
                          << (rig.core->Sequencers().Slot(slot).State().idle ? "idle" : "busy")
                          << "; its page ends:" << Lines(RunLinesOf(slot));
        }
    }
    ASSERT_TRUE(over);

    std::map<Kind, int> kinds;
    for (const DayPhone& p : phones) {
        ++kinds[p.kind];
        if (const std::vector<std::string> wrong = WrongEnd(p); !wrong.empty()) {
            ADD_FAILURE() << Describe(p) << ": not " << testing::PrintToString(wrong)
                          << "; its last run:" << Lines(p.lastRun);
        }
    }
    // Every kind and interleaving came.
    for (Kind kind :
         {Kind::Pulled, Kind::PulledBack, Kind::NeverBack, Kind::Slow, Kind::BootRom, Kind::Passing}) {
        EXPECT_GT(kinds[kind], 0) << KindName(kind);
    }
    EXPECT_TRUE(std::any_of(phones.begin(), phones.end(), [](const DayPhone& p) { return p.stormed; }));
    EXPECT_GT(freshAtGivenUpPort, 0) << "a fresh phone at a given-up port while its old slot held another";

    Runs().OnButtonStart(); // STOP
    EXPECT_TRUE(Pump([this] { return rig.core->RunIdle(); }, 10000));
}

} // namespace
