#pragma once

#include "app_sequencer/source/SequencerTypes.h"

// The LOADER resources built into the program, by id, from a folder of <id>.bin files (app_gui/loaders):
// the station's loader files when the build names their folder (KORVANE_LOADER_DIR), else the simulated
// phones' stand-ins as the build writes them (korvane-standin-loaders). The bytes live as long as the
// program.
LoaderResourceTable ProgramLoaderResources();
