#pragma once

// The link-type choice and the serial settings of the main window, as the panel calls them: the USB and
// RS232C radio buttons' handlers, the Speed list, and the device-count checks of each link.
class ILinkChoice {
public:
    virtual ~ILinkChoice() = default;
    virtual void OnRadioUsb() = 0;
    virtual void OnRadioRs232c() = 0;
    // Refills the Speed list (mainctl::Speed) from the current target's link settings.
    virtual void FillSpeedCombo() = 0;
    virtual bool IsUartLink() const = 0;
    virtual bool IsUsbLink() const = 0;
    // Keep the device count (mainctl::DeviceCount) within what the link allows.
    virtual void CheckUartDeviceCount() = 0;
    virtual void CheckUsbDeviceCount() = 0;
};
