#pragma once

// A look inside the run engine, for the tests that set or read one of its parts where the engine wires
// them; the parts alone have tests of their own, and the engine's users see only its public face.

#include "run/RunEngine.h"

#include "platform/thread/WindowChannel.h"

class RunEngineProbe {
public:
    static CRunControl& Control(CRunEngine& engine) { return engine.m_control; }
    static CStartPress& Press(CRunEngine& engine) { return engine.m_control.m_press; }
    static CSlotMachine& Machine(CRunEngine& engine) { return engine.m_machine; }
    static CSlotSetup& Setup(CRunEngine& engine) { return engine.m_setup; }
    static CWorkerMessages& Messages(CRunEngine& engine) { return engine.m_messages; }
    // The report channel the engine's workers send on.
    static platform::WindowChannel& Channel(CRunEngine& engine) { return *engine.m_channel; }
};
