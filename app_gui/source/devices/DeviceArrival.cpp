#include "devices/DeviceArrival.h"

#include "core/MainLog.h"
#include "devices/Backdoor.h"
#include "devices/SerialPanelModel.h"
#include "platform/text/Case.h"
#include "platform/text/Format.h"
#include "platform/usb/UsbBus.h"
#include "run/RunEngine.h"
#include "run/SlotWorkerLinks.h"

#include <algorithm>
#include <optional>
#include <utility>

using namespace devicechange;
using platform::text::Format;

namespace {

const char* QueryName(uint32_t event) {
    switch (event) {
    case DBT_DEVICEQUERYREMOVE:
        return "DBT_DEVICEQUERYREMOVE";
    case DBT_DEVICEQUERYREMOVEFAILED:
        return "DBT_DEVICEQUERYREMOVEFAILED";
    case DBT_DEVICEREMOVEPENDING:
        return "DBT_DEVICEREMOVEPENDING";
    case DBT_DEVICETYPESPECIFIC:
        return "DBT_DEVICETYPESPECIFIC";
    default:
        return nullptr;
    }
}

// The instance id as it stands inside an interface path: both separators '#'.
std::string InterfaceForm(std::string id) {
    for (std::size_t at : {std::size_t{3}, std::size_t{21}}) {
        if (at < id.size()) {
            id[at] = '#';
        }
    }
    return id;
}

// The id occurs in the name as a whole part of it: what follows it there is the name's next '#', so the
// phone on port 1-1 is not found in the name of the one on 1-12.
bool NameHoldsId(const std::string& name, const std::string& id) {
    for (std::size_t at = name.find(id); at != std::string::npos; at = name.find(id, at + 1)) {
        const std::size_t end = at + id.size();
        if (end < name.size() && name[end] == '#') {
            return true;
        }
    }
    return false;
}

} // namespace

CDeviceArrival::CDeviceArrival(CMainLog& log, CRunEngine& runs, ISlotWorkerLinks& slots,
                               CSerialPanelModel& serial, CBackdoor& backdoor)
    : m_log(log), m_runs(runs), m_slots(slots), m_serial(serial), m_backdoor(backdoor) {}

void CDeviceArrival::OnUsbEvent(const platform::usb::UsbEvent& event) {
    const DeviceBroadcast broadcast{DBT_DEVTYP_DEVICEINTERFACE, event.device.interfaceName};
    if (event.kind == platform::usb::UsbEvent::Kind::Removal) {
        // Also between runs: a phone given up on and unplugged since is new when it comes again.
        m_runs.DeviceLeft(PhoneName(event.device.interfaceName));
    }
    OnMemoryDeviceChange(event.kind == platform::usb::UsbEvent::Kind::Arrival ? DBT_DEVICEARRIVAL
                                                                              : DBT_DEVICEREMOVECOMPLETE,
                         &broadcast);
}

void CDeviceArrival::OnPortEvent(const platform::serial::SerialPortEvent& event) {
    const DeviceBroadcast broadcast{DBT_DEVTYP_PORT, event.port.name};
    OnMemoryDeviceChange(event.kind == platform::serial::SerialPortEvent::Kind::Arrival
                             ? DBT_DEVICEARRIVAL
                             : DBT_DEVICEREMOVECOMPLETE,
                         &broadcast);
}

