/*
 * Runs the serial part of the main window: the choice between UART and USB, the COM port lists,
 * the device count and the speed, and hands the result to the slots' links and the current target.
 * RefreshComPortList takes a snapshot of the machine's ports; the list filling and the count and
 * selection checks work from that snapshot, so it has to be refreshed before they run. m_nUartPort
 * remembers a port per device by COM number, which lets a choice outlive the emptying of the
 * lists. When the slots are configured for a serial run, the port comes from what the list shows,
 * not from m_nUartPort.
 */
#include "devices/SerialPanelModel.h"

#include "app_target/source/LinkConfig.h"
#include "app_target/source/TargetConfig.h"
#include "core/AppVersion.h"
#include "core/MainLog.h"
#include "core/MainView.h"
#include "link/UartLine.h"
#include "panel/PanelText.h"
#include "platform/text/Format.h"
#include "platform/ui/Dialogs.h"
#include "run/SlotWorkerLinks.h"

#include <algorithm>

using platform::serial::SerialPortEntry;
using platform::text::Format;

namespace {

constexpr int kUartPages = CSerialPanelModel::kMaxUartDevices;

// The index is not checked here; callers keep it from 0 to kUartPages - 1.
int ComboOf(int device) {
    return mainctl::kComPorts[static_cast<std::size_t>(device)];
}

std::string ComName(int com) {
    return "COM" + std::to_string(com);
}

} // namespace

// The view, dialogs, log and slots are dereferenced at once and must not be null. m_currentTarget
// is called without a check, so it must be set, though it may return null; m_setLinkDllVersion may
// be left empty.
CSerialPanelModel::CSerialPanelModel(Services services)
    : m_view(*services.view), m_dialogs(*services.dialogs), m_log(*services.log),
      m_slots(*services.linkSlots), m_currentTarget(std::move(services.currentTarget)),
      m_setLinkDllVersion(std::move(services.setLinkDllVersion)) {}

std::string CSerialPanelModel::SpeedText(int index) {
    // One table of rates for the list and the serial link.
    const std::optional<uint32_t> rate = BaudRateOfIndex(index);
    return rate ? std::to_string(*rate) : std::string();
}

// The range test comes before the array access, so the -1 that SelectedData gives for an empty
// selection simply counts as not present.
bool CSerialPanelModel::ComPresent(int com) const {
    return com >= 1 && com <= kMaxListedCom && m_bComPresent[static_cast<std::size_t>(com)] == 1;
}

// Gives the data stored with the selected entry (a COM number or a speed index), not its position
// in the list; -1 when nothing is selected.
int CSerialPanelModel::SelectedData(int id) const {
    const int selected = m_view.CurSel(id);
    return selected >= 0 ? m_view.EntryData(id, selected) : -1;
}

// A tab that belongs to no slot counts as slot 0, so the result is always a valid slot index.
int CSerialPanelModel::CurrentSlot() const {
    const int tab = m_view.CurrentTab();
    return tab >= 0 && tab < ISlotWorkerLinks::kSlots ? tab : 0;
}

// ---- link type

bool CSerialPanelModel::NoteBindFailure(bool usb, const std::optional<std::string>& failure) {
    // One remembered failure per link kind. A bind without failure clears it, so the same text
    // counts as fresh again if it returns after a success, but not when it repeats back to back.
    std::optional<std::string>& named = m_namedBindFailure[usb ? 1 : 0];
    const bool fresh = failure && failure != named;
    named = failure;
    return fresh;
}

void CSerialPanelModel::BindEverySlot(bool usb) {
    std::optional<std::string> failure;
    for (int slot = 0; slot < ISlotWorkerLinks::kSlots; ++slot) {
        m_slots.SelectSequencer(slot);
        m_slots.SetLinkSelected(slot, usb);
        // BindLink stands first in the condition so that it runs for each slot; with the operands
        // swapped, the slots after the first failure would stay unbound.
        if (!m_slots.BindLink(slot, usb) && !failure) {
            failure = m_slots.BindFailure(slot);
        }
    }
    // Every slot binds the same file: one line says why, and only where page 0 does not say it yet.
    if (NoteBindFailure(usb, failure)) {
        m_view.AddTrace(0, "Cannot load " + *failure, 2);
    }
    // The loop leaves the last slot selected; the selection goes back to the slot of the tab on
    // view.
    m_slots.SelectSequencer(CurrentSlot());
}

void CSerialPanelModel::ShowLinkVersion() {
    const std::optional<std::string> version = m_slots.LinkVersion(CurrentSlot());
    if (m_setLinkDllVersion) {
        m_setLinkDllVersion(version ? *version : std::string(kNotLoadedVersion));
    }
}

