/*
 * Shows a partition table model as tabs of read-only slot rows, with a file path, a problem line
 * and a selection box per slot. The model holds all the state: user actions are passed to it, and
 * Refresh copies its values back into the widgets. The constructor must build the pages before its
 * first Refresh, because MakePage fills the widget array that Refresh walks. The model is held by
 * reference and has to outlive the dialog.
 */
#include "window/PartitionTableDialog.h"

#include "panel/PartitionTableModel.h"
#include "platform/ui/QtDialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

QString Name(int id) {
    return QStringLiteral("c%1").arg(id);
}

QLineEdit* ReadOnlyEdit(QWidget* parent, int id, int width) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(Name(id));
    edit->setReadOnly(true);
    edit->setFixedWidth(width);
    return edit;
}

} // namespace

CPartitionTableDialog::CPartitionTableDialog(QWidget* parent, CPartitionTableModel& table)
    : QDialog(parent), m_table(table) {
    setObjectName(Name(162));
    setWindowTitle(QStringLiteral("OstrelPartitionTable"));

    m_path = ReadOnlyEdit(this, CPartitionTableModel::kPathEdit, 520);
    auto* browse = new QPushButton(QStringLiteral("Browse"), this);
    browse->setObjectName(Name(CPartitionTableModel::kBrowseButton));
    // Push buttons in a dialog are auto-default, so without this Enter could open the file choice
    // instead of confirming the dialog.
    browse->setAutoDefault(false);
    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_path);
    pathRow->addWidget(browse);
    // Which file holds no table, and why: shown only then.
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setWordWrap(true);
    // Plain text keeps characters such as < or & in a path or message from being read as markup.
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setStyleSheet(QStringLiteral("color: #b00000;"));

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(Name(CPartitionTableModel::kTabControl));
    for (int page = 0; page < CPartitionTableModel::kPages; ++page) {
        m_tabs->addTab(MakePage(page), QString::fromStdString(CPartitionTableModel::PageTitle(page)));
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(Name(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Name(2));
    connect(buttons, &QDialogButtonBox::accepted, this, &CPartitionTableDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CPartitionTableDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(pathRow);
    layout->addWidget(m_problem);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);

    // The model is initialised before Refresh reads it, so the first display already shows its
    // starting state.
    m_table.OnInitDialog();
    Refresh();
}

// Creates the widgets of one tab and records them in m_slots. Control ids depend only on the slot
// within the page, so the same object names recur on each tab and a lookup by name has to start
// from the right page widget.
QWidget* CPartitionTableDialog::MakePage(int page) {
    auto* widget = new QWidget(m_tabs);
    widget->setObjectName(Name(164));
    auto* grid = new QGridLayout(widget);
    const char* const titles[] = {"Name", "Path", "Size", "Content", "Margin"};
    for (int column = 0; column < 5; ++column) {
        grid->addWidget(new QLabel(QString::fromLatin1(titles[column]), widget), 0, column);
    }
    for (int slot = 1; slot <= CPartitionTableModel::kSlotsPerPage; ++slot) {
        const CPartitionTableModel::SlotControls& ids =
            CPartitionTableModel::kSlotControls[static_cast<std::size_t>(slot - 1)];
        // Slot numbers start at 1 and run on across pages: slot 1 of page 1 gets kSlotsPerPage +
        // 1. The model takes this number as it is, while m_slots is indexed with one less.
        const int index = page * CPartitionTableModel::kSlotsPerPage + slot;
        SlotWidgets& w = m_slots[static_cast<std::size_t>(index - 1)];
        w.name = ReadOnlyEdit(widget, ids.name, 130);
        w.path = ReadOnlyEdit(widget, ids.path, 220);
        w.size = ReadOnlyEdit(widget, ids.size, 90);
        w.content = ReadOnlyEdit(widget, ids.content, 90);
        w.margin = ReadOnlyEdit(widget, ids.margin, 90);
        w.selected = new QCheckBox(QStringLiteral("Selected"), widget);
        w.selected->setObjectName(Name(ids.selected));
        // Stays disabled until Refresh applies the model's enabled flag for the slot.
        w.selected->setEnabled(false);
        // clicked comes from the user's action and not from setChecked, so refreshing the boxes
        // does not report a selection back to the model.
        connect(w.selected, &QCheckBox::clicked, this,
                [this, index](bool checked) { m_table.OnSelectedClicked(index, checked); });
        int column = 0;
        // The order must match the headings above; the check box has no heading because it carries
        // its own label. The casts give the list a single element type, which QLineEdit and
        // QCheckBox pointers would not share by themselves.
        for (QWidget* control : {static_cast<QWidget*>(w.name), static_cast<QWidget*>(w.path),
                                 static_cast<QWidget*>(w.size), static_cast<QWidget*>(w.content),
                                 static_cast<QWidget*>(w.margin), static_cast<QWidget*>(w.selected)}) {
            // Row 0 holds the headings, so the slot number, counted from 1, serves directly as the
            // grid row.
            grid->addWidget(control, slot, column++);
        }
    }
    grid->setRowStretch(CPartitionTableModel::kSlotsPerPage + 1, 1);
    return widget;
}

// Rewrites the widgets of all tabs, not just the visible one, so it can follow a change to any
// part of the model.
void CPartitionTableDialog::Refresh() {
    m_path->setText(QString::fromStdString(m_table.GetShownPath()));
    const std::string problems = m_table.GetShownProblems();
    m_problem->setText(QString::fromStdString(problems));
    m_problem->setVisible(!problems.empty());
    for (int index = 1; index <= static_cast<int>(m_slots.size()); ++index) {
        const CPartitionTableModel::SlotView view = m_table.Slot(index);
        SlotWidgets& w = m_slots[static_cast<std::size_t>(index - 1)];
        w.name->setText(QString::fromStdString(view.name));
        w.path->setText(QString::fromStdString(view.path));
        w.size->setText(QString::fromStdString(view.size));
        w.content->setText(QString::fromStdString(view.content));
        w.margin->setText(QString::fromStdString(view.margin));
        const QSignalBlocker block(w.selected);
        w.selected->setEnabled(view.enabled);
        w.selected->setChecked(view.checked);
    }
}

void CPartitionTableDialog::OnBrowse() {
    // A false result leaves the display as it was; the widgets are reloaded only when the model
    // returns true.
    if (m_table.OnBrowse()) {
        Refresh();
    }
}

void CPartitionTableDialog::accept() {
    // The model is told first, before the base class closes the dialog with the Accepted result.
    m_table.OnOK();
    QDialog::accept();
}

void CPartitionTableDialog::reject() {
    // Cancel, Escape and the close box put back the table of the moment the dialog opened.
    m_table.OnCancel();
    // Brings the widgets back in line with the restored model before the dialog ends.
    Refresh();
    QDialog::reject();
}

// Returns true only when the dialog ended with Accepted. The callback writes to a local by
// reference, so it has to run before RunOwned returns; if it does not run, the result stays false,
// the same as a cancel.
bool CQtTableDialogs::RunTableDialog(CPartitionTableModel& table) {
    bool ok = false;
    platform::ui::RunOwned(new CPartitionTableDialog(m_parent, table),
                           [&ok](int end, CPartitionTableDialog&) { ok = end == QDialog::Accepted; });
    return ok;
}
