#pragma once

class CPartitionTableModel;

// Runs the dialog of a partition table modally (dialog 162 over the table object); true when it ended
// with OK.
class ITableDialogs {
public:
    virtual ~ITableDialogs() = default;
    virtual bool RunTableDialog(CPartitionTableModel& table) = 0;
};