void CSerialPanelModel::OnRadioRs232c() {
    RefillComPortCombos();
    int n = paneltext::DecimalValue(m_view.Text(mainctl::DeviceCount));
    // A count typed for USB may exceed what a serial link takes. It is cut before n decides which
    // lists are enabled: with n = 2 the first two are, the others are not.
    if (n > kMaxUartDevices) {
        m_view.SetText(mainctl::DeviceCount, std::to_string(kMaxUartDevices));
        n = kMaxUartDevices;
    }
    m_view.SetReadOnly(mainctl::DeviceCount, false);
    m_view.SetChecked(mainctl::Usb, false);
    m_view.SetChecked(mainctl::Rs232c, true);
    m_bUsbLink = false;
    m_bUartLink = true;
    BindEverySlot(false);
    if (CTargetConfig* target = m_currentTarget()) {
        target->SetTargetUsbIsInUse(0);
    }
    m_view.SetEnabled(mainctl::ComPort1, true);
    m_view.SetEnabled(mainctl::Speed, true);
    m_view.SetEnabled(mainctl::ComPort2, n > 1);
    m_view.SetEnabled(mainctl::ComPort3, n > 2);
    m_view.SetEnabled(mainctl::ComPort4, n > 3);
    ShowLinkVersion();
}

void CSerialPanelModel::OnRadioUsb() {
    m_view.SetReadOnly(mainctl::DeviceCount, false);
    m_bUsbLink = true;
    m_bUartLink = false;
    m_view.SetChecked(mainctl::Usb, true);
    m_view.SetChecked(mainctl::Rs232c, false);
    BindEverySlot(true);
    if (CTargetConfig* target = m_currentTarget()) {
        target->SetTargetUsbIsInUse(1);
    }
    // The lists are disabled but not emptied, and m_nUartPort is untouched, so going back to
    // RS232C reselects the same ports if they are still there.
    for (int id :
         {mainctl::Speed, mainctl::ComPort1, mainctl::ComPort2, mainctl::ComPort3, mainctl::ComPort4}) {
        m_view.SetEnabled(id, false);
    }
    ShowLinkVersion();
}

// ---- the serial-port map

std::vector<SerialPortEntry> CSerialPanelModel::EnumerateSerialPorts() const {
    return platform::serial::ListSerialPorts();
}

int CSerialPanelModel::RefreshComPortList() {
    m_ports = EnumerateSerialPorts();
    // Counts all entries of the map, including those the lists do not show, so it can exceed the
    // number of entries in a list.
    m_nComPortsPresent = static_cast<int>(m_ports.size());
    m_bComPresent.fill(0);
    for (int n = 1; n <= kMaxListedCom; ++n) {
        const std::string name = ComName(n);
        // Whole names are compared, so COM12 does not make COM1 present.
        const bool listed = std::any_of(m_ports.begin(), m_ports.end(),
                                        [&name](const SerialPortEntry& e) { return e.name == name; });
        if (listed) {
            m_bComPresent[static_cast<std::size_t>(n)] = 1;
            m_log.TraceInfo("COM port found: " + name + "\n");
        }
    }
    return m_nComPortsPresent;
}

// Answers from the last RefreshComPortList and does not look at the machine itself. It also finds
// ports numbered above kMaxListedCom.
bool CSerialPanelModel::IsPortPresent(int port) {
    return std::any_of(m_ports.begin(), m_ports.end(),
                       [port](const SerialPortEntry& e) { return e.com == port; });
}

// All lists get the same ports in the same order, so an index means the same port in each of them;
// FindComboIndexByPort and the moving of choices between lists rest on this. With `saved` null
// nothing is selected and the caller has to do it.
void CSerialPanelModel::FillComboLists(const std::array<std::string, kMaxUartDevices>* saved) {
    for (int device = 0; device < kUartPages; ++device) {
        m_view.ResetContent(ComboOf(device));
    }
    for (int n = 1; n <= kMaxListedCom; ++n) {
        if (!ComPresent(n)) {
            continue;
        }
        const std::string name = ComName(n);
        for (int device = 0; device < kUartPages; ++device) {
            const int index = m_view.AddEntry(ComboOf(device), name, n);
            if (saved != nullptr && (*saved)[static_cast<std::size_t>(device)] == name) {
                m_view.SetCurSel(ComboOf(device), index);
                m_nUartPort[static_cast<std::size_t>(device)] = n;
            }
        }
    }
}

