// Throughput of the USB link as a user gets it: writes and read-backs through the loaded libkvrusb.so
// to simulated phones (eMMC, Timing=zero), one phone and eight phones on eight threads, bulk and
// control mode, side by side with memcpy of the same bytes in the same block sizes on one and on
// eight threads, all in one run. Prints MB/s (median of the repetitions, with their spread), the ratios
// stack / memcpy, the eight-phone scaling beside memcpy's, and CPU time per MB.
//
//   bench_link [--repeat N] [--mode bulk|control] [--strict]
//     --mode: that mode only (for a profiler); --strict: exit 1 when a target is missed

#include "BenchTimes.h"
#include "HostScripts.h"
#include "MessageHost.h"
#include "link/LinkCommands.h"
#include "link/LinkInterface.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/usb/DfuDevice.h"
#include "phonesim/usb/SimBus.h"
#include "phonesim/usb/SimConfig.h"
#include "platform/library/Library.h"
#include "platform/usb/UsbBus.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace test = phonesim::test;
using bench::CpuSeconds;
using bench::Seconds;
using phonesim::Bytes;

constexpr std::size_t kImage = 32u << 20;    // bytes each phone is written and read per pass
constexpr std::size_t kCommand = 128u << 10; // one write command: a flash block, as the sequencer writes
constexpr int kPasses = 4;                   // passes over the image per measurement
constexpr int kPhones = 8;
constexpr uint32_t kEmmcQuery = 2;
constexpr int kLoadData = 22; // CMD_LD_LOAD_DATA
constexpr int kReadData = 23; // CMD_LD_READ_DATA
constexpr int kSetAdd = 19;   // CMD_LD_SET_ADD

struct Mode {
    const char* name;
    bool bulk;
    int block; // payload block (packet_size) and read frame
};

const LinkFunctions& Link() {
    static platform::Library library;
    static LinkFunctions functions;
    static const bool bound = [] {
        if (!library.Load("libkvrusb.so")) {
            std::fprintf(stderr, "bench_link: %s\n", library.Error().c_str());
            return false;
        }
        std::vector<platform::Library::Binding> bindings;
        for (const LinkExport& e : LinkExports(functions)) {
            bindings.push_back({e.name, e.slot});
        }
        return library.BindAll(bindings).empty();
    }();
    if (!bound) {
        std::exit(2);
    }
    return functions;
}

