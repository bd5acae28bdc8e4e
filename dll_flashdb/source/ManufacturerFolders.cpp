/*
 * Linear lookups over the per-family lists, by id within one family or by tree item across all of
 * them, plus the append that fills them.
 */
#include "dll_flashdb/source/ManufacturerFolders.h"

const ManufacturerNode* CManufacturerFolders::Find(FlashFamily family, int manufId) const {
    for (const ManufacturerNode& node : List(family)) {
        if (node.ManufId == manufId) {
            // Points into the vector's storage, so a later Append to the same family can leave it
            // dangling.
            return &node;
        }
    }
    return nullptr;
}

const ManufacturerNode* CManufacturerFolders::FindFolder(TreeItem folder) const {
    for (const std::vector<ManufacturerNode>& list : m_lists) {
        for (const ManufacturerNode& node : list) {
            if (node.Folder == folder) {
                return &node;
            }
        }
    }
    return nullptr;
}

void CManufacturerFolders::Append(FlashFamily family, ManufacturerNode node) {
    m_lists[static_cast<std::size_t>(family)].push_back(std::move(node));
}
