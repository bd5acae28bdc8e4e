#pragma once

#include "dll_flashdb/source/FlashDbTree.h"

#include <QTreeWidget>

#include <memory>
#include <vector>

// The editor's tree on screen: one widget row per row of the tree model, the model's columns as the
// header. It copies the model's changes into its items and hands the operator's clicks back: a left
// click on a row (its image, label or columns) selects it and reads its flash key, a right click or
// the keyboard only selects. Columns start at the widths the model gives and widen to show their
// titles and texts.
class CFlashDbTreeCtrl : public QTreeWidget, public IFlashDbTreeView {
    Q_OBJECT
public:
    CFlashDbTreeCtrl(std::shared_ptr<CFlashDbTree> model, QWidget* parent);
    ~CFlashDbTreeCtrl() override;

    QTreeWidgetItem* WidgetItem(TreeItem item) const;
    TreeItem ModelItem(const QTreeWidgetItem* item) const;

    void ColumnInserted(int column) override;
    void ItemInserted(TreeItem item) override;
    void CellChanged(TreeItem item, int column) override;
    void SelectionChanged(TreeItem selected) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void FollowWidgetSelection();
    // Widens a column that cannot show the cell's text.
    void FitCell(TreeItem item, int column);

    std::shared_ptr<CFlashDbTree> m_model;
    std::vector<QTreeWidgetItem*> m_items; // by model item; owned by the widget
    bool m_syncing = false;
};
