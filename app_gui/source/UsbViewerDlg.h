#pragma once

#include "app_gui/source/UsbDeviceList.h"
#include "platform/usb/UsbBus.h"

#include <QDialog>

#include <memory>

class QTableWidget;

// The list of the USB download devices on the bus, kept current by the bus's events; with the simulated
// bus every row has the operator's hand on its cable (Replug, Unplug or Plug). Not modal.
class CUsbViewerDlg : public QDialog {
    Q_OBJECT
public:
    enum Column { ColIds, ColLocation, ColInstance, ColInterface, ColSlot, ColCable, kColumns };

    // `cable` null: a bus of real devices (no cable buttons).
    CUsbViewerDlg(QWidget* parent, std::shared_ptr<platform::usb::UsbBus> bus,
                  std::unique_ptr<IUsbCable> cable, SlotLookup slotOf);
    ~CUsbViewerDlg() override;

    QTableWidget* Table() const { return m_table; }
    const std::vector<UsbListRow>& Rows() const { return m_rows; }

public slots:
    void Refresh();

private:
    void AddCableButtons(int row, const UsbListRow& device);

    std::shared_ptr<platform::usb::UsbBus> m_bus;
    std::unique_ptr<IUsbCable> m_cable;
    SlotLookup m_slotOf;
    QTableWidget* m_table;
    std::vector<UsbListRow> m_rows;
    platform::usb::Subscription m_events;
};
