/*
 * Passes link requests for a slot on to the run engine: the selection goes to the engine itself,
 * the rest to the sequencer port it returns for that slot. The port is fetched anew in each call,
 * and slot numbers pass through as given.
 */
#include "app_gui/source/EngineLinkSlots.h"

#include "app_gui/source/RunEngine.h"

void CEngineLinkSlots::SelectSequencer(int slot) {
    m_runs.SelectSequencer(slot);
}

void CEngineLinkSlots::SetLinkSelected(int slot, bool usb) {
    m_runs.Sequencer(slot).SetLinkSelected(usb);
}

bool CEngineLinkSlots::BindLink(int slot, bool usb) {
    ISequencerPort& port = m_runs.Sequencer(slot);
    return usb ? port.BindUsbLink() : port.BindUartLink();
}

std::optional<std::string> CEngineLinkSlots::LinkVersion(int slot) const {
    return m_runs.Sequencer(slot).LinkVersion();
}

std::string CEngineLinkSlots::BindFailure(int slot) const {
    return m_runs.Sequencer(slot).BindFailure();
}

void CEngineLinkSlots::SetDevicePath(int slot, const std::string& path) {
    m_runs.Sequencer(slot).SetDevicePath(path);
}

void CEngineLinkSlots::SetPortNumber(int slot, const std::string& text) {
    m_runs.Sequencer(slot).SetPortNumber(text);
}
