// The program's LOADER resources when the build names no loader folder: the simulated phones' stand-ins.

#include "phonesim/loaders/LoaderResources.h"
#include "window/ProgramLoaders.h"

LoaderResourceTable ProgramLoaderResources() {
    LoaderResourceTable table;
    for (const phonesim::LoaderResource& r : phonesim::LoaderResources()) {
        table[r.id] = std::span<const uint8_t>(r.data, r.size);
    }
    return table;
}
