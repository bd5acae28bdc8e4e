#pragma once

#include "devices/UsbDeviceList.h"
#include "platform/usb/UsbBus.h"

#include <QDialog>
#include <QRect>
#include <QSize>

#include <memory>

class QTableWidget;

// The list of the USB download devices on the bus, kept current by the bus's events; with the simulated
// bus every row has the operator's hand on its cable (Replug, Unplug or Plug). Rows stay in location
// order and keep their place, columns keep their widths: a button stays where the pointer aims. It
// opens large enough for eight phones. Not modal.
class CUsbViewerDlg : public QDialog {
    Q_OBJECT
public:
    enum Column { ColIds, ColLocation, ColInstance, ColInterface, ColSlot, ColCable, kColumns };
    // Rows the opening size shows without scrolling: a full USB run.
    static constexpr int kOpeningRows = 8;

    // `cable` null: a bus of real devices (no cable buttons).
    CUsbViewerDlg(QWidget* parent, std::shared_ptr<platform::usb::UsbBus> bus,
                  std::unique_ptr<IUsbCable> cable, SlotLookup slotOf);
    ~CUsbViewerDlg() override;

    // Shows the list, raised. One that was closed opens where it covers least of what a run shows
    // (PlaceUsbViewer): START/STOP, so that a run can be stopped with the list open, the slots' lamps
    // and bars, and their pages. Screen coordinates.
    void ShowClearOf(const QRect& startStop, const QRect& lamps, const QRect& pages);

    QTableWidget* Table() const { return m_table; }
    const std::vector<UsbListRow>& Rows() const { return m_rows; }

public slots:
    void Refresh();

private:
    QWidget* CableButtons(const UsbListRow& device);
    // Fixed widths for every column but the interface name, which takes the rest; the row height
    // fits the buttons.
    void LayOutColumns();
    QSize OpeningSize() const;
    // The opening height with two rows in place of eight.
    int LeastHeight() const;

    std::shared_ptr<platform::usb::UsbBus> m_bus;
    std::unique_ptr<IUsbCable> m_cable;
    SlotLookup m_slotOf;
    QTableWidget* m_table;
    std::vector<UsbListRow> m_rows;
    int m_buttonWidth = 0;
    int m_interfaceWidth = 0; // of a whole interface name
    platform::usb::Subscription m_events;
};
