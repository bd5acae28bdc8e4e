#pragma once

// Steps of a test sequencer run on the test thread against the fake link functions: the sequencer
// (with its link's UseFunctions, UseWindow and OpenFakeLink) reports to the host's channel, and the error
// manager's throw is caught where a phase would catch it.

#include "FakeLink.h"
#include "SequencerHost.h"

#include <functional>

namespace seqtest {

template <class Seq>
void UseFakeLinkSteps(Seq& seq, SequencerHost& host, bool usb) {
    fakelink::Reset();
    seq.Link().UseFunctions(fakelink::Functions());
    seq.SetUsbSelected(usb ? 1 : 0);
    seq.SetUartSelected(usb ? 0 : 1);
    seq.UseWindow(&host.Channel());
    seq.OpenFakeLink();
}

// Runs `body`; true when the error manager ended it.
template <class Seq>
bool EndedByErrorManager(Seq& seq, const std::function<void()>& body) {
    try {
        body();
    } catch (OSTREL_PROCESS_ERROR) {
        // The error manager closed the link: the next step opens it again.
        seq.OpenFakeLink();
        return true;
    }
    return false;
}

} // namespace seqtest
