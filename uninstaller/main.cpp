// QuenbyUninstall: removes the ORLAVI Mobile USB download driver package from a Windows machine. On this
// system the only Windows there is to act on is a simulated one (platform/winsim), named by KORVANE_WINSIM.

#include "platform/winsim/Machine.h"
#include "uninstaller/OperatorUi.h"
#include "uninstaller/QtUninstallerUi.h"
#include "uninstaller/Uninstaller.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    // The machine comes from the environment: any word of the command line beginning with '-' is an
    // option to the program, so none can name it.
    const char* root = std::getenv("KORVANE_WINSIM");
    if (root == nullptr || root[0] == '\0' || !winsim::Machine::Exists(root)) {
        std::cerr
            << "QuenbyUninstall acts only on a simulated Windows machine: set KORVANE_WINSIM to its folder\n";
        return 1;
    }
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    }

    winsim::Machine machine(root);
    if (std::string why; !machine.Usable(&why)) {
        std::cerr << "QuenbyUninstall: the machine in " << root << " cannot be used: " << why << "\n";
        return 1;
    }
    std::unique_ptr<IUninstallerUi> ui;
    if (machine.HasOperatorAnswers()) {
        ui = std::make_unique<COperatorUi>(&machine, nullptr);
    } else if (CQtUninstallerUi::CanShowWindows()) {
        ui = std::make_unique<CQtUninstallerUi>(argc, argv);
    } else {
        ui = std::make_unique<COperatorUi>(nullptr, &std::cerr);
    }
    const int result = RunUninstaller(QuenbyProfile(), machine, *ui, commandLine);
    machine.Event("exit code " + std::to_string(result));
    return result;
}
