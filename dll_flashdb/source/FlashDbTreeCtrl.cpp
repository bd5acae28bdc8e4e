/*
 * Mirrors a tree model into Qt widget rows and hands the operator's selection and clicks back to
 * it. The model knows a row by number and Qt knows it by item pointer: m_items maps one way, the
 * number stored in column 0 of each item maps the other. Callbacks from the model build columns,
 * rows and cell texts, while mouse presses and the selection signal call into the model. m_syncing
 * is shared by both selection handlers and stops a change on one side from bouncing back from the
 * other.
 */
#include "dll_flashdb/source/FlashDbTreeCtrl.h"

#include "dll_flashdb/source/EditorIcons.h"

#include <QHeaderView>
#include <QMouseEvent>

#include <algorithm>

namespace {

constexpr int kCellMargin = 6;

Qt::Alignment AlignmentOf(ColumnAlign align) {
    switch (align) {
    case ColumnAlign::Right:
        return Qt::AlignRight | Qt::AlignVCenter;
    case ColumnAlign::Centre:
        return Qt::AlignHCenter | Qt::AlignVCenter;
    case ColumnAlign::Left:
        break;
    }
    return Qt::AlignLeft | Qt::AlignVCenter;
}

} // namespace

CFlashDbTreeCtrl::CFlashDbTreeCtrl(std::shared_ptr<CFlashDbTree> model, QWidget* parent)
    : QTreeWidget(parent), m_model(std::move(model)) {
    setObjectName(QStringLiteral("c373"));
    setColumnCount(0);
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    setSortingEnabled(false);
    setIconSize(QSize(16, 16));
    header()->setObjectName(QStringLiteral("c337"));
    header()->setStretchLastSection(false);
    // Column 0 has to stay leftmost, because the hit test in mousePressEvent compares x with the
    // left edge of its cell.
    header()->setSectionsMovable(false);
    connect(this, &QTreeWidget::itemSelectionChanged, this, &CFlashDbTreeCtrl::FollowWidgetSelection);
    m_model->SetView(this);
}

CFlashDbTreeCtrl::~CFlashDbTreeCtrl() {
    // The model is shared and may outlive this widget, so the view pointer is withdrawn while the
    // widget still exists.
    m_model->SetView(nullptr);
}

QTreeWidgetItem* CFlashDbTreeCtrl::WidgetItem(TreeItem item) const {
    return item >= 0 && static_cast<std::size_t>(item) < m_items.size()
               ? m_items[static_cast<std::size_t>(item)]
               : nullptr;
}

TreeItem CFlashDbTreeCtrl::ModelItem(const QTreeWidgetItem* item) const {
    return item != nullptr ? item->data(0, Qt::UserRole).toInt() : kNoTreeItem;
}

void CFlashDbTreeCtrl::ColumnInserted(int column) {
    const TreeColumn& c = m_model->Column(column);
    setColumnCount(m_model->GetColumnCount());
    QTreeWidgetItem* head = headerItem();
    head->setText(column, QString::fromStdString(c.title));
    head->setTextAlignment(column, AlignmentOf(c.align));
    // The widths suit the system's small dialog font; a larger font must still show the title.
    header()->resizeSection(column, std::max(c.width, header()->sectionSizeHint(column)));
}

// Only ever widens. For example, a 100-pixel text at depth 1 in column 0, with an indentation of
// 20 and the 16-pixel icon, needs 100 + 12 + 40 + 16 + 6 = 174 pixels.
void CFlashDbTreeCtrl::FitCell(TreeItem item, int column) {
    int needed = fontMetrics().horizontalAdvance(QString::fromStdString(m_model->GetCellText(item, column))) +
                 2 * kCellMargin;
    if (column == 0) {
        int depth = 0;
        for (TreeItem p = m_model->Parent(item); p != kNoTreeItem; p = m_model->Parent(p)) {
            ++depth;
        }
        // One step more than the depth, since top-level rows are indented too for their expand
        // button.
        needed += indentation() * (depth + 1) + iconSize().width() + kCellMargin;
    }
    if (column < header()->count() && needed > header()->sectionSize(column)) {
        header()->resizeSection(column, needed);
    }
}

// A parent must be inserted before its children: the new item is attached to the widget row that
// WidgetItem finds for the parent.
void CFlashDbTreeCtrl::ItemInserted(TreeItem item) {
    const TreeItem parent = m_model->Parent(item);
    QTreeWidgetItem* row =
        parent == kNoTreeItem ? new QTreeWidgetItem(this) : new QTreeWidgetItem(WidgetItem(parent));
    row->setData(0, Qt::UserRole, item);
    row->setIcon(0, m_model->Kind(item) == TreeRowKind::Flash ? ChipIcon() : FolderIcon());
    for (int c = 0; c < m_model->GetColumnCount(); ++c) {
        row->setTextAlignment(c, AlignmentOf(m_model->Column(c).align));
        row->setText(c, QString::fromStdString(m_model->GetCellText(item, c)));
        FitCell(item, c);
    }
    // Numbers that are skipped get null entries, which WidgetItem returns just as it does for a
    // number out of range.
    if (m_items.size() <= static_cast<std::size_t>(item)) {
        m_items.resize(static_cast<std::size_t>(item) + 1, nullptr);
    }
    m_items[static_cast<std::size_t>(item)] = row;
}

void CFlashDbTreeCtrl::CellChanged(TreeItem item, int column) {
    if (QTreeWidgetItem* row = WidgetItem(item)) {
        row->setText(column, QString::fromStdString(m_model->GetCellText(item, column)));
        FitCell(item, column);
    }
}

void CFlashDbTreeCtrl::SelectionChanged(TreeItem selected) {
    if (m_syncing) {
        return;
    }
    m_syncing = true;
    if (QTreeWidgetItem* row = WidgetItem(selected)) {
        setCurrentItem(row);
    } else {
        // Qt keeps the current item and the selection apart, so both are cleared.
        setCurrentItem(nullptr);
        clearSelection();
    }
    m_syncing = false;
}

void CFlashDbTreeCtrl::FollowWidgetSelection() {
    if (m_syncing) {
        return;
    }
    // Held during Select, so that a SelectionChanged call coming back from the model does not
    // touch the widget's selection again.
    m_syncing = true;
    const QList<QTreeWidgetItem*> rows = selectedItems();
    m_model->Select(rows.isEmpty() ? kNoTreeItem : ModelItem(rows.first()));
    m_syncing = false;
}

void CFlashDbTreeCtrl::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (QTreeWidgetItem* row = itemAt(pos)) {
        // Left of the row's image lie the indentation and the expand button: no hit for the left
        // button, which reads a row's key only from the row itself.
        const bool onRow = pos.x() >= visualItemRect(row).left();
        if (event->button() == Qt::LeftButton && onRow) {
            m_model->LeftClick(ModelItem(row));
        } else if (event->button() == Qt::RightButton) {
            m_model->Select(ModelItem(row));
        }
    }
    // The base class still has to see each press, as it moves the selection and handles the expand
    // button.
    QTreeWidget::mousePressEvent(event);
}

void CFlashDbTreeCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // Only the tree column expands and collapses; the id columns are plain text.
    if (columnCount() == 0 || columnAt(event->position().toPoint().x()) == 0) {
        QTreeWidget::mouseDoubleClickEvent(event);
    }
    setFocus();
}