// One simulated phone with its loader running, opened through the library.
class BenchPhone {
public:
    BenchPhone(phonesim::SimBus& bus, const Mode& mode, int slot) : slot_(slot) {
        const std::string keys =
            std::string("[phone]\nTarget=14\nMemory=emmc\nSize=") + std::to_string(2 * kImage) +
            "\nTiming=zero\nRecord=0\nReenumerateDelay=0\n" +
            "TransferSize=4096\nReadBufferSize=32768\nMode=" + (mode.bulk ? "bulk" : "control") + "\n";
        std::vector<phonesim::SimSection> sections;
        std::string error;
        phonesim::DfuDeviceConfig device;
        std::string location;
        if (!phonesim::ParseSimIni(keys, sections, error) ||
            !phonesim::ReadDfuConfig(sections[0], device, location, error)) {
            Fail("simulator keys: " + error);
        }
        auto made = phonesim::MakePhoneHandler(sections[0], device, error);
        if (!made) {
            Fail("phone: " + error);
        }
        handler_ = std::static_pointer_cast<phonesim::PhoneHandler>(made);
        device_ = std::make_shared<phonesim::DfuDevice>(device, handler_);
        SetLinkRecordDevicePath(record_, bus.Plug(device_));
        record_.packet_size = 4096;
        Open();
        const phonesim::PhoneConfig& config = handler_->Core().Config();
        Check(test::LoadViaBootRom(host_, test::TaggedLoader(161), config.chip.internalRamBase), "boot ROM");
        Link().ComCloseDialog(&cell_);
        // The loader runs once the phone is back on the bus under the same name.
        for (int tries = 0; Link().ComConfigInitDialog(1, &record_, &cell_, slot_, 0, nullptr) != COM_OK;
             ++tries) {
            if (tries == 1000) {
                Fail("the loader's phone did not come back");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const test::Detected d = test::DetectMemory(host_, config, 0, kEmmcQuery);
        Check(d.code, "memory detection");
        record_.packet_size = mode.block;
    }
    ~BenchPhone() { Link().ComCloseDialog(&cell_); }
    BenchPhone(const BenchPhone&) = delete;
    BenchPhone& operator=(const BenchPhone&) = delete;

    void Write(const Bytes& image) {
        Check(host_.Send(kSetAdd, test::U32(0)).code, "set address");
        for (std::size_t at = 0; at < image.size(); at += kCommand) {
            const int r = Link().ComSendCmd(&cell_, kLoadData, static_cast<int>(kCommand), image.data() + at,
                                            0, 1000, nullptr, nullptr);
            Check(r, "write");
        }
    }

    void Read(Bytes& into, std::size_t frame) {
        Check(host_.Send(kSetAdd, test::U32(0)).code, "set address");
        for (std::size_t at = 0; at < into.size(); at += frame) {
            int received = 0;
            const int r = Link().ComSendCmd(&cell_, kReadData, 0, nullptr, static_cast<int>(frame), 1000,
                                            into.data() + at, &received);
            Check(r, "read");
            if (received != static_cast<int>(frame)) {
                Fail("short read");
            }
        }
    }

private:
    void Open() { Check(Link().ComConfigInitDialog(1, &record_, &cell_, slot_, 0, nullptr), "open"); }
    static void Check(int result, const std::string& what) {
        if (result != COM_OK) {
            Fail(what + " gave " + std::to_string(result));
        }
    }
    [[noreturn]] static void Fail(const std::string& why) {
        std::fprintf(stderr, "bench_link: %s\n", why.c_str());
        std::exit(2);
    }

    int slot_;
    LinkRecord record_{};
    void* cell_ = nullptr;
    std::shared_ptr<phonesim::PhoneHandler> handler_;
    std::shared_ptr<phonesim::DfuDevice> device_;
    test::SendCmdLink host_{Link().ComSendCmd, &cell_};
};

// Several repetitions of one measurement: MB/s of all threads together, and CPU seconds per MB.
struct Figures {
    std::vector<double> rates;
    std::vector<double> cpuPerMb;

    double Median(std::vector<double> v) const {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double Rate() const { return Median(rates); }
    double Cpu() const { return Median(cpuPerMb); }
    std::string Spread() const {
        if (rates.empty()) {
            return "";
        }
        const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.0f..%.0f", *lo, *hi);
        return text;
    }
};

// Runs `work(thread)` on `threads` threads at once, `repeat` times; each moves `bytes` per thread.
Figures Measure(int threads, int repeat, std::size_t bytes, const std::function<void(int)>& work) {
    Figures f;
    for (int r = 0; r < repeat; ++r) {
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back(work, i);
        }
        for (auto& t : pool) {
            t.join();
        }
        const double wall = Seconds(std::chrono::steady_clock::now() - t0);
        const double mb = static_cast<double>(bytes) * threads / 1e6;
        f.rates.push_back(mb / wall);
        f.cpuPerMb.push_back((CpuSeconds() - cpu0) / mb);
    }
    return f;
}

struct Result {
    std::string what;
    Figures one;
    Figures eight;
};

void PrintRow(const char* label, const Figures& f, double memcpyRate) {
    std::printf("  %-34s %9.0f MB/s  [%s]  %5.2f x memcpy  %7.1f us CPU/MB\n", label, f.Rate(),
                f.Spread().c_str(), memcpyRate > 0 ? f.Rate() / memcpyRate : 0.0, f.Cpu() * 1e6);
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 5;
    bool strict = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--strict") == 0) {
            strict = true;
        }
    }
    phonesim::RegisterPhoneHandler();
    auto bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope(bus);
    (void)Link();

    std::vector<Bytes> images;
    for (int i = 0; i < kPhones; ++i) {
        images.push_back(test::Pattern(kImage, static_cast<uint32_t>(17 + i)));
    }
    const std::size_t moved = kImage * kPasses;
    bool missed = false;

