#pragma once

#include "dll_flashdb/source/FlashDlgMode.h"
#include "dll_flashdb/source/FlashParams.h"

#include <optional>
#include <string>
#include <vector>

// Handle of one row of the editor's tree; rows are never removed, so a handle stays valid for the
// tree's life.
using TreeItem = int;
inline constexpr TreeItem kNoTreeItem = -1;

// Family roots and manufacturer folders show a folder (open when selected), flash rows a chip.
enum class TreeRowKind : uint8_t { Root, Folder, Flash };

enum class ColumnAlign : uint8_t { Left = 0, Right = 1, Centre = 2 };

struct TreeColumn {
    std::string title;
    ColumnAlign align = ColumnAlign::Left;
    int width = -1; // pixels; -1 leaves the header's own width
};

// What the window showing the tree is told of; it copies the change into its widgets.
class IFlashDbTreeView {
public:
    virtual ~IFlashDbTreeView() = default;
    virtual void ColumnInserted(int column) = 0;
    virtual void ItemInserted(TreeItem item) = 0;
    virtual void CellChanged(TreeItem item, int column) = 0;
    virtual void SelectionChanged(TreeItem selected) = 0; // kNoTreeItem: nothing selected
};

// The editor's multi-column tree without a window: family roots, manufacturer folders and flash rows
// with their column texts, the selected row, and the flash key a left click on a flash row leaves for
// the editor's commands to take once.
class CFlashDbTree {
public:
    void SetView(IFlashDbTreeView* view) { m_view = view; }

    // Columns.
    int InsertColumn(const std::string& title, ColumnAlign align, int width);
    int GetColumnCount() const { return static_cast<int>(m_columns.size()); }
    const TreeColumn& Column(int column) const { return m_columns.at(static_cast<std::size_t>(column)); }

    // Rows, each inserted last under its parent.
    TreeItem InsertRoot(FlashFamily family);
    TreeItem InsertFolder(const std::string& text, TreeItem parent);
    TreeItem InsertFlashRow(const std::string& text, TreeItem parent);

    bool IsItem(TreeItem item) const { return item >= 0 && item < static_cast<TreeItem>(m_rows.size()); }
    TreeRowKind Kind(TreeItem item) const { return Row(item).kind; }
    TreeItem Parent(TreeItem item) const { return IsItem(item) ? Row(item).parent : kNoTreeItem; }
    bool HasChildren(TreeItem item) const { return IsItem(item) && !Row(item).children.empty(); }
    const std::vector<TreeItem>& Children(TreeItem item) const { return Row(item).children; }
    const std::vector<TreeItem>& Roots() const { return m_roots; }
    TreeItem Root(FlashFamily family) const;
    // The family of a root; none for any other row.
    std::optional<FlashFamily> RootFamily(TreeItem item) const;

    // Column texts: a column the row does not have reads empty; setting one beyond the last adds empty
    // columns up to it. False when there is no such row.
    std::string GetCellText(TreeItem item, int column) const;
    bool SetCellText(TreeItem item, int column, const std::string& text);

    // Selection. Select is what the keyboard and the right button do; LeftClick also reads the row's
    // key: after a flash row a key is available, after any other row none is.
    TreeItem Selected() const { return m_selected; }
    void Select(TreeItem item);
    void LeftClick(TreeItem item);
    void ClearSelection() { Select(kNoTreeItem); }
    // Hands out the key of the last left-clicked flash row, once.
    bool TakeFlashKey(FlashDeviceId& key);

    // The key a row's texts name: columns 1 to 5 read as hexadecimal (manufacturer id, device ids 0
    // to 3), each cut to 16 bits.
    FlashDeviceId RowKey(TreeItem item) const;

private:
    struct RowData {
        TreeRowKind kind;
        TreeItem parent;
        std::optional<FlashFamily> family; // roots only
        std::vector<std::string> texts;
        std::vector<TreeItem> children;
    };
    const RowData& Row(TreeItem item) const { return m_rows.at(static_cast<std::size_t>(item)); }
    TreeItem Insert(TreeRowKind kind, const std::string& text, TreeItem parent,
                    std::optional<FlashFamily> family);

    IFlashDbTreeView* m_view = nullptr;
    std::vector<TreeColumn> m_columns;
    std::vector<RowData> m_rows;
    std::vector<TreeItem> m_roots;
    TreeItem m_selected = kNoTreeItem;
    FlashDeviceId m_key{};
    bool m_keyAvailable = false;
};

// A flash row's device id 0 is neither 0 nor 0xFF (a valid record never has such a value); roots and
// folders read 0.
bool IsFlashRowKey(const FlashDeviceId& key);
