// The link: binding of the link libraries, opening with the link tag, closing, and the one way commands
// reach the bound library.

#include "app_sequencer/source/LinkLibrary.h"
#include "app_sequencer/source/Sequencer.h"

#include "platform/library/Library.h"
#include "platform/text/Format.h"

#include <charconv>
#include <cstring>

namespace {

constexpr std::size_t kLinkTagOffset = 64;
constexpr std::size_t kLinkTagSize = 4;

// Binds the exports the sequencer takes from a library of that kind; true when all were found. The
// progress registration exists only in the USB library and is left as it was by a serial binding.
bool BindExports(const platform::Library* library, LinkFunctions& functions, bool serial) {
    bool ok = library != nullptr;
    for (const LinkExport& e : LinkExports(functions)) {
        if (!e.bound || (serial && !e.serial)) {
            continue;
        }
        *e.slot = library != nullptr ? library->Symbol(e.name) : nullptr;
        if (*e.slot == nullptr) {
            ok = false;
        }
    }
    return ok;
}

// The port number of a port text: its leading decimal digits, 0 when it has none (or too many).
int PortNumberOf(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return error == std::errc() && value >= 0 ? value : 0;
}

} // namespace

bool CSequencer::BindUartLink() {
    m_hUartLib = LoadLinkLibrary(LinkLibraryKind::Uart);
    m_hUsbLib = nullptr;
    m_hLinkLib = m_hUartLib;
    return BindExports(m_hLinkLib, m_Link, true);
}

bool CSequencer::BindUsbLink() {
    m_hUsbLib = LoadLinkLibrary(LinkLibraryKind::Usb);
    m_hUartLib = nullptr;
    m_hLinkLib = m_hUsbLib;
    return BindExports(m_hLinkLib, m_Link, false);
}

bool CSequencer::CheckLinkVersion() {
    if (m_Link.GetDllVersion == nullptr) {
        return false;
    }
    const char* text = m_Link.GetDllVersion();
    m_strLinkVersion = text != nullptr ? text : "";
    return m_strLinkVersion.starts_with("UART") || m_strLinkVersion.starts_with("USB_QVRM");
}

int CSequencer::SendCmd(int command, std::span<const uint8_t> tx, std::span<uint8_t> rx, int timeoutMs,
                        int* received) {
    if (m_Link.ComSendCmd == nullptr) {
        return COMERR_NOTINITIALIZED;
    }
    int count = 0;
    return m_Link.ComSendCmd(&m_pLinkHandle, command, static_cast<int>(tx.size()),
                             tx.empty() ? nullptr : tx.data(), static_cast<int>(rx.size()), timeoutMs,
                             rx.empty() ? nullptr : rx.data(), received != nullptr ? received : &count);
}

void CSequencer::RegisterProgressCallback() {
    if (m_bUsbSelected == 1 && m_Link.ComRegisterProgressCallback != nullptr) {
        m_Link.ComRegisterProgressCallback(&m_pLinkHandle, this, m_pfnProgress);
    }
}

void CSequencer::CloseSeq() {
    if (IsCurrentThread()) {
        CloseLinkNow();
        return;
    }
    // Another thread: the worker may be inside a transfer on this link. A serial transfer is broken off
    // now; the worker closes the link once the message in hand is done.
    if (m_bUartSelected == 1 && m_Link.ComAbortDialog != nullptr) {
        m_Link.ComAbortDialog(m_nSequencerId);
    }
    m_bCloseQueued.store(true);
    Post(KORVANEAPP_MMITOTHREAD_CLOSE_LINK, static_cast<uintptr_t>(m_nSequencerId), 0);
}

void CSequencer::CloseLinkNow() {
    SeqTraceLevel("CSequencer::CloseSeq()\n", "CALL");
    if (m_Link.ComCloseDialog != nullptr) {
        m_Link.ComCloseDialog(&m_pLinkHandle);
    }
    SeqTraceLevel(platform::text::Format("CSequencer::CloseSeq(), threadID=%d\n", m_nSequencerId),
                  "END CALL");
}

