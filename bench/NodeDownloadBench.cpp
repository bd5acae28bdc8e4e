// The program on real phones, as far as this machine can show it: simulated phones behind emulated
// usbfs device nodes (phonesim/usbnode: a umockdev testbed whose one thread answers every node's
// requests), driven through the unchanged libusb bus; beside each figure the same phones on the
// simulated bus, which hands each request to its phone on the caller's thread. 1, 4 and 8 phones at
// once, each on its own thread, on the real clock.
//
// Two parts:
//   requests   the bus alone: each phone is sent DFU GETSTATE requests back to back; microseconds
//              per request (min / median / max over the phones)
//   downloads  the demo tables of `make run` through the window's logic, the partition sequencer and
//              libkvrusb.so on `make run`'s phones (NAND, Timing=usb2: the waits of a real phone on
//              USB 2.0 are real waits); seconds from plug-in to "Process done" per phone (min / median
//              / max over all phones of all repetitions), against one phone alone, the process's CPU
//              time, and the CPU time of the threads by the part that started them (the rig and
//              umockdev, the libusb bus, the slots' workers, the rest of the program)
//
// It needs umockdev's preload: started without it, it starts itself again under
// tests/support/umockdev-run; where umockdev is not installed it says so and ends.
//
//   bench_node_download [--part requests|downloads] [--bus node|sim] [--phones N] [--repeat N]
//                       [--timeline]
//     --part, --bus, --phones: that case only (for a profiler); --timeline: the first slot's page
//     lines with their times
#include "BenchTimes.h"

#ifdef KORVANE_BENCH_UMOCKDEV
#include "AppCoreRig.h"
#include "DemoRunSettings.h"
#include "FlashImages.h"

#include "panel/PartitionTableModel.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/usb/SimConfig.h"
#include "phonesim/usbnode/UsbNodeRig.h"
#include "platform/usb/LibusbBus.h"
#include "platform/usb/UsbProtocol.h"
#endif

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kName = "bench_node_download";

#ifdef KORVANE_BENCH_UMOCKDEV

namespace fs = std::filesystem;
namespace usb = platform::usb;
using Clock = std::chrono::steady_clock;
using bench::CpuSeconds;
using bench::Seconds;
using bench::Spread;
using bench::SpreadOf;

// The CPU seconds of each of the process's threads now, by thread id.
std::map<int, double> ThreadCpu() {
    std::map<int, double> cpu;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return cpu;
    }
    while (const dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // After the name in parentheses: the state, then ten fields before utime and stime.
        std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
        std::string field;
        double utime = 0;
        double stime = 0;
        for (int i = 0; i < 11 && fields >> field; ++i) {
        }
        if (fields >> utime >> stime) {
            cpu[std::atoi(e->d_name)] = (utime + stime) / tick;
        }
    }
    ::closedir(tasks);
    return cpu;
}

// The process's threads by the part that started them: each new thread takes the label of the first
// Label() call after it began.
class ThreadGroups {
public:
    void Label(const std::string& group) {
        for (const auto& [tid, seconds] : ThreadCpu()) {
            groups_.emplace(tid, group);
        }
    }
    // What the threads used so far is not counted.
    void Begin() { start_ = ThreadCpu(); }
    struct Use {
        double total = 0;   // CPU seconds of its threads over the download
        double busiest = 0; // of its busiest thread
        int threads = 0;
    };
    // The CPU time of each group since Begin().
    std::map<std::string, Use> Uses() const {
        std::map<std::string, Use> uses;
        for (const auto& [tid, seconds] : ThreadCpu()) {
            const auto group = groups_.find(tid);
            Use& use = uses[group != groups_.end() ? group->second : "other"];
            const auto start = start_.find(tid);
            const double used = seconds - (start != start_.end() ? start->second : 0);
            use.total += used;
            use.busiest = std::max(use.busiest, used);
            ++use.threads;
        }
        return uses;
    }

private:
    std::map<int, std::string> groups_;
    std::map<int, double> start_;
};

bool g_timeline = false;
constexpr int kRequests = 400;

enum class BusKind { Node, Sim };

const char* NameOf(BusKind kind) {
    return kind == BusKind::Node ? "node" : "sim";
}

// `make run`'s phones, as many as asked, each on its own port.
std::string PhonesText(int phones) {
    std::string text;
    for (int i = 1; i <= phones; ++i) {
        text += "[nand-phone-" + std::to_string(i) + "]\nLocation=1-" + std::to_string(i) +
                "\nTarget=14\nMemory=nand\nTiming=usb2\n";
    }
    return text;
}

