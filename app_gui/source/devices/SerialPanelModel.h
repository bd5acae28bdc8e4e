#pragma once

#include "panel/LinkChoice.h"
#include "platform/serial/SerialPortMap.h"
#include "run/SerialPorts.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CMainLog;
class CTargetConfig;
class ISlotWorkerLinks;
class IMainView;

namespace platform::ui {
class IDialogs;
}

// The "Communication settings" group of the main window without Qt: the USB and RS232C radio buttons
// (which bind their link library into every slot's sequencer and name it in the title), the serial-port
// map as the four COM lists show it, the speed list, the limits on the number of devices of each link,
// and the hand-over of each chosen port to its slot at START. The machine's serial-port map (in COM
// order) stands for the registry's.
class CSerialPanelModel : public ILinkChoice, public ISerialPorts {
public:
    static constexpr int kMaxUartDevices = 4;
    static constexpr int kMaxUsbDevices = 8;
    // COM numbers the lists can show.
    static constexpr int kMaxListedCom = 32;
    static constexpr int kSpeeds = 11;
    // The fastest speed index the boot-ROM stage is given ("460800").
    static constexpr int kMaxBootRomSpeed = 6;

    struct Services {
        IMainView* view = nullptr;
        platform::ui::IDialogs* dialogs = nullptr;
        CMainLog* log = nullptr;
        ISlotWorkerLinks* linkSlots = nullptr;
        std::function<CTargetConfig*()> currentTarget;
        // The bound library's version: the window's m_strLinkDllVersion and its title.
        std::function<void(const std::string&)> setLinkDllVersion;
    };

    explicit CSerialPanelModel(Services services);

    // The text of speed index i (0..10).
    static std::string SpeedText(int index);

    // Page 0 names why a link library does not bind once, however often the start-up, the link choice
    // or a target's panel binds it again: whether `failure` (none: it bound) is one page 0 is yet to name
    // for that kind. It is noted as named.
    bool NoteBindFailure(bool usb, const std::optional<std::string>& failure);

    // ---- ILinkChoice
    void OnRadioUsb() override;
    void OnRadioRs232c() override;
    void FillSpeedCombo() override;
    bool IsUartLink() const override { return m_bUartLink; }
    bool IsUsbLink() const override { return m_bUsbLink; }
    void CheckUartDeviceCount() override;
    void CheckUsbDeviceCount() override;

    // ---- the serial-port map and the four COM lists
    // Reads the map again; the number of its ports (also those above COM32).
    int RefreshComPortList() override;
    // After a refresh: the map has that COM number.
    bool IsPortPresent(int port) override;
    // Start-up: the lists filled from the map just read, the saved ports (uart_1 .. uart_4) chosen.
    void InitComPortCombos(const std::array<std::string, kMaxUartDevices>& saved);
    // The map read again and the lists rebuilt around the chosen ports.
    void RefillComPortCombos();
    // The index of a COM number in the lists; -1 when absent.
    int FindComboIndexByPort(int port) const;
    // Serial device 0..3 chose another entry of its list.
    void OnSelchangeComPort(int device);
    // Moves serial device `device` off a port an earlier one of the `count` devices holds.
    void PickFreePort(int device, int count);
    // ---- speed
    void OnSelchangeSpeed();
    void ApplySpeedToTarget(CTargetConfig* target);
    // ---- START on a serial link
    bool ConfigureUartSlot(int slot, int device);
    void ConfigureUartSlots(int maxDevices) override;

    // The chosen COM number of each serial device; -1 until one is chosen.
    const std::array<int, kMaxUartDevices>& UartPorts() const { return m_nUartPort; }
    int ComPortsPresent() const { return m_nComPortsPresent; }
    bool ComPresent(int com) const;

private:
    std::vector<platform::serial::SerialPortEntry> EnumerateSerialPorts() const;
    void FillComboLists(const std::array<std::string, kMaxUartDevices>* saved);
    // Selects in list `device` the entry of its chosen port again.
    void ReselectPort(int device);
    void BindEverySlot(bool usb);
    void ShowLinkVersion();
    int SelectedData(int id) const;
    int CurrentSlot() const;

    IMainView& m_view;
    platform::ui::IDialogs& m_dialogs;
    CMainLog& m_log;
    ISlotWorkerLinks& m_slots;
    std::function<CTargetConfig*()> m_currentTarget;
    std::function<void(const std::string&)> m_setLinkDllVersion;

    bool m_bUsbLink = false;
    bool m_bUartLink = false;
    std::array<int, kMaxListedCom + 1> m_bComPresent{}; // entry 0 stays 0
    int m_nComPortsPresent = 0;
    std::array<int, kMaxUartDevices> m_nUartPort{-1, -1, -1, -1};
    std::vector<platform::serial::SerialPortEntry> m_ports;       // the map at the last refresh
    std::array<std::optional<std::string>, 2> m_namedBindFailure; // serial, USB: what page 0 names
};
