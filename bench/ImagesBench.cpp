// The memory the images of a run hold: START on eight USB slots of the main window's run engine with a
// large application image (1 GiB unless a size in MiB is given), against the image's own size. The
// slots share one read-only copy: the resident memory grows by about the image once, not eight times.
// Prints the figures and a verdict.
#include "RunFakes.h"
#include "SequencerHost.h"

#include "app_target/source/MemoryDevice.h"
#include "run/SlotWorkersOf.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atoll(line.c_str() + field.size() + 1) * 1024;
        }
    }
    return -1;
}

double MiB(long long bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const long long imageMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
    const long long imageBytes = imageMiB * 1024 * 1024;
    constexpr int kSlots = 8;

    CSlotWorkersOf<seqtest::CTestSequencer> sequencers{seqtest::SimLoaderResources()};
    runfakes::RunRig rig{&sequencers};
    rig.panel.haveTables = false;
    rig.panel.target->SetDefault(1);
    rig.panel.target->GetScenario()->SetCmdType(CMD_TYPE_WRITE);
    rig.view.SetChecked(mainctl::Erase, false);
    // Sparse: the disk holds nothing of it, the read fills every byte of memory all the same.
    const std::string image = (rig.dir / "app.bin").string();
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(imageBytes)) != 0) {
        std::printf("cannot make the image %s\n", image.c_str());
        return 1;
    }
    ::close(fd);
    rig.panel.target->GetCurrentMemoryDevice()->SetAppFile("app.bin");

    const long long before = StatusBytes("VmRSS");
    rig.Press(std::to_string(kSlots));
    const long long after = StatusBytes("VmRSS");
    const long long peak = StatusBytes("VmHWM");
    if (!rig.engine->IsRunning()) {
        std::printf("START refused\n");
        return 1;
    }
    std::set<const RunImages*> copies;
    long long held = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        const RunImages* images = sequencers.Port(slot).Sequencer().Images();
        if (images != nullptr && copies.insert(images).second) {
            held += static_cast<long long>(images->appFile.size());
        }
    }
    const long long grown = after - before;
    std::printf("image                      %10.1f MiB\n", MiB(imageBytes));
    std::printf("slots                      %10d\n", kSlots);
    std::printf("copies of the image held   %10zu\n", copies.size());
    std::printf("application bytes held     %10.1f MiB\n", MiB(held));
    std::printf("resident memory at START   %10.1f MiB more (peak of the process %.1f MiB)\n", MiB(grown),
                MiB(peak));
    // One copy, and the rest of START (loaders, tables, logs) far below another.
    const bool oneCopy = copies.size() == 1 && held == imageBytes && grown < imageBytes + imageBytes / 2;
    std::printf("verdict: %s\n",
                oneCopy ? "one copy of the image for the eight slots" : "MORE than one copy of the image");
    rig.engine->Close();
    sequencers.Shutdown();
    return oneCopy ? 0 : 1;
}
