/*
 * Shows the devices of a USB bus in a table and, when given a cable, lets the user plug and unplug
 * them. Bus events and button clicks do not edit the table: they queue a Refresh on the dialog's
 * own thread, which rebuilds the rows from the bus and the cable. m_rows holds the data behind the
 * table, row for row.
 */
#include "app_gui/source/UsbViewerDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

CUsbViewerDlg::CUsbViewerDlg(QWidget* parent, std::shared_ptr<platform::usb::UsbBus> bus,
                             std::unique_ptr<IUsbCable> cable, SlotLookup slotOf)
    : QDialog(parent), m_bus(std::move(bus)), m_cable(std::move(cable)), m_slotOf(std::move(slotOf)),
      m_table(new QTableWidget(this)) {
    setObjectName(QStringLiteral("usbViewer"));
    setWindowTitle(QStringLiteral("Usb Viewer"));
    setModal(false);
    m_table->setObjectName(QStringLiteral("usbList"));
    // ColCable is the last column of the enum, so leaving out one of the six drops just that one
    // and the other numbers hold.
    m_table->setColumnCount(m_cable ? kColumns : kColumns - 1);
    QStringList titles = {QStringLiteral("VID:PID"), QStringLiteral("Location"),
                          QStringLiteral("Instance id"), QStringLiteral("Interface name"),
                          QStringLiteral("Slot")};
    if (m_cable) {
        titles << QStringLiteral("Cable");
    }
    m_table->setHorizontalHeaderLabels(titles);
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->horizontalHeader()->setStretchLastSection(false);

    auto* note = new QLabel(m_cable ? QStringLiteral("USB download devices (simulated bus: the Cable buttons "
                                                     "plug and unplug the phones)")
                                    : QStringLiteral("USB download devices"),
                            this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("c2"));
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);
    resize(1000, 260);

    // Events come on any thread: the list is rebuilt on its own. The destructor unsubscribes before the
    // object goes, and Qt drops the calls still queued for it.
    m_events = m_bus->Subscribe([this](const platform::usb::UsbEvent&) {
        QMetaObject::invokeMethod(this, "Refresh", Qt::QueuedConnection);
    });
    // Comes after the subscription, so a device that changes in between is not missed: it is
    // either in this first list or brings its own event.
    Refresh();
}

CUsbViewerDlg::~CUsbViewerDlg() {
    m_events.Reset();
}

void CUsbViewerDlg::Refresh() {
    // Without a cable nothing can be unplugged by hand, so the second list is empty.
    m_rows =
        UsbListRows(m_bus->Devices(),
                    m_cable ? m_cable->Unplugged() : std::vector<platform::usb::UsbDeviceInfo>{}, m_slotOf);
    m_table->setRowCount(static_cast<int>(m_rows.size()));
    for (int r = 0; r < static_cast<int>(m_rows.size()); ++r) {
        const UsbListRow& row = m_rows[static_cast<std::size_t>(r)];
        // An unplugged device serves no slot, so the Slot column tells its state instead.
        const QString slot = row.plugged ? QString::fromStdString(row.slot) : QStringLiteral("(unplugged)");
        const QStringList cells = {QString::fromStdString(row.vidPid), QString::fromStdString(row.location),
                                   QString::fromStdString(row.instanceId),
                                   QString::fromStdString(row.interfaceName), slot};
        // The order of the five cells must follow the Column enum from ColIds to ColSlot, since c
        // is used as the column number.
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (!row.plugged) {
                item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
            }
            // The table takes ownership of the item and deletes the one that was in the cell.
            m_table->setItem(r, c, item);
        }
        if (m_cable) {
            AddCableButtons(r, row);
        }
    }
    m_table->resizeColumnsToContents();
}

// Builds the buttons that fit the device's state: Replug and Unplug while it is plugged, Plug
// alone once it is out.
void CUsbViewerDlg::AddCableButtons(int row, const UsbListRow& device) {
    auto* cell = new QWidget(m_table);
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(2, 0, 2, 0);
    // Copied, because device refers into m_rows, which the next Refresh replaces while the buttons
    // may still be there.
    const std::string name = device.interfaceName;
    // Takes the cable action as a member pointer, so the three buttons share one click handler.
    auto add = [&](const QString& text, const QString& objectName,
                   bool (IUsbCable::*act)(const std::string&)) {
        auto* button = new QPushButton(text, cell);
        button->setObjectName(objectName);
        connect(button, &QPushButton::clicked, this, [this, name, act] {
            (m_cable.get()->*act)(name);
            // Queued and not called directly: Refresh replaces the cell widget that holds this
            // button, whose click is still being handled.
            QMetaObject::invokeMethod(this, "Refresh", Qt::QueuedConnection);
        });
        layout->addWidget(button);
    };
    if (device.plugged) {
        add(QStringLiteral("Replug"), QStringLiteral("replug"), &IUsbCable::Replug);
        add(QStringLiteral("Unplug"), QStringLiteral("unplug"), &IUsbCable::Unplug);
    } else {
        add(QStringLiteral("Plug"), QStringLiteral("plug"), &IUsbCable::Plug);
    }
    // The table owns the cell from here on and removes it when another widget is set in its place.
    m_table->setCellWidget(row, ColCable, cell);
}
