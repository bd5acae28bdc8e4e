/*
 * Lists the bus's download devices in a table and rewrites its rows whenever the bus reports an
 * event. Bus events and cable buttons both queue Refresh on the window's thread, which asks the
 * bus, and the cable if there is one, for the devices and fills the cells from the resulting rows.
 * Column widths, button width and row height are measured once from sample texts in LayOutColumns;
 * OpeningSize and LeastHeight build on those figures, so it has to run first. ShowClearOf turns
 * the sizes into a place on the screen.
 */
#include "window/UsbViewerDlg.h"

#include "devices/UsbViewerPlace.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

namespace {

// The widest texts a column shows: its width does not follow what the rows hold now.
constexpr const char* kWidestIds = "DDDD:DDDD";
constexpr const char* kWidestLocation = "8-8.8.8";
constexpr const char* kWidestInstance = "USB\\VID_DDDD&PID_DDDD\\LOC&8-8.8.8";
constexpr const char* kWidestInterface =
    "\\\\?\\USB#VID_DDDD&PID_DDDD#LOC&8-8.8.8#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char* kWidestSlot = "Device 8 (off the bus)";

int Widest(const QFontMetrics& fm, std::initializer_list<QString> texts) {
    int widest = 0;
    for (const QString& t : texts) {
        widest = std::max(widest, fm.horizontalAdvance(t));
    }
    return widest;
}

// Passes width and height and not right() and bottom(), which in a QRect lie one short of the
// edge: a rectangle at x 10 with width 100 has right() 109.
ScreenRect ToScreenRect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

} // namespace

CUsbViewerDlg::CUsbViewerDlg(QWidget* parent, std::shared_ptr<platform::usb::UsbBus> bus,
                             std::unique_ptr<IUsbCable> cable, SlotLookup slotOf)
    : QDialog(parent), m_bus(std::move(bus)), m_cable(std::move(cable)), m_slotOf(std::move(slotOf)),
      m_table(new QTableWidget(this)) {
    setObjectName(QStringLiteral("usbViewer"));
    setWindowTitle(QStringLiteral("Usb Viewer"));
    setModal(false);
    m_table->setObjectName(QStringLiteral("usbList"));
    // The cable column is last in the enum, so without a cable the table has 5 columns in place of
    // 6 and the other indexes stay as they are.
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
    // A long interface name gives up its end, the class id every name of the bus ends with.
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setWordWrap(false);
    // Measures the header titles, so the labels must be set by now.
    LayOutColumns();

    auto* note = new QLabel(m_cable ? QStringLiteral("USB download devices (simulated bus: the Cable buttons "
                                                     "pull the cable out and put it back in)")
                                    : QStringLiteral("USB download devices"),
                            this);
    note->setObjectName(QStringLiteral("note"));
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
    // OpeningSize walks the layout, so the note, the table and the button row must already be in
    // it.
    resize(OpeningSize());

    // Events come on any thread: the list is rebuilt on its own. The destructor unsubscribes before the
    // object goes, and Qt drops the calls still queued for it.
    m_events = m_bus->Subscribe([this](const platform::usb::UsbEvent&) {
        // Refresh is looked up by name, so it has to remain a slot under that name.
        QMetaObject::invokeMethod(this, "Refresh", Qt::QueuedConnection);
    });
    // Filled after subscribing: a device that arrives in between is either in this list or brings
    // an event of its own.
    Refresh();
}

CUsbViewerDlg::~CUsbViewerDlg() {
    m_events.Reset();
}

void CUsbViewerDlg::ShowClearOf(const QRect& startStop, const QRect& lamps, const QRect& pages) {
    // A list already on the screen stays where the operator put it and only comes to the front.
    if (!isVisible()) {
        const QWidget* owner = parentWidget() != nullptr ? parentWidget()->window() : this;
        // The list's frame is taken to be as thick as its owner's: neither is known before it shows.
        const QRect ownerFrame = owner->frameGeometry();
        const QRect ownerInside = owner->geometry();
        // The differences between the owner's outer and inner edges. An owner whose frame starts
        // at (100, 100) and whose inside starts at (108, 131) gives 8 on the left and 31 at the
        // top.
        const QMargins frame(ownerInside.left() - ownerFrame.left(), ownerInside.top() - ownerFrame.top(),
                             ownerFrame.right() - ownerInside.right(),
                             ownerFrame.bottom() - ownerInside.bottom());
        const QScreen* screen =
            owner->screen() != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
        UsbViewerScene scene;
        // Without any screen to ask, the owner's own frame serves as the area to place the list
        // in.
        scene.screen = ToScreenRect(screen != nullptr ? screen->availableGeometry() : ownerFrame);
        scene.window = ToScreenRect(ownerFrame);
        scene.startStop = ToScreenRect(startStop);
        scene.lamps = ToScreenRect(lamps);
        scene.pages = ToScreenRect(pages);
        // The scene is reckoned in outer sizes, frame included, while size() is the inside. The
        // margins are therefore added here and to leastHeight, and taken off again below, since
        // setGeometry sets the inside.
        const QSize frameSize = size().grownBy(frame);
        scene.width = frameSize.width();
        scene.height = frameSize.height();
        scene.leastHeight = LeastHeight() + frame.top() + frame.bottom();
        const ScreenRect place = PlaceUsbViewer(scene);
        setGeometry(QRect(place.x, place.y, place.width, place.height).marginsRemoved(frame));
    }
    show();
    raise();
    activateWindow();
}