struct Run {
    std::vector<double> phoneSeconds; // plug-in to "Process done", per phone
    double cpuSeconds = 0;
    std::map<std::string, ThreadGroups::Use> threads; // over the download, by the part that started them
    std::string error;
};

class TableDialogs : public ITableDialogs {
public:
    bool RunTableDialog(CPartitionTableModel& table) override {
        table.OnInitDialog();
        table.OnOK();
        return true;
    }
};

Run Download(BusKind kind, int phones) {
    Run run;
    ThreadGroups threads;
    threads.Label("program");
    AppCoreRig rig;
    threads.Label("program");
    // GLib's sockets (umockdev's) leave SIGPIPE ignored, which the script's `yes | head` would report.
    const auto sigpipe = std::signal(SIGPIPE, SIG_DFL);
    const int prepared = testsupport::DemoSetup(rig.dir.path());
    std::signal(SIGPIPE, sigpipe);
    if (prepared != 0) {
        run.error = "scripts/demo-setup failed";
        return run;
    }
    const fs::path tables = rig.dir / "tables";
    demorun::SaveSettings(rig.Ini(), tables);
    TableDialogs tableDialogs;
    std::unique_ptr<phonesim::UsbNodeRig> node;
    std::unique_ptr<usb::ScopedProcessBus> libusb;
    if (kind == BusKind::Node) {
        node = std::make_unique<phonesim::UsbNodeRig>();
        threads.Label("rig and umockdev");
        libusb = std::make_unique<usb::ScopedProcessBus>(usb::CreateLibusbBus());
        threads.Label("libusb bus");
    }
    // The window and its workers go before the bus, the bus before the phones.
    struct Order {
        AppCoreRig& rig;
        std::unique_ptr<usb::ScopedProcessBus>& libusb;
        ~Order() {
            rig.core.reset();
            libusb.reset();
        }
    } order{rig, libusb};

    rig.Started();
    if (!rig.ChooseDemoTables(tables, tableDialogs)) {
        run.error = "the demo tables did not load";
        return run;
    }
    threads.Label("program");
    rig.Press(std::to_string(phones));
    if (!rig.core->Runs().IsRunning()) {
        run.error = "START refused";
        return run;
    }
    threads.Label("slot workers");

    struct Plugged {
        std::shared_ptr<phonesim::MessageHandler> handler;
        std::shared_ptr<phonesim::DfuDevice> device;
    };
    std::vector<Plugged> plugged;
    threads.Begin();
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::string> errors;
    if (kind == BusKind::Node) {
        for (auto& phone : node->PlugText(PhonesText(phones), errors)) {
            plugged.push_back({phone.handler, phone.device});
        }
    } else {
        phonesim::SimLoadResult loaded = phonesim::LoadSimText(PhonesText(phones), {}, "bench", *rig.bus);
        errors = loaded.errors;
        for (auto& phone : loaded.phones) {
            plugged.push_back({phone.handler, phone.device});
        }
    }
    if (!errors.empty() || static_cast<int>(plugged.size()) != phones) {
        run.error = "the phones did not plug: " + (errors.empty() ? std::string() : errors.front());
        return run;
    }

    std::vector<double> done(static_cast<std::size_t>(phones), -1);
    int left = phones;
    std::size_t seen = 0;
    const auto check = [&] {
        if (g_timeline) {
            const std::vector<std::string> page = rig.view.PageTexts(0);
            for (; seen < page.size(); ++seen) {
                std::printf("    %7.3f %s\n", Seconds(Clock::now() - t0), page[seen].c_str());
            }
        }
        for (int slot = 0; slot < phones; ++slot) {
            const auto i = static_cast<std::size_t>(slot);
            if (done[i] >= 0) {
                continue;
            }
            const MmiState state = rig.core->Runs().GetMmiState(slot);
            if (state == FINISH || state == SEQ_ERROR || state == SEQ_ABORT) {
                done[i] = Seconds(Clock::now() - t0);
                --left;
            }
        }
        return left == 0;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (!check() && Clock::now() < deadline) {
        rig.gui.RunUntil(check, 5);
        rig.core->Tick();
        rig.bus->RunDue();
    }
    run.cpuSeconds = CpuSeconds() - cpu0;
    run.threads = threads.Uses();
    rig.gui.ProcessPending();
    for (int slot = 0; slot < phones && run.error.empty(); ++slot) {
        const std::vector<std::string> page = rig.view.PageTexts(slot);
        if (done[static_cast<std::size_t>(slot)] < 0 ||
            std::find(page.begin(), page.end(), "Process done") == page.end()) {
            run.error = "slot " + std::to_string(slot) + " did not finish:";
            for (const std::string& line : page) {
                run.error += "\n  " + line;
            }
        }
    }
    for (std::size_t i = 0; i < plugged.size() && run.error.empty(); ++i) {
        (void)plugged[i].device->State(); // orders what the phone did on the bus's threads before the look
        auto* phone = static_cast<phonesim::PhoneHandler*>(plugged[i].handler.get());
        if (!flashimages::PartitionsNotOnFlash(phone->Core(), rig.core->Panel().MainTable(),
                                               &rig.core->Panel().TolvoTable(), tables / "images")
                 .empty()) {
            run.error = "phone " + std::to_string(i + 1) + " does not hold the tables' images";
        }
    }
    run.phoneSeconds = done;
    return run;
}

struct Case {
    BusKind bus = BusKind::Node;
    int phones = 0;
    Spread perPhone;
    Spread cpu;
    std::map<std::string, ThreadGroups::Use> threads; // per repetition
};

bool Measure(BusKind bus, int phones, int repeat, Case& c) {
    c.bus = bus;
    c.phones = phones;
    std::vector<double> perPhone, cpu;
    for (int r = 0; r < repeat; ++r) {
        const Run run = Download(bus, phones);
        if (!run.error.empty()) {
            std::fprintf(stderr, "%s: %s bus, %d phones: %s\n", kName, NameOf(bus), phones,
                         run.error.c_str());
            return false;
        }
        perPhone.insert(perPhone.end(), run.phoneSeconds.begin(), run.phoneSeconds.end());
        cpu.push_back(run.cpuSeconds);
        for (const auto& [group, use] : run.threads) {
            ThreadGroups::Use& sum = c.threads[group];
            sum.total += use.total / repeat;
            sum.busiest += use.busiest / repeat;
            sum.threads = std::max(sum.threads, use.threads);
        }
    }
    c.perPhone = SpreadOf(perPhone);
    c.cpu = SpreadOf(cpu);
    return true;
}

void Print(const Case& c, double alone) {
    std::printf("  %s bus, %d phone%s: per phone %.2f / %.2f / %.2f s", NameOf(c.bus), c.phones,
                c.phones == 1 ? " " : "s", c.perPhone.min, c.perPhone.median, c.perPhone.max);
    if (alone > 0) {
        std::printf(" (x %.2f of one alone)", c.perPhone.median / alone);
    }
    std::printf("; CPU %.2f s\n", c.cpu.median);
    std::printf("      CPU s by the part that started the threads (threads): all / the busiest one;");
    for (const auto& [group, use] : c.threads) {
        if (use.total >= 0.005) {
            std::printf(" %s (%d): %.2f / %.2f;", group.c_str(), use.threads, use.total, use.busiest);
        }
    }
    std::printf("\n");
}

// The bus and the emulation alone: each phone on a thread of its own sends `count` DFU GETSTATE
// requests, all at once; microseconds per request of each phone.
std::vector<double> Requests(BusKind kind, int phones, int count, std::string& error) {
    std::vector<double> perRequest;
    auto sim = std::make_shared<phonesim::SimBus>();
    std::unique_ptr<phonesim::UsbNodeRig> node;
    std::shared_ptr<usb::UsbBus> bus = sim;
    std::vector<std::string> errors;
    if (kind == BusKind::Node) {
        node = std::make_unique<phonesim::UsbNodeRig>();
        for (const auto& phone : node->PlugText(PhonesText(phones), errors)) {
            node->WaitPresent(phone.location, true, 5000);
        }
        bus = usb::CreateLibusbBus();
    } else {
        errors = phonesim::LoadSimText(PhonesText(phones), {}, "bench", *sim).errors;
    }
    const std::vector<usb::UsbDeviceInfo> devices = bus->Devices();
    if (!errors.empty() || static_cast<int>(devices.size()) != phones) {
        error = "the phones did not plug";
        return perRequest;
    }
    std::vector<std::unique_ptr<usb::UsbTransport>> transports;
    for (const auto& device : devices) {
        usb::UsbError why = usb::UsbError::None;
        transports.push_back(bus->Open(device.interfaceName, why));
        if (!transports.back()) {
            error = std::string("open: ") + usb::ErrorName(why);
            return perRequest;
        }
    }
    std::vector<double> seconds(transports.size(), 0);
    std::vector<int> failed(transports.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < transports.size(); ++i) {
        threads.emplace_back([&, i] {
            std::array<uint8_t, 1> state{};
            const auto t = Clock::now();
            for (int n = 0; n < count; ++n) {
                const usb::TransferResult r =
                    transports[i]->Control(usb::kRequestClassInterfaceIn, usb::DFU_GETSTATE, 0, 0, state);
                failed[i] += r.Ok() ? 0 : 1;
            }
            seconds[i] = Seconds(Clock::now() - t);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    transports.clear();
    bus.reset();
    if (std::any_of(failed.begin(), failed.end(), [](int f) { return f != 0; })) {
        error = "a request failed";
        return perRequest;
    }
    for (double s : seconds) {
        perRequest.push_back(s * 1e6 / count);
    }
    return perRequest;
}

int Bench(int argc, char** argv) {
    int repeat = 3;
    int onlyPhones = 0;
    std::string onlyBus;
    std::string part;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--phones") == 0 && i + 1 < argc) {
            onlyPhones = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
            part = argv[++i];
        } else if (std::strcmp(argv[i], "--timeline") == 0) {
            g_timeline = true;
        } else if (std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc) {
            onlyBus = argv[++i];
        }
    }
    phonesim::RegisterPhoneHandler();
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) {
        std::printf("machine: %u cores, load average %.1f %.1f %.1f\n", std::thread::hardware_concurrency(),
                    load[0], load[1], load[2]);
    }
    // The first download of the process loads the libraries and the phones' code.
    if (const Run warmUp = Download(BusKind::Sim, 1); !warmUp.error.empty()) {
        std::fprintf(stderr, "%s: the warm-up download failed: %s\n", kName, warmUp.error.c_str());
        return 2;
    }
    const std::vector<int> counts = onlyPhones > 0 ? std::vector<int>{onlyPhones} : std::vector<int>{1, 4, 8};
    if (part != "downloads") {
        std::printf("DFU GETSTATE requests, each phone on a thread of its own, all at once; microseconds per "
                    "request, min / median / max:\n");
    }
    for (BusKind bus : {BusKind::Node, BusKind::Sim}) {
        if ((!onlyBus.empty() && onlyBus != NameOf(bus)) || part == "downloads") {
            continue;
        }
        for (int phones : counts) {
            std::string error;
            const Spread us = SpreadOf(Requests(bus, phones, kRequests, error));
            if (!error.empty()) {
                std::fprintf(stderr, "%s: %s bus, %d phones: %s\n", kName, NameOf(bus), phones,
                             error.c_str());
                return 2;
            }
            std::printf("  %s bus, %d phone%s: %.1f / %.1f / %.1f us\n", NameOf(bus), phones,
                        phones == 1 ? " " : "s", us.min, us.median, us.max);
        }
    }
    if (part != "requests") {
        std::printf("the demo tables on `make run`'s phones (NAND, Timing=usb2), plugged at once, %d "
                    "repetitions; seconds from plug-in to \"Process done\", min / median / max:\n",
                    repeat);
    }
    for (BusKind bus : {BusKind::Node, BusKind::Sim}) {
        if ((!onlyBus.empty() && onlyBus != NameOf(bus)) || part == "requests") {
            continue;
        }
        double alone = 0;
        for (int phones : counts) {
            Case c;
            if (!Measure(bus, phones, repeat, c)) {
                return 2;
            }
            if (phones == 1) {
                alone = c.perPhone.median;
            }
            Print(c, phones == 1 ? 0 : alone);
            std::fflush(stdout);
        }
    }
    return 0;
}

#endif

} // namespace