void CDeviceArrival::Tick() {
    if (!m_keptDuringPress.empty() && !m_runs.PressInFlight()) {
        if (m_runs.IsRunning() && m_serial.IsUsbLink()) {
            GiveKeptEvents();
        } else {
            TellKeptNotTaken();
        }
    }
    if (!m_runs.IsRunning() || !m_serial.IsUsbLink()) {
        // The log said each waits: it must say that no slot of this run takes it now.
        for (const PhoneName& waiting : m_waitingDevices) {
            m_log.TraceInfo(Format("  Device %s that waited for a slot was not taken: STOP ended the run\n",
                                   waiting.Text().c_str()));
        }
        m_waitingDevices.clear();
        return;
    }
    // In the order they came, one for each slot whose worker is idle by now; then the phones the run's
    // ended slots left on the bus.
    for (;;) {
        bool available = false;
        for (int i = 0; i < m_runs.MaxDevices() && i < ISlotWorkerLinks::kSlots && !available; ++i) {
            available = m_runs.IsSlotAvailable(i);
        }
        if (!available) {
            return;
        }
        if (!m_waitingDevices.empty()) {
            m_strArrivedDevice = m_waitingDevices.front().Text();
            m_waitingDevices.erase(m_waitingDevices.begin());
        } else if (const std::optional<PhoneName> back = m_runs.TakePhoneBack()) {
            m_strArrivedDevice = back->Text();
        } else {
            return;
        }
        // Through the detection only: no system event came now, and the log counts those.
        DetectDeviceAndIncrDeviceCount();
    }
}

int CDeviceArrival::OnMemoryDeviceChange(uint32_t event, const DeviceBroadcast* broadcast) {
    const int type = broadcast != nullptr ? broadcast->deviceType : 0;
    const bool uart = m_serial.IsUartLink();
    const bool usb = m_serial.IsUsbLink();
    // On USB, devices are followed only during a run; the serial lists follow every change.
    if (!m_runs.IsRunning() && !uart) {
        // A phone plugged while START works belongs to the run it starts: START's hold no longer keeps
        // the window from handling the arrival before the run is on.
        if (usb && m_runs.PressInFlight() && type == DBT_DEVTYP_DEVICEINTERFACE &&
            (event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE)) {
            m_keptDuringPress.push_back({event, broadcast->name});
        }
        return 0;
    }
    // What came during the press goes first.
    GiveKeptEvents();
    int result = 0;
    switch (event) {
    case DBT_DEVICEARRIVAL:
        m_log.Trace("CALL", "CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEARRIVAL )\n");
        if (uart) {
            m_serial.RefillComPortCombos();
        } else if (usb) {
            if (type == DBT_DEVTYP_PORT && m_backdoor.IsOn()) {
                m_backdoor.OnPortArrival(broadcast->name);
            } else if (type == DBT_DEVTYP_DEVICEINTERFACE) {
                m_strArrivedDevice = broadcast->name;
                m_log.Trace("MESSAGE FROM WINDOWS",
                            Format("WM_DEVICE_CHANGE(DBT_DEVICEARRIVAL), DBCC_NAME:%s\n",
                                   m_strArrivedDevice.c_str()));
                m_log.TraceInfo(Format("  DBCC_NAME: %s\n", m_strArrivedDevice.c_str()));
                result = DetectDeviceAndIncrDeviceCount() ? 1 : 0;
            }
        }
        break;
    case DBT_DEVICEREMOVECOMPLETE:
        m_log.Trace("CALL", "CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEREMOVECOMPLETE )\n");
        if (uart) {
            m_serial.RefillComPortCombos();
        } else if (usb) {
            // The known modem port goes whatever the box says now.
            if (type == DBT_DEVTYP_PORT) {
                m_backdoor.OnPortDeparture(broadcast->name);
            } else if (type == DBT_DEVTYP_DEVICEINTERFACE) {
                Removal(broadcast->name);
            }
        }
        break;
    case DBT_DEVNODES_CHANGED:
        return 0;
    default:
        if (const char* name = QueryName(event)) {
            m_log.Trace("CALL", Format("CKorvaneAppDlg::OnMemoryDeviceChange ( %s )\n", name));
        } else {
            m_log.TraceInfo(Format("CKorvaneAppDlg::OnMemoryDeviceChange ( %d )\n", static_cast<int>(event)));
        }
        break;
    }
    m_log.Trace("END CALL", Format("CKorvaneAppDlg::OnMemoryDeviceChange, Result=%d\n", result));
    return result;
}

