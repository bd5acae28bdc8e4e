#pragma once

#include "app_target/source/LinkRecord.h"
#include "link/LinkInterface.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace platform {
class Library;
}

// One slot's link to its phone: the functions bound from a link library, the link record the library
// keeps by address while the link is open, the handle cell every call takes, the port the window named,
// and a close asked for by a thread other than the worker. Every command reaches the phone through Send.
//
// Threads. The window binds and names the port while the worker waits between messages; the worker
// opens, sends and closes. The port number and the close request are atomic, since the window reads or
// sets them while a run goes on.
class CPhoneLink {
public:
    CPhoneLink() = default;
    CPhoneLink(const CPhoneLink&) = delete;
    CPhoneLink& operator=(const CPhoneLink&) = delete;

    // ---- Binding

    // Binds the serial or USB link library (the other kind's reference is dropped): seven functions of
    // the serial library, eight of the USB one. True only when the library and those seven or eight were
    // found; a missing function is left empty and is never called.
    bool BindUart();
    bool BindUsb();
    // The bound library's version text into Version(); true when it begins with "UART" or "USB_QVRM".
    // False without a bound version function.
    bool CheckVersion();
    // The bound library's version text into Version(), whatever it says.
    void ReadVersion();
    // The functions bound last (the window calls the abort functions and reads the version through them).
    const LinkFunctions& Functions() const { return m_Functions; }
    // For tests: link functions of their own in place of a bound library.
    void UseFunctions(const LinkFunctions& functions) { m_Functions = functions; }
    const std::string& Version() const { return m_strVersion; }
    const platform::Library* UsbLibrary() const { return m_hUsbLib; }
    const platform::Library* UartLibrary() const { return m_hUartLib; }
    const platform::Library* Library() const { return m_hLinkLib; }

    // ---- The port

    void SetPortText(const std::string& text) { m_strPortText = text; }
    const std::string& PortText() const { return m_strPortText; }
    void SetDevicePath(const std::string& path) { m_strDevicePath = path; }
    const std::string& DevicePath() const { return m_strDevicePath; }
    // The port number taken from the port text at the last open.
    int PortNumber() const { return m_nPortNumber.load(); }
    // Takes the port number from the port text (its leading decimal digits, 0 when it has none) into
    // PortNumber() and the record.
    void TakePortNumber();

    // ---- The record

    LinkRecord& Record() { return m_Record; }
    const LinkRecord& Record() const { return m_Record; }
    // Fills the record from a target's record but for the port, the USB version and the device path.
    LinkRecord* CopyRecord(const LinkRecord& source);
    // The tag the images carry for this link: "UART", "USBF" (USB 1.10) or "USBH".
    const char* Tag(bool usb) const;

    // ---- Open, send, close (worker)

    bool CanOpen() const { return m_Functions.ComConfigInitDialog != nullptr; }
    // Opens the link with the record; COMERR_NOTINITIALIZED when no library is bound.
    int Open(int targetId, int slot, uint32_t startTick, const std::string& logFile);
    bool IsOpen() const { return m_pHandle != nullptr; }
    // The record's settings to the open link; COMERR_NOTINITIALIZED when no library is bound.
    int ChangeConfig();
    // One link command; COMERR_NOTINITIALIZED when no library is bound.
    int Send(int command, std::span<const uint8_t> tx, std::span<uint8_t> rx, int timeoutMs,
             int* received = nullptr);
    // The whole content of the file `name` leads to as the data of `command` (its length -1 form): the
    // link library opens and reads the file itself, in its own blocks. COMERR_NOTINITIALIZED when no
    // library is bound.
    int SendFileByName(int command, const std::string& name, int timeoutMs);
    // COMERR_NOTINITIALIZED when no library is bound.
    int Close();
    // Registers the progress callback for the open link, when the library has the registration.
    void RegisterProgress(void* user, ProgressCallback callback);
    // Breaks off the slot's serial transfer in hand (any thread).
    void Abort(int slot);

    // ---- A close asked from another thread, for the worker to run

    void AskClose() { m_bCloseAsked.store(true); }
    // True once per ask: the worker takes it and closes.
    bool TakeCloseAsk() { return m_bCloseAsked.exchange(false); }
    bool CloseAsked() const { return m_bCloseAsked.load(); }

    // For tests: the handle cell, whose address goes to every link call.
    void** HandleCell() { return &m_pHandle; }

private:
    LinkFunctions m_Functions;                     // bound from the library below
    const platform::Library* m_hUsbLib = nullptr;  // reference of the last USB binding
    const platform::Library* m_hUartLib = nullptr; // reference of the last UART binding
    const platform::Library* m_hLinkLib = nullptr; // the library bound last
    std::string m_strVersion;
    std::string m_strPortText;
    std::string m_strDevicePath;
    std::atomic<int> m_nPortNumber{0};
    LinkRecord m_Record{}; // the library keeps its address while the link is open
    void* m_pHandle = nullptr;
    std::atomic<bool> m_bCloseAsked{false};
};