int main(int argc, char** argv) {
#ifndef KORVANE_BENCH_UMOCKDEV
    (void)argc;
    (void)argv;
    std::printf("%s: umockdev-1.0 is not installed (scripts/install-deps): the download over emulated USB "
                "device nodes is not measured\n",
                kName);
    return 0;
#else
    if (!phonesim::UsbNodeRig::Unavailable().empty()) {
        // Once only: a wrapper that did not give the preload would start this again and again.
        if (std::getenv("KORVANE_BENCH_REEXEC") == nullptr) {
            ::setenv("KORVANE_BENCH_REEXEC", "1", 1);
            std::vector<char*> args;
            args.push_back(const_cast<char*>(KORVANE_UMOCKDEV_RUN));
            std::string self = fs::read_symlink("/proc/self/exe").string();
            args.push_back(self.data());
            for (int i = 1; i < argc; ++i) {
                args.push_back(argv[i]);
            }
            args.push_back(nullptr);
            std::fflush(stdout);
            ::execv(KORVANE_UMOCKDEV_RUN, args.data());
        }
        std::printf("%s: umockdev's preload could not be given to this program (%s): the download over "
                    "emulated USB device nodes is not measured\n",
                    kName, KORVANE_UMOCKDEV_RUN);
        return 0;
    }
    return Bench(argc, argv);
#endif
}
