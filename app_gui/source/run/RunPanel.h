#pragma once

#include "core/MainView.h"

#include <string>

class CTargetConfig;
class ITableSource;

// What a press reads of the target panel, and what it sets there.
class IRunPanel {
public:
    virtual ~IRunPanel() = default;
    virtual CTargetConfig* CurrentTarget() = 0;
    // The current target's tree item (kTreeRoot: none).
    virtual TreeItem CurrentTargetItem() const = 0;
    // The main table was chosen and checked; the Tolvo dialog was used with a file.
    virtual bool MainTableValid() const = 0;
    virtual bool TolvoTableChosen() const = 0;
    // The two tables; null while one does not exist.
    virtual ITableSource* MainTable() = 0;
    virtual ITableSource* TolvoTable() = 0;
    // The main table file (edit mainctl::AppFile) and its folder; the Tolvo table file and folder.
    virtual std::string AppFile() const = 0;
    virtual std::string AppFolder() const = 0;
    virtual std::string TolvoFile() const = 0;
    virtual std::string TolvoFolder() const = 0;
    // Enables the panel as the current target allows.
    virtual void EnableControls() = 0;
    // Always true: the window runs the partition sequencer. Once the start-up is done it first sets the
    // current target's app type from the main table's file name, which is why a press asks it.
    virtual bool IsPartitionTableMode() = 0;
};