void CUsbViewerDlg::LayOutColumns() {
    const QFontMetrics fm = m_table->fontMetrics();
    const QFontMetrics header = m_table->horizontalHeader()->fontMetrics();
    // Room beside the text, two wide letters in the table's font.
    const int pad = fm.horizontalAdvance(QStringLiteral("MM"));
    auto title = [&](int column) {
        return header.horizontalAdvance(m_table->horizontalHeaderItem(column)->text());
    };
    // The wider of the sample texts and the column's title, plus the padding, so that neither is
    // cut.
    auto width = [&](int column, std::initializer_list<QString> texts) {
        return std::max(Widest(fm, texts), title(column)) + pad;
    };
    QHeaderView* h = m_table->horizontalHeader();
    // Otherwise the style's least section size could override a narrower measured width.
    h->setMinimumSectionSize(0);
    h->setStretchLastSection(false);
    h->setSectionResizeMode(QHeaderView::Fixed);
    // Has to follow the call for the whole header, which would set this column back to Fixed.
    h->setSectionResizeMode(ColInterface, QHeaderView::Stretch);
    m_table->setColumnWidth(ColIds, width(ColIds, {QString::fromLatin1(kWidestIds)}));
    m_table->setColumnWidth(ColLocation, width(ColLocation, {QString::fromLatin1(kWidestLocation)}));
    m_table->setColumnWidth(ColInstance, width(ColInstance, {QString::fromLatin1(kWidestInstance)}));
    m_table->setColumnWidth(
        ColSlot, width(ColSlot, {QString::fromLatin1(kWidestSlot), QStringLiteral("(unplugged)")}));
    // Kept in a field and not set on the column, whose width the stretching decides. OpeningSize
    // uses it to ask for room for a whole name.
    m_interfaceWidth = width(ColInterface, {QString::fromLatin1(kWidestInterface)});

    // One and a half text heights: a font 16 pixels high gives rows of 24.
    int rowHeight = fm.height() + fm.height() / 2;
    if (m_cable) {
        // The widest of the three captions sets the width of them all. It must be known before the
        // sample cell is made, since CableButtons fixes its buttons to it.
        for (const char* text : {"Replug", "Unplug", "Plug"}) {
            QPushButton sample(QString::fromLatin1(text));
            m_buttonWidth = std::max(m_buttonWidth, sample.sizeHint().width());
        }
        UsbListRow sample;
        // Made only to be measured; it has no parent, so the unique_ptr deletes it.
        std::unique_ptr<QWidget> cell(CableButtons(sample));
        m_table->setColumnWidth(ColCable, cell->sizeHint().width() + pad / 2);
        rowHeight = std::max(rowHeight, cell->sizeHint().height() + 2);
    }
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(rowHeight);
}

QSize CUsbViewerDlg::OpeningSize() const {
    int fixed = 0;
    for (int c = 0; c < m_table->columnCount(); ++c) {
        // The interface column is left out because its present width is only what stretching gave
        // it; m_interfaceWidth is added in its place.
        fixed += c == ColInterface ? 0 : m_table->columnWidth(c);
    }
    const int frame = 2 * m_table->frameWidth();
    const QMargins margins = layout()->contentsMargins();
    const int spacing = layout()->spacing();
    int width = fixed + m_interfaceWidth + frame + margins.left() + margins.right();
    // On a smaller screen the interface names give way, never the buttons.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const int available = screen->availableGeometry().width();
        // A third of the interface name is the least that stays. If the other parts take 700
        // pixels and the name 600, the wish is 1300 and the least 900: a screen of 1000 gives
        // 1000, while one of 800 still gives 900.
        const int least = fixed + frame + margins.left() + margins.right() + m_interfaceWidth / 3;
        width = std::max(least, std::min(width, available));
    }
    int height = m_table->horizontalHeader()->sizeHint().height() +
                 kOpeningRows * m_table->verticalHeader()->defaultSectionSize() + frame;
    for (int i = 0; i < layout()->count(); ++i) {
        QLayoutItem* item = layout()->itemAt(i);
        // The table's height was reckoned above from its rows, so its own size hint must not be
        // added. The button row is a layout, whose widget() is null, and is counted.
        if (item->widget() != m_table) {
            height += item->sizeHint().height();
        }
    }
    // Three items in the layout have two gaps between them; another item would need another
    // spacing here.
    height += 2 * spacing + margins.top() + margins.bottom();
    return {width, height};
}