LinkRecord* CSequencer::CopyLinkRecord(const LinkRecord& source) {
    m_LinkRecord.type = source.type;
    m_LinkRecord.baudrate = source.baudrate;
    m_LinkRecord.databit = source.databit;
    m_LinkRecord.parity = source.parity;
    m_LinkRecord.stopbit = source.stopbit;
    m_LinkRecord.ctrlflow = source.ctrlflow;
    m_LinkRecord.transfer_size = source.transfer_size;
    m_LinkRecord.packet_size = source.packet_size;
    m_LinkRecord.device_index = source.device_index;
    m_LinkRecord.interface_length = source.interface_length;
    std::memcpy(m_LinkRecord.interface_text, source.interface_text, sizeof m_LinkRecord.interface_text);
    return &m_LinkRecord;
}

bool CSequencer::IsDunaroTarget() const {
    return m_pTarget != nullptr && m_pTarget->GetTargetType() == TARGET_TYPE_DUNARO;
}

int CSequencer::NeedsLoaderOfMainLoader() const {
    if (m_pTarget == nullptr || m_pTarget->GetTwoStepLoader() == 0) {
        return 0;
    }
    if (!IsDunaroTarget()) {
        return 1;
    }
    if (m_bUsbSelected != 1) {
        return 1;
    }
    return m_pTarget->GetExtLoader() == 1 && m_pTarget->GetLoaderMemory() != 0 ? 1 : 0;
}

std::vector<uint8_t>* CSequencer::TaggedImage() {
    if (IsDunaroTarget() && m_bUsbSelected != 1) {
        return &m_MainLoader;
    }
    return m_pBootImage;
}

const char* CSequencer::LinkTag() const {
    return m_bUsbSelected != 1 ? "UART" : m_LinkRecord.usb_version == 0x110 ? "USBF" : "USBH";
}

std::vector<uint8_t> CSequencer::MainLoaderForBootRom() const {
    std::vector<uint8_t> image = m_MainLoader;
    if (image.size() >= kLinkTagOffset + kLinkTagSize) {
        std::memcpy(image.data() + kLinkTagOffset, LinkTag(), kLinkTagSize);
    }
    return image;
}

int CSequencer::InitCommunicationWithDevice() {
    SeqTraceLevel("CSequencer::InitCommunicationWithDevice ()\n", "CALL");
    if (m_pTarget == nullptr) {
        Fail(0, "Error during Communication initialization");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Device connected to port: " + m_strPortNumber, m_nSequencerId);
    if (m_Link.GetDllVersion != nullptr) {
        const char* version = m_Link.GetDllVersion();
        m_strLinkVersion = version != nullptr ? version : "";
    }
    m_nPortNumber.store(PortNumberOf(m_strPortNumber));
    m_LinkRecord.port = m_nPortNumber.load();
    const CLinkConfig* link = m_pTarget->GetLinkConfig(LINK_BR_DFLT);
    if (link != nullptr) {
        CopyLinkRecord(*link->GetLinkRecord());
    }
    if (m_bUsbSelected == 1 && !SetLinkRecordDevicePath(m_LinkRecord, m_strDevicePath)) {
        // A cut path names another device.
        Fail(0, "Error during Communication initialization");
    }
    if (m_Link.ComConfigInitDialog == nullptr) {
        const LinkLibraryKind kind = m_bUsbSelected == 1 ? LinkLibraryKind::Usb : LinkLibraryKind::Uart;
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("Link library %s not loaded", LinkLibraryFileName(kind).c_str()),
                  m_nSequencerId);
        Fail(COMERR_NOTINITIALIZED, "Error during Communication initialization");
    }
    const int result = m_Link.ComConfigInitDialog(m_pTarget->GetTargetId(), &m_LinkRecord, &m_pLinkHandle,
                                                  m_nSequencerId, m_dwStartTick, m_strLogFile.c_str());
    if (result != 1) {
        Fail(result, "Error during Communication initialization");
    }
    const char* tag = LinkTag();
    const std::string linkType = platform::text::Format("Link type set to %s", tag);
    SeqTraceInfo(linkType + "\n");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, linkType, m_nSequencerId);
    // InitSeq refused images too short to hold the tag.
    if (std::vector<uint8_t>* image = TaggedImage();
        image != nullptr && image->size() >= kLinkTagOffset + kLinkTagSize) {
        std::memcpy(image->data() + kLinkTagOffset, tag, kLinkTagSize);
    }
    SeqTraceLevel("CSequencer::InitCommunicationWithDevice ()\n", "END CALL");
    return 1;
}