    const Mode modes[] = {{"bulk", true, 32768}, {"control", false, 4096}};
    for (const Mode& mode : modes) {
        if (only != nullptr && std::strcmp(only, mode.name) != 0) {
            continue;
        }
        const auto block = static_cast<std::size_t>(mode.block);
        std::printf("%s mode, %d-byte blocks, %zu MB per thread and measurement, %d repetitions:\n",
                    mode.name, mode.block, moved >> 20, repeat);

        // memcpy of the same bytes in the same block sizes, into memory already touched.
        std::vector<Bytes> targets(kPhones, Bytes(kImage, 0));
        const auto copy = [&](int t) {
            for (int p = 0; p < kPasses; ++p) {
                for (std::size_t at = 0; at < kImage; at += block) {
                    std::memcpy(targets[t].data() + at, images[t].data() + at, block);
                }
            }
        };
        const Figures memcpy1 = Measure(1, repeat, moved, copy);
        const Figures memcpy8 = Measure(kPhones, repeat, moved, copy);

        std::vector<std::unique_ptr<BenchPhone>> phones;
        for (int i = 0; i < kPhones; ++i) {
            phones.push_back(std::make_unique<BenchPhone>(*bus, mode, i));
        }
        std::vector<Bytes> back(kPhones, Bytes(kImage, 0));
        // A first pass puts the phones' memory in place; the measurements write over it.
        for (int i = 0; i < kPhones; ++i) {
            phones[i]->Write(images[i]);
        }
        const auto write = [&](int t) {
            for (int p = 0; p < kPasses; ++p) {
                phones[t]->Write(images[t]);
            }
        };
        const auto read = [&](int t) {
            for (int p = 0; p < kPasses; ++p) {
                phones[t]->Read(back[t], block);
            }
        };
        const Figures write1 = Measure(1, repeat, moved, write);
        const Figures read1 = Measure(1, repeat, moved, read);
        const Figures write8 = Measure(kPhones, repeat, moved, write);
        const Figures read8 = Measure(kPhones, repeat, moved, read);
        for (int i = 0; i < kPhones; ++i) {
            if (back[i] != images[i]) {
                std::fprintf(stderr, "bench_link: phone %d gave back other bytes than it was written\n", i);
                return 1;
            }
        }

        PrintRow("memcpy, 1 thread", memcpy1, memcpy1.Rate());
        PrintRow("memcpy, 8 threads", memcpy8, memcpy8.Rate());
        PrintRow("write, 1 phone", write1, memcpy1.Rate());
        PrintRow("read-back, 1 phone", read1, memcpy1.Rate());
        PrintRow("write, 8 phones", write8, memcpy8.Rate());
        PrintRow("read-back, 8 phones", read8, memcpy8.Rate());
        const double memcpyScaling = memcpy8.Rate() / (8 * memcpy1.Rate());
        const double writeScaling = write8.Rate() / (8 * write1.Rate());
        const double readScaling = read8.Rate() / (8 * read1.Rate());
        std::printf(
            "  scaling 8 / (8 x 1): memcpy %.2f, write %.2f (%.2f of memcpy's), read-back %.2f (%.2f)\n",
            memcpyScaling, writeScaling, writeScaling / memcpyScaling, readScaling,
            readScaling / memcpyScaling);

        if (mode.bulk) {
            const auto target = [&](const char* what, bool met) {
                std::printf("  target %-62s %s\n", what, met ? "met" : "MISSED");
                missed = missed || !met;
            };
            target("one phone, bulk write >= 0.5 x memcpy and >= 420 MB/s",
                   write1.Rate() >= 0.5 * memcpy1.Rate() && write1.Rate() >= 420);
            target("eight phones, bulk write scaling >= 0.9 x memcpy's", writeScaling >= 0.9 * memcpyScaling);
            target("eight phones, bulk write CPU per MB <= one phone's", write8.Cpu() <= write1.Cpu());
            // Eight threads sharing the memory bus make every copy cost more CPU time, memcpy's too: the
            // write's rise is shown against memcpy's beside the absolute one.
            const double writeRise = write8.Cpu() / write1.Cpu();
            const double memcpyRise = memcpy8.Cpu() / memcpy1.Cpu();
            std::printf("  CPU per MB, 8 / 1: write %.2f, memcpy %.2f, write / memcpy %.2f\n", writeRise,
                        memcpyRise, writeRise / memcpyRise);
        }
        std::printf("\n");
    }
    return strict && missed ? 1 : 0;
}