// Six rows fewer than the opening size: 144 pixels less with rows of 24.
int CUsbViewerDlg::LeastHeight() const {
    return OpeningSize().height() - (kOpeningRows - 2) * m_table->verticalHeader()->defaultSectionSize();
}

void CUsbViewerDlg::Refresh() {
    // The old rows are kept until the end, to tell which cable buttons can stay.
    const std::vector<UsbListRow> before = std::move(m_rows);
    m_rows = m_cable ? UsbListRows(m_bus->Devices(), m_cable->OffBus(), m_cable->Unplugged(), m_slotOf)
                     : UsbListRows(m_bus->Devices(), {}, {}, m_slotOf);
    m_table->setRowCount(static_cast<int>(m_rows.size()));
    for (int r = 0; r < static_cast<int>(m_rows.size()); ++r) {
        const UsbListRow& row = m_rows[static_cast<std::size_t>(r)];
        const QStringList cells = {QString::fromStdString(row.vidPid), QString::fromStdString(row.location),
                                   QString::fromStdString(row.instanceId),
                                   QString::fromStdString(row.interfaceName),
                                   QString::fromStdString(row.SlotText())};
        for (int c = 0; c < cells.size(); ++c) {
            // setItem hands the item to the table, which deletes the one it replaces.
            auto* item = new QTableWidgetItem(cells[c]);
            // Rows for phones that are not on the bus are greyed.
            if (row.state != UsbListRow::State::OnBus) {
                item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
            }
            // This column is the one that gets narrower than its text, so the tooltip carries the
            // whole name.
            if (c == ColInterface) {
                item->setToolTip(cells[c]);
            }
            m_table->setItem(r, c, item);
        }
        // The buttons under the pointer stay unless the row's phone or what its cable can do changed.
        const bool same = static_cast<std::size_t>(r) < before.size() &&
                          before[static_cast<std::size_t>(r)].interfaceName == row.interfaceName &&
                          (before[static_cast<std::size_t>(r)].state == UsbListRow::State::Unplugged) ==
                              (row.state == UsbListRow::State::Unplugged);
        // States other than Unplugged count as the same here, because CableButtons gives them the
        // same pair of buttons. Replacing a cell would take away a button the operator may be
        // pressing.
        if (m_cable && (!same || m_table->cellWidget(r, ColCable) == nullptr)) {
            m_table->setCellWidget(r, ColCable, CableButtons(row));
        }
    }
}

// Returns a cell without a parent: the caller must take it over, by setCellWidget in Refresh or a
// unique_ptr in LayOutColumns.
QWidget* CUsbViewerDlg::CableButtons(const UsbListRow& device) {
    auto* cell = new QWidget;
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(2, 0, 2, 0);
    // A copy, because the row belongs to m_rows, which the next Refresh replaces while the button
    // can still be clicked.
    const std::string name = device.interfaceName;
    // Every button has one width and its row's first button one place, so a row's buttons do not move.
    auto add = [&](const QString& text, const QString& objectName,
                   bool (IUsbCable::*act)(const std::string&)) {
        auto* button = new QPushButton(text, cell);
        button->setObjectName(objectName);
        button->setFixedWidth(m_buttonWidth);
        connect(button, &QPushButton::clicked, this, [this, name, act] {
            (m_cable.get()->*act)(name);
            // Queued and not called directly, since Refresh may replace the cell holding this very
            // button while its click is still being handled.
            QMetaObject::invokeMethod(this, "Refresh", Qt::QueuedConnection);
        });
        layout->addWidget(button);
    };
    if (device.state == UsbListRow::State::Unplugged) {
        add(QStringLiteral("Plug"), QStringLiteral("plug"), &IUsbCable::Plug);
    } else {
        add(QStringLiteral("Replug"), QStringLiteral("replug"), &IUsbCable::Replug);
        add(QStringLiteral("Unplug"), QStringLiteral("unplug"), &IUsbCable::Unplug);
    }
    layout->addStretch(1);
    return cell;
}
