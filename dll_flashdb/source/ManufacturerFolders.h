#pragma once

#include "dll_flashdb/source/FlashDbTree.h"
#include "dll_flashdb/source/FlashDlgMode.h"

#include <string>
#include <vector>

// One manufacturer folder of one family in the editor's tree.
struct ManufacturerNode {
    int ManufId = 0;
    std::string Name;
    TreeItem Folder = kNoTreeItem;
};

// The editor's manufacturer folders, one list per family, in the order the folders were made. The
// lists grow as needed: the database allows 50 manufacturers, all of which may have a folder in every
// family.
class CManufacturerFolders {
public:
    // The first node of the family with this id, or null.
    const ManufacturerNode* Find(FlashFamily family, int manufId) const;
    // The node whose folder is `folder`, in any family, or null.
    const ManufacturerNode* FindFolder(TreeItem folder) const;
    void Append(FlashFamily family, ManufacturerNode node);
    const std::vector<ManufacturerNode>& List(FlashFamily family) const {
        return m_lists[static_cast<std::size_t>(family)];
    }

private:
    std::array<std::vector<ManufacturerNode>, 3> m_lists;
};
