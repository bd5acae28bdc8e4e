/*
 * Keeps the editor's tree as plain data: rows sit in one vector, a handle is the row's index
 * there, and parents and children refer to each other by handle. Each change is stored first and
 * then reported to the view, if one is set, so the view can read the new state back. A left click
 * also turns the row's texts into a flash key, which waits until a command takes it.
 */
#include "dll_flashdb/source/FlashDbTree.h"

#include "dll_flashdb/source/HexText.h"

#include <stdexcept>

int CFlashDbTree::InsertColumn(const std::string& title, ColumnAlign align, int width) {
    m_columns.push_back({title, align, width});
    const int column = GetColumnCount() - 1;
    if (m_view != nullptr) {
        m_view->ColumnInserted(column);
    }
    return column;
}

TreeItem CFlashDbTree::Insert(TreeRowKind kind, const std::string& text, TreeItem parent,
                              std::optional<FlashFamily> family) {
    // Checked before anything is stored, so a bad parent leaves the tree unchanged.
    if (parent != kNoTreeItem && !IsItem(parent)) {
        throw std::out_of_range("no such tree row");
    }
    // The size before the push is the new index: after two roots, 0 and 1, a folder put under root
    // 0 gets handle 2, and root 0's children become {2}.
    const auto item = static_cast<TreeItem>(m_rows.size());
    m_rows.push_back({kind, parent, family, {text}, {}});
    if (parent == kNoTreeItem) {
        m_roots.push_back(item);
    } else {
        m_rows[static_cast<std::size_t>(parent)].children.push_back(item);
    }
    if (m_view != nullptr) {
        m_view->ItemInserted(item);
    }
    return item;
}

TreeItem CFlashDbTree::InsertRoot(FlashFamily family) {
    return Insert(TreeRowKind::Root, FamilyRootText(family), kNoTreeItem, family);
}

TreeItem CFlashDbTree::InsertFolder(const std::string& text, TreeItem parent) {
    return Insert(TreeRowKind::Folder, text, parent, std::nullopt);
}

TreeItem CFlashDbTree::InsertFlashRow(const std::string& text, TreeItem parent) {
    return Insert(TreeRowKind::Flash, text, parent, std::nullopt);
}

TreeItem CFlashDbTree::Root(FlashFamily family) const {
    for (TreeItem root : m_roots) {
        if (Row(root).family == family) {
            return root;
        }
    }
    return kNoTreeItem;
}

std::optional<FlashFamily> CFlashDbTree::RootFamily(TreeItem item) const {
    return IsItem(item) ? Row(item).family : std::nullopt;
}

std::string CFlashDbTree::GetCellText(TreeItem item, int column) const {
    if (!IsItem(item) || column < 0) {
        return {};
    }
    const std::vector<std::string>& texts = Row(item).texts;
    const auto c = static_cast<std::size_t>(column);
    return c < texts.size() ? texts[c] : std::string();
}

bool CFlashDbTree::SetCellText(TreeItem item, int column, const std::string& text) {
    if (!IsItem(item) || column < 0) {
        return false;
    }
    std::vector<std::string>& texts = m_rows[static_cast<std::size_t>(item)].texts;
    const auto c = static_cast<std::size_t>(column);
    // Writing column 5 of a row that has only its first text grows it to six cells, with columns 1
    // to 4 empty.
    if (c >= texts.size()) {
        texts.resize(c + 1);
    }
    texts[c] = text;
    if (m_view != nullptr) {
        m_view->CellChanged(item, column);
    }
    return true;
}

void CFlashDbTree::Select(TreeItem item) {
    if (item != kNoTreeItem && !IsItem(item)) {
        return;
    }
    // Selecting the current row again stays silent, so a view that answers the notification by
    // selecting the same row does not loop.
    if (item != m_selected) {
        m_selected = item;
        if (m_view != nullptr) {
            m_view->SelectionChanged(item);
        }
    }
}

void CFlashDbTree::LeftClick(TreeItem item) {
    if (!IsItem(item)) {
        return;
    }
    Select(item);
    // Read even when the selection did not change, so clicking the same row again makes its key
    // available once more. The key is a snapshot; later cell edits do not alter it.
    m_key = RowKey(item);
    m_keyAvailable = IsFlashRowKey(m_key);
}

// On false the caller's key is left untouched; a second call without a new click on a flash row
// returns false.
bool CFlashDbTree::TakeFlashKey(FlashDeviceId& key) {
    if (!m_keyAvailable) {
        return false;
    }
    key = m_key;
    m_keyAvailable = false;
    return true;
}

FlashDeviceId CFlashDbTree::RowKey(TreeItem item) const {
    auto cell = [&](int column) { return static_cast<uint16_t>(ReadHex(GetCellText(item, column))); };
    FlashDeviceId key{};
    key.ManufId = cell(1);
    key.DeviceId0 = cell(2);
    key.DeviceId1 = cell(3);
    key.DeviceId2 = cell(4);
    key.DeviceId3 = cell(5);
    return key;
}

bool IsFlashRowKey(const FlashDeviceId& key) {
    // Device id 0 alone decides; the manufacturer id and the other device ids may hold any value.
    return key.DeviceId0 != 0 && key.DeviceId0 != 0xFF;
}
