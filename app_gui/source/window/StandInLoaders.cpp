// The program's LOADER resources when the build names no loader folder: the simulated phones' stand-ins.

#include "phonesim/loaders/LoaderResources.h"
#include "window/ProgramLoaders.h"

LoaderResourceTable ProgramLoaderResources() {
    return phonesim::LoaderTable();
}
