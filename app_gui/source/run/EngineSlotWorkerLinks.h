#pragma once

#include "run/SlotWorkerLinks.h"

class CRunEngine;

// The slots' sequencers of the run engine as the link choice and the device arrival reach them.
class CEngineSlotWorkerLinks : public ISlotWorkerLinks {
public:
    explicit CEngineSlotWorkerLinks(CRunEngine& runs) : m_runs(runs) {}

    void SelectSequencer(int slot) override;
    void SetLinkSelected(int slot, bool usb) override;
    bool BindLink(int slot, bool usb) override;
    std::optional<std::string> LinkVersion(int slot) const override;
    std::string BindFailure(int slot) const override;
    void SetDevicePath(int slot, const std::string& path) override;
    void SetPortNumber(int slot, const std::string& text) override;

private:
    CRunEngine& m_runs;
};
