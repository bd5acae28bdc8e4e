#pragma once

#include "panel/TableDialogs.h"

#include <QDialog>

#include <array>

class CPartitionTableModel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QTabWidget;

// Dialog 162 "OstrelPartitionTable" over a partition-table object: the table's path with its Browse
// button, a line that names a file holding no table and says why, and five tab pages (dialog 164) of four
// partition slots each, every control named c<id> inside its page. It draws the slots from the object and
// hands it the operator's actions.
class CPartitionTableDialog : public QDialog {
    Q_OBJECT
public:
    CPartitionTableDialog(QWidget* parent, CPartitionTableModel& table);

    QTabWidget* Pages() const { return m_tabs; }

public slots:
    void accept() override;
    void reject() override;

private:
    struct SlotWidgets {
        QLineEdit* name = nullptr;
        QLineEdit* path = nullptr;
        QLineEdit* size = nullptr;
        QLineEdit* content = nullptr;
        QLineEdit* margin = nullptr;
        QCheckBox* selected = nullptr;
    };

    QWidget* MakePage(int page);
    void OnBrowse();
    // Shows what the object holds: the path and every slot.
    void Refresh();

    CPartitionTableModel& m_table;
    QLineEdit* m_path = nullptr;
    QLabel* m_problem = nullptr;
    QTabWidget* m_tabs = nullptr;
    std::array<SlotWidgets, 20> m_slots{};
};

// Runs the table dialog modally over the main window.
class CQtTableDialogs : public ITableDialogs {
public:
    explicit CQtTableDialogs(QWidget* parent) : m_parent(parent) {}
    bool RunTableDialog(CPartitionTableModel& table) override;

private:
    QWidget* m_parent;
};