void CSerialPanelModel::InitComPortCombos(const std::array<std::string, kMaxUartDevices>& saved) {
    FillComboLists(&saved);
    // Without a first device the choices restored for later ones are dropped too. With COM3 and
    // COM7 listed, the first device then gets COM3, the second COM7, and the rest stay unselected.
    if (m_view.CurSel(mainctl::ComPort1) < 0) {
        // Nothing saved for the first device: the listed ports in order, as far as they go.
        for (int device = 0; device < kUartPages; ++device) {
            m_view.SetCurSel(ComboOf(device), -1);
        }
        const int listed = m_view.EntryCount(mainctl::ComPort1);
        for (int device = 0; device < kUartPages && device < listed; ++device) {
            if (device > 0 && m_nComPortsPresent <= device) {
                break;
            }
            m_view.SetCurSel(ComboOf(device), device);
            m_nUartPort[static_cast<std::size_t>(device)] = m_view.EntryData(ComboOf(device), device);
        }
        return;
    }
    // Close the gaps among the later lists (their choices only).
    const auto take = [this](int to, int from) {
        m_view.SetCurSel(ComboOf(to), m_view.CurSel(ComboOf(from)));
        m_view.SetCurSel(ComboOf(from), -1);
    };
    // Choices in lists 1, 3 and 4 end up in 1, 2 and 3: list 3 moves to 2 here, which opens the
    // gap that the next check fills from list 4. The two checks must keep this order.
    if (m_view.CurSel(mainctl::ComPort2) < 0) {
        if (m_view.CurSel(mainctl::ComPort3) >= 0) {
            take(1, 2);
        } else if (m_view.CurSel(mainctl::ComPort4) >= 0) {
            take(1, 3);
        }
    }
    if (m_view.CurSel(mainctl::ComPort3) < 0 && m_view.CurSel(mainctl::ComPort4) >= 0) {
        take(2, 3);
    }
}

void CSerialPanelModel::RefillComPortCombos() {
    RefreshComPortList();
    FillComboLists(nullptr);
    for (int device = 0; device < kUartPages; ++device) {
        if (device > 0 && m_nComPortsPresent <= device) {
            break;
        }
        // Searched by COM number because positions shift: a device on COM7 moves from index 1 to 2
        // when COM5 appears beside COM3. If its port is gone, the device falls back to the first
        // entry, or to -1 when the list is empty.
        int index = FindComboIndexByPort(m_nUartPort[static_cast<std::size_t>(device)]);
        if (index < 0) {
            index = 0;
            m_nUartPort[static_cast<std::size_t>(device)] =
                m_view.EntryCount(ComboOf(device)) > 0 ? m_view.EntryData(ComboOf(device), 0) : -1;
        }
        m_view.SetCurSel(ComboOf(device), index);
    }
}

int CSerialPanelModel::FindComboIndexByPort(int port) const {
    // Over the list's own entries: the map may count ports the lists do not show.
    const int entries = m_view.EntryCount(mainctl::ComPort1);
    for (int i = 0; i < entries; ++i) {
        if (m_view.EntryData(mainctl::ComPort1, i) == port) {
            return i;
        }
    }
    return -1;
}

// Undoes a refused choice by showing the remembered port again; if the lists no longer hold that
// port, the selection stays as it is.
void CSerialPanelModel::ReselectPort(int device) {
    const int index = FindComboIndexByPort(m_nUartPort[static_cast<std::size_t>(device)]);
    if (index != -1) {
        m_view.SetCurSel(ComboOf(device), index);
    }
}

void CSerialPanelModel::OnSelchangeComPort(int device) {
    if (device < 0 || device >= kUartPages) {
        return;
    }
    const int port = SelectedData(ComboOf(device));
    const int n = std::min(paneltext::DecimalValue(m_view.Text(mainctl::DeviceCount)), kUartPages);
    // The lists may be older than the machine's state, so the chosen port is checked against a new
    // snapshot. m_nUartPort changes only once the choice is accepted, which is what lets
    // ReselectPort go back.
    RefreshComPortList();
    if (!ComPresent(port)) {
        m_dialogs.ShowMessage(Format("Com Port %d not available on the system", port));
        ReselectPort(device);
        return;
    }
    // Only the devices of the run share ports: a list beyond the number of devices takes any port.
    bool twice = false;
    // With n = 2 and the first device on COM3, COM3 is refused in the second list but accepted in
    // the third.
    for (int i = 0; i < n && device < n; ++i) {
        if (i != device && m_nUartPort[static_cast<std::size_t>(i)] == port) {
            twice = true;
        }
    }
    if (twice) {
        m_dialogs.ShowMessage("Same port selected twice, please enter another port");
        ReselectPort(device);
    } else {
        m_nUartPort[static_cast<std::size_t>(device)] = port;
    }
    ApplySpeedToTarget(m_currentTarget());
}