void CDeviceArrival::GiveKeptEvents() {
    if (m_keptDuringPress.empty() || m_runs.PressInFlight() || !m_runs.IsRunning()) {
        return;
    }
    const std::vector<KeptEvent> kept = std::exchange(m_keptDuringPress, {});
    for (const KeptEvent& k : kept) {
        const DeviceBroadcast broadcast{DBT_DEVTYP_DEVICEINTERFACE, k.name};
        OnMemoryDeviceChange(k.event, &broadcast);
    }
}

void CDeviceArrival::TellKeptNotTaken() {
    const std::vector<KeptEvent> kept = std::exchange(m_keptDuringPress, {});
    std::vector<PhoneName> told;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].event != DBT_DEVICEARRIVAL) {
            continue;
        }
        // One unplugged again during the press is no phone to plug again; one told twice is one phone.
        const PhoneName name(kept[i].name);
        const bool left = std::any_of(
            kept.begin() + static_cast<std::ptrdiff_t>(i) + 1, kept.end(), [&name](const KeptEvent& later) {
                return later.event == DBT_DEVICEREMOVECOMPLETE && PhoneName(later.name) == name;
            });
        if (!left && std::find(told.begin(), told.end(), name) == told.end()) {
            told.push_back(name);
            m_log.TraceInfo(Format("  Device %s plugged during START was not taken: START started no run\n",
                                   kept[i].name.c_str()));
        }
    }
}

void CDeviceArrival::Removal(const std::string& name) {
    const PhoneName leaving(name);
    std::erase(m_waitingDevices, leaving);
    m_runs.DeviceLeft(leaving);
    m_log.TraceInfo(Format("  DBCC_NAME: %s\n", name.c_str()));
    m_strArrivedDevice = name;
    int slot = -1;
    for (int i = 0; i < m_runs.MaxDevices() && i < ISlotWorkerLinks::kSlots && slot < 0; ++i) {
        if (m_runs.GetInstance(i) == leaving) {
            slot = i;
        }
    }
    m_log.Trace("MESSAGE FROM WINDOWS",
                Format("WM_DEVICE_CHANGE(DBT_DEVICEREMOVECOMPLETE), SequencerId:%d\n", slot));
    if (slot == -1) {
        m_log.TraceInfo("    ThreadID == -1 in CKorvaneAppDlg::OnMemoryDeviceChange\n");
        return;
    }
    m_log.TraceInfo(Format("Thread being analysed: %d\n", slot));
    m_runs.OnDeviceEvent(slot, MMI_EVENT_DEVICE_REMOVAL);
}

bool CDeviceArrival::DetectDeviceAndIncrDeviceCount() {
    m_log.Trace("CALL", "CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount()\n");
    int slot = -1;
    const bool isNew = IsANewDevice(&slot);
    if (!isNew) {
        // One of the slot's own phones coming back.
        m_runs.OnDeviceEvent(slot, MMI_EVENT_DEVICE_ARRIVAL);
    } else if (m_runs.BoundCount() >= m_runs.MaxDevices()) {
        m_log.TraceInfo("  WARNING: Max number of devices reached (no more slots available)\n");
    } else if (IsNewDeviceCorrect()) {
        int free = -1;
        bool ending = false; // a slot free by its state whose worker still ends its last step
        for (int i = 0; i < m_runs.MaxDevices() && i < ISlotWorkerLinks::kSlots && free < 0; ++i) {
            const MmiState state = m_runs.GetMmiState(i);
            if (m_runs.IsSlotAvailable(i)) {
                free = i;
            } else if (state == FREE || state == WAIT_PATH_BR) {
                ending = true;
            }
        }
        if (free < 0 && ending) {
            // Taken by the timer once that worker is idle, so the phone need not be plugged again.
            const PhoneName arrived(m_strArrivedDevice);
            if (std::find(m_waitingDevices.begin(), m_waitingDevices.end(), arrived) ==
                m_waitingDevices.end()) {
                m_waitingDevices.push_back(arrived);
            }
            m_log.TraceInfo("  Device waits for a slot whose thread ends its last step\n");
        } else if (free < 0) {
            m_log.TraceInfo("ERROR 0 in CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount\n");
        } else {
            m_runs.SetInstance(free, PhoneName(m_strArrivedDevice));
            m_slots.SelectSequencer(free);
            m_slots.SetDevicePath(free, m_strArrivedDevice);
            m_slots.SetPortNumber(free, m_szUsbPortNb);
            m_slots.BindLink(free, true);
            m_runs.OnDeviceEvent(free, MMI_EVENT_DEVICE_ARRIVAL);
        }
    }
    m_log.Trace("END CALL",
                Format("CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount(), Result=%d\n", isNew ? 1 : 0));
    return isNew;
}

