#pragma once

#include "platform/serial/SerialPortWatcher.h"
#include "platform/usb/UsbTypes.h"
#include "run/PhoneName.h"

#include <cstdint>
#include <string>
#include <vector>

class CBackdoor;
class CMainLog;
class CRunEngine;
class CSerialPanelModel;
class ISlotWorkerLinks;

// The device-change events the window acts on, with the values the system gives them.
namespace devicechange {
inline constexpr uint32_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVICETYPESPECIFIC = 0x8005;

inline constexpr int DBT_DEVTYP_PORT = 3;
inline constexpr int DBT_DEVTYP_DEVICEINTERFACE = 5;
} // namespace devicechange

// A device broadcast: its device type and name (a device interface's path, a port's "COM7").
struct DeviceBroadcast {
    int deviceType = 0;
    std::string name;
};

// USB device arrival and removal in the main window: during a USB run each new download device is bound
// to the lowest slot that may take it (its interface path and port number handed to the slot's
// sequencer with the USB link library), a device a slot holds is that slot's arrival or removal, and
// port broadcasts go to the software backdoor; on a serial link every change refreshes the COM lists.
// Runs on the GUI thread; the window hops the bus's and the port watcher's events here in order.
class CDeviceArrival {
public:
    CDeviceArrival(CMainLog& log, CRunEngine& runs, ISlotWorkerLinks& slots, CSerialPanelModel& serial,
                   CBackdoor& backdoor);

    // The window's device-change handler (broadcast null: none came with the event). The result of the
    // arrival of a device interface, else 0.
    int OnMemoryDeviceChange(uint32_t event, const DeviceBroadcast* broadcast);
    // The bus's and the serial-port watcher's events as device-change events.
    void OnUsbEvent(const platform::usb::UsbEvent& event);
    void OnPortEvent(const platform::serial::SerialPortEvent& event);
    // The window's timer: a new device that came while the only slot free by its state still had its
    // worker ending the last step is taken once that worker is idle; so is a phone that came back to its
    // slot during a run that then broke off, once a slot may take it. The USB arrivals and removals that
    // came during START's press go to the run it started, in their order, or are told not taken.
    void Tick();

    // One arrived device interface (m_strArrivedDevice): true when no slot held its name.
    bool DetectDeviceAndIncrDeviceCount();
    // True when none of the run's slots holds m_strArrivedDevice; else false and *slot its slot.
    bool IsANewDevice(int* slot);
    // True when a present download device is the arrived one; its port-number character is then kept.
    bool IsNewDeviceCorrect();
    void DumpDeviceProperties(const platform::usb::UsbDeviceInfo& device);

private:
    // A device interface's arrival or removal that came while START's press was in flight.
    struct KeptEvent {
        uint32_t event = 0;
        std::string name;
    };

    void Removal(const std::string& name);
    // The events kept during the press, handled now in the order they came.
    void GiveKeptEvents();
    // The main log names each phone plugged during a press that started no run.
    void TellKeptNotTaken();

    CMainLog& m_log;
    CRunEngine& m_runs;
    ISlotWorkerLinks& m_slots;
    CSerialPanelModel& m_serial;
    CBackdoor& m_backdoor;
    std::string m_strArrivedDevice;
    std::string m_szUsbPortNb;
    std::vector<PhoneName> m_waitingDevices; // new devices waiting for a slot's worker to end
    std::vector<KeptEvent> m_keptDuringPress;
};