void CSerialPanelModel::PickFreePort(int device, int count) {
    const int combo = ComboOf(device);
    const int port = SelectedData(combo);
    bool taken = port < 0;
    // Only earlier devices are compared, so in a conflict the later device gives way.
    for (int i = 0; i < device; ++i) {
        taken = taken || m_nUartPort[static_cast<std::size_t>(i)] == port;
    }
    if (!taken) {
        return;
    }
    // Only the devices of the run hold ports: a later device's old choice is no reason to skip a port.
    const int devices = std::min(count, kUartPages);
    // Example with three devices: the first holds COM3, the second shows COM3 too and the third
    // holds COM4; the second moves to COM5. If no port is free, nothing changes.
    for (int index = 0; index < m_view.EntryCount(combo); ++index) {
        const int candidate = m_view.EntryData(combo, index);
        bool used = false;
        for (int i = 0; i < devices; ++i) {
            used = used || (i != device && m_nUartPort[static_cast<std::size_t>(i)] == candidate);
        }
        if (!used) {
            m_view.SetCurSel(combo, index);
            m_nUartPort[static_cast<std::size_t>(device)] = candidate;
            return;
        }
    }
}

// ---- device counts

void CSerialPanelModel::CheckUartDeviceCount() {
    int n = paneltext::DecimalValue(m_view.Text(mainctl::DeviceCount));
    RefreshComPortList();
    // The limit holds with no port listed too: the slots of a run are counted by it.
    if (n > kMaxUartDevices) {
        m_dialogs.ShowMessage(Format("Number of UART devices to flash limited to %d\n", kMaxUartDevices));
        // A refused count goes back to 1, not to the nearest allowed value: 3 devices with two
        // ports present gives 1.
        m_view.SetText(mainctl::DeviceCount, "1");
        n = 1;
    } else if (m_nComPortsPresent > 0 && m_nComPortsPresent < n) {
        m_dialogs.ShowMessage(
            Format("%d wrong value, only %d ports available on the PC\n", n, m_nComPortsPresent));
        m_view.SetText(mainctl::DeviceCount, "1");
        n = 1;
    }
    if (m_nComPortsPresent == 0) {
        return;
    }
    m_view.SetEnabled(mainctl::ComPort1, true);
    // Ascending order matters: PickFreePort compares with the earlier devices, whose ports must be
    // settled by then.
    for (int device = 1; device < kUartPages; ++device) {
        if (n > device) {
            PickFreePort(device, n);
        }
        m_view.SetEnabled(ComboOf(device), n > device);
    }
}

void CSerialPanelModel::CheckUsbDeviceCount() {
    if (paneltext::DecimalValue(m_view.Text(mainctl::DeviceCount)) > kMaxUsbDevices) {
        m_dialogs.ShowMessage(Format("Number of USB devices to flash limited to %d\n", kMaxUsbDevices));
        m_view.SetReadOnly(mainctl::DeviceCount, false);
        m_view.SetText(mainctl::DeviceCount, "1");
    }
}

// ---- speed

void CSerialPanelModel::FillSpeedCombo() {
    m_view.ResetContent(mainctl::Speed);
    const CTargetConfig* target = m_currentTarget();
    // The record's baudrate holds an index into the rate table, not a rate, so it is compared with
    // i below. Without a target, -1 matches no entry.
    const int current =
        target != nullptr ? target->GetLinkConfig(LINK_LD_USER)->GetLinkRecord()->baudrate : -1;
    for (int i = 0; i < kSpeeds; ++i) {
        const int index = m_view.AddEntry(mainctl::Speed, SpeedText(i), i);
        if (i == current) {
            m_view.SetCurSel(mainctl::Speed, index);
        }
    }
}

void CSerialPanelModel::OnSelchangeSpeed() {
    ApplySpeedToTarget(m_currentTarget());
}

void CSerialPanelModel::ApplySpeedToTarget(CTargetConfig* target) {
    const int speed = SelectedData(mainctl::Speed);
    if (target == nullptr || speed < 0) {
        return;
    }
    // The boot ROM link is capped at its own highest index while the loader link gets the full
    // choice. FillSpeedCombo therefore reads the loader's value back.
    target->GetLinkConfig(LINK_BR_USER)->GetLinkRecord()->baudrate = std::min(speed, kMaxBootRomSpeed);
    target->GetLinkConfig(LINK_LD_USER)->GetLinkRecord()->baudrate = speed;
}

// ---- START on a serial link

bool CSerialPanelModel::ConfigureUartSlot(int slot, int device) {
    const int port = SelectedData(ComboOf(device));
    m_slots.SelectSequencer(slot);
    // An empty selection is passed on as port "0". The port number is set before the link is
    // bound.
    m_slots.SetPortNumber(slot, Format("%d", port < 0 ? 0 : port));
    return m_slots.BindLink(slot, false);
}

// Slot and list go by the same index; a slot that fails to bind does not stop the ones after it.
void CSerialPanelModel::ConfigureUartSlots(int maxDevices) {
    for (int slot = 0; slot < kUartPages && slot < maxDevices; ++slot) {
        ConfigureUartSlot(slot, slot);
    }
}
