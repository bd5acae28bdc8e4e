// winsim: builds, shows and restarts simulated Windows machines.
//   winsim seed <seed file> <root>    a new machine under <root> from a seed (MachineTool.h)
//   winsim dump <root>                the machine's state, one fact a line
//   winsim restart <root>             what Windows does at the next start

#include "platform/library/Library.h"
#include "platform/winsim/IniText.h"
#include "platform/winsim/Machine.h"
#include "platform/winsim/MachineTool.h"

#include <iostream>
#include <string>

namespace {

int Usage() {
    std::cerr << "usage: winsim seed <seed file> <root> | winsim dump <root> | winsim restart <root>\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return Usage();
    }
    const std::string command = argv[1];
    std::string error;
    if (command == "seed" && argc == 4) {
        std::string text;
        if (!winsim::ReadHostFile(argv[2], winsim::kIniFileLimit, winsim::IfMissing::Refuse, text, &error)) {
            std::cerr << "winsim: " << error << "\n";
            return 1;
        }
        const std::filesystem::path seed(argv[2]);
        if (!winsim::SeedMachine(text, seed.parent_path(), argv[3], &error)) {
            std::cerr << "winsim: " << argv[2] << ": " << error << "\n";
            return 1;
        }
        return 0;
    }
    if (command == "dump" && argc == 3) {
        if (!winsim::Machine::Exists(argv[2])) {
            std::cerr << "winsim: " << argv[2] << " holds no machine\n";
            return 1;
        }
        std::cout << winsim::DumpMachine(argv[2], &error);
        if (!error.empty()) {
            std::cerr << "winsim: " << error << "\n";
            return 1;
        }
        return 0;
    }
    if (command == "restart" && argc == 3) {
        if (!winsim::RestartMachine(argv[2], platform::Library::ProgramFolder(), &error)) {
            std::cerr << "winsim: " << error << "\n";
            return 1;
        }
        return 0;
    }
    return Usage();
}
