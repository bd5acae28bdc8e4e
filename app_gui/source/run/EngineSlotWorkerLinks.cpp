/*
 * Passes each call for a slot on to the run engine: SelectSequencer to the engine itself, the
 * others to that slot's sequencer. Version and failure are read from the sequencer's binding at
 * each call, so this class keeps no copy that could go stale.
 */
#include "run/EngineSlotWorkerLinks.h"

#include "run/RunEngine.h"

void CEngineSlotWorkerLinks::SelectSequencer(int slot) {
    m_runs.SelectSequencer(slot);
}

void CEngineSlotWorkerLinks::SetLinkSelected(int slot, bool usb) {
    m_runs.Sequencer(slot).SetLinkSelected(usb);
}

bool CEngineSlotWorkerLinks::BindLink(int slot, bool usb) {
    return m_runs.Sequencer(slot).Bind(usb);
}

std::optional<std::string> CEngineSlotWorkerLinks::LinkVersion(int slot) const {
    return m_runs.Sequencer(slot).Binding().version;
}

std::string CEngineSlotWorkerLinks::BindFailure(int slot) const {
    return m_runs.Sequencer(slot).Binding().failure;
}

void CEngineSlotWorkerLinks::SetDevicePath(int slot, const std::string& path) {
    m_runs.Sequencer(slot).SetDevicePath(path);
}

void CEngineSlotWorkerLinks::SetPortNumber(int slot, const std::string& text) {
    m_runs.Sequencer(slot).SetPortNumber(text);
}
