#pragma once

#include "app_sequencer/source/SequencerTypes.h"

// The LOADER resources built into the program, by id: the station's loader files when the build names a
// folder of them (KORVANE_LOADER_DIR), else the simulated phones' stand-ins. The bytes live as long as
// the program.
LoaderResourceTable ProgramLoaderResources();