bool CDeviceArrival::IsANewDevice(int* slot) {
    m_log.Trace("CALL", Format("CKorvaneAppDlg::IsANewDevice (threadID=%d)\n", *slot));
    bool isNew = true;
    const PhoneName arrived(m_strArrivedDevice);
    for (int i = 0; i < m_runs.MaxDevices() && i < ISlotWorkerLinks::kSlots && isNew; ++i) {
        const PhoneName& instance = m_runs.GetInstance(i);
        if (instance == arrived) {
            isNew = false;
            *slot = i;
            m_log.TraceInfo("  Instance identified in CKorvaneAppDlg::IsANewDevice\n");
            m_log.TraceInfo(Format("    Instance : %s\n", instance.Text().c_str()));
        }
    }
    m_log.Trace("END CALL",
                Format("CKorvaneAppDlg::IsANewDevice (threadId=%d), Result=%d\n", *slot, isNew ? 1 : 0));
    return isNew;
}

bool CDeviceArrival::IsNewDeviceCorrect() {
    m_log.Trace("CALL", "CKorvaneAppDlg::IsNewDeviceCorrect()\n");
    // The download devices present now: the bus lists no other kind.
    bool matched = false;
    for (const platform::usb::UsbDeviceInfo& device : platform::usb::ProcessBus()->Devices()) {
        const std::string id = InterfaceForm(device.instanceId);
        const std::string upper = platform::text::ToUpperAscii(id);
        m_log.TraceInfo(Format("    INSTANCE_ID\t: %s\n", upper.c_str()));
        m_strArrivedDevice = platform::text::ToUpperAscii(m_strArrivedDevice);
        if (upper.empty() || !NameHoldsId(m_strArrivedDevice, upper)) {
            continue;
        }
        m_log.TraceInfo(Format("    dbcc_name\t: %s\n", id.c_str()));
        m_log.TraceInfo("  PROPERTIES:\n");
        DumpDeviceProperties(device);
        m_log.TraceInfo("  END PROPERTIES\n");
        m_szUsbPortNb = id.substr(id.size() - 1);
        m_log.TraceInfo(Format("  Port Nb: %s\n", m_szUsbPortNb.c_str()));
        matched = true;
        break;
    }
    if (!matched) {
        m_log.TraceInfo("Error in CKorvaneAppDlg::IsNewDeviceCorrect\n");
    }
    m_log.Trace("END CALL", Format("CKorvaneAppDlg::IsNewDeviceCorrect(), Result=%d \n", matched ? 1 : 0));
    return matched;
}

void CDeviceArrival::DumpDeviceProperties(const platform::usb::UsbDeviceInfo& device) {
    // The properties the device's names and the bus give; the others have no line.
    const std::string& id = device.instanceId;
    const std::size_t second = id.find('\\', id.find('\\') + 1);
    m_log.TraceInfo("    SPDRP_CLASS \tUSB\n");
    m_log.TraceInfo(Format("    SPDRP_HARDWAREID \t%s\n", id.substr(0, second).c_str()));
    m_log.TraceInfo(Format("    SPDRP_CLASSGUID \t%s\n",
                           platform::usb::FormatGuid(platform::usb::kDownloadInterfaceClass).c_str()));
    m_log.TraceInfo(Format("    SPDRP_LOCATION_INFORMATION \t%s\n",
                           platform::usb::FormatLocation(device.bus, device.ports).c_str()));
}
