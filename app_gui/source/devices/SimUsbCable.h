#pragma once

#include "devices/UsbDeviceList.h"

#include <memory>

namespace phonesim {
class SimBus;
}

// The cable of the simulated bus; null when the process bus is not the simulator's.
std::unique_ptr<IUsbCable> MakeSimUsbCable();
std::unique_ptr<IUsbCable> MakeSimUsbCable(std::shared_ptr<phonesim::SimBus> bus);
