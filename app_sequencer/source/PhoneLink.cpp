// The phone link: binding of the link libraries, the port, and the one way commands reach the bound
// library.

#include "app_sequencer/source/PhoneLink.h"

#include "app_sequencer/source/LinkLibrary.h"
#include "link/LinkResult.h"
#include "platform/library/Library.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace {

// Binds the exports the sequencer takes from a library of that kind; true when all the required ones
// were found.
bool BindExports(const platform::Library* library, LinkFunctions& functions, bool serial) {
    const std::vector<const char*> missing = BindLinkExports(functions, serial, [library](const char* name) {
        return library != nullptr ? library->Symbol(name) : nullptr;
    });
    return library != nullptr && missing.empty();
}

// The port number of a port text: its leading decimal digits, 0 when it has none (or too many).
int PortNumberOf(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return error == std::errc() && value >= 0 ? value : 0;
}

} // namespace

bool CPhoneLink::BindUart() {
    m_hUartLib = LoadLinkLibrary(LinkLibraryKind::Uart);
    m_hUsbLib = nullptr;
    m_hLinkLib = m_hUartLib;
    return BindExports(m_hLinkLib, m_Functions, true);
}

bool CPhoneLink::BindUsb() {
    m_hUsbLib = LoadLinkLibrary(LinkLibraryKind::Usb);
    m_hUartLib = nullptr;
    m_hLinkLib = m_hUsbLib;
    return BindExports(m_hLinkLib, m_Functions, false);
}

bool CPhoneLink::CheckVersion() {
    if (m_Functions.GetDllVersion == nullptr) {
        return false;
    }
    ReadVersion();
    return m_strVersion.starts_with("UART") || m_strVersion.starts_with("USB_QVRM");
}

void CPhoneLink::ReadVersion() {
    if (m_Functions.GetDllVersion != nullptr) {
        const char* text = m_Functions.GetDllVersion();
        m_strVersion = text != nullptr ? text : "";
    }
}

void CPhoneLink::TakePortNumber() {
    m_nPortNumber.store(PortNumberOf(m_strPortText));
    m_Record.port = m_nPortNumber.load();
}

LinkRecord* CPhoneLink::CopyRecord(const LinkRecord& source) {
    m_Record.type = source.type;
    m_Record.baudrate = source.baudrate;
    m_Record.databit = source.databit;
    m_Record.parity = source.parity;
    m_Record.stopbit = source.stopbit;
    m_Record.ctrlflow = source.ctrlflow;
    m_Record.transfer_size = source.transfer_size;
    m_Record.packet_size = source.packet_size;
    m_Record.device_index = source.device_index;
    m_Record.interface_length = source.interface_length;
    std::memcpy(m_Record.interface_text, source.interface_text, sizeof m_Record.interface_text);
    return &m_Record;
}

const char* CPhoneLink::Tag(bool usb) const {
    return !usb ? "UART" : m_Record.usb_version == 0x110 ? "USBF" : "USBH";
}

int CPhoneLink::Open(int targetId, int slot, uint32_t startTick, const std::string& logFile) {
    if (m_Functions.ComConfigInitDialog == nullptr) {
        return COMERR_NOTINITIALIZED;
    }
    return m_Functions.ComConfigInitDialog(targetId, &m_Record, &m_pHandle, slot, startTick, logFile.c_str());
}

int CPhoneLink::ChangeConfig() {
    return m_Functions.ComChangeConfig != nullptr ? m_Functions.ComChangeConfig(&m_pHandle, &m_Record)
                                                  : COMERR_NOTINITIALIZED;
}

int CPhoneLink::Send(int command, std::span<const uint8_t> tx, std::span<uint8_t> rx, int timeoutMs,
                     int* received) {
    if (m_Functions.ComSendCmd == nullptr) {
        return COMERR_NOTINITIALIZED;
    }
    int count = 0;
    return m_Functions.ComSendCmd(&m_pHandle, command, static_cast<int>(tx.size()),
                                  tx.empty() ? nullptr : tx.data(), static_cast<int>(rx.size()), timeoutMs,
                                  rx.empty() ? nullptr : rx.data(), received != nullptr ? received : &count);
}

int CPhoneLink::SendFileByName(int command, const std::string& name, int timeoutMs) {
    if (m_Functions.ComSendCmd == nullptr) {
        return COMERR_NOTINITIALIZED;
    }
    int received = 0;
    return m_Functions.ComSendCmd(&m_pHandle, command, -1, name.c_str(), 0, timeoutMs, nullptr, &received);
}

int CPhoneLink::Close() {
    return m_Functions.ComCloseDialog != nullptr ? m_Functions.ComCloseDialog(&m_pHandle)
                                                 : COMERR_NOTINITIALIZED;
}

void CPhoneLink::RegisterProgress(void* user, ProgressCallback callback) {
    if (m_Functions.ComRegisterProgressCallback != nullptr) {
        m_Functions.ComRegisterProgressCallback(&m_pHandle, user, callback);
    }
}

void CPhoneLink::Abort(int slot) {
    if (m_Functions.ComAbortDialog != nullptr) {
        m_Functions.ComAbortDialog(slot);
    }
}
