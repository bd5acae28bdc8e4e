/*
 * Holds the state of a main window in maps and vectors, so its logic can run without widgets. The
 * constructor fills the controls from the template; later lookups add none, so a setter given an
 * unknown control id does nothing and a getter returns a default. A trace page must be created
 * before it takes lines or a tab. Tree items are nodes keyed by a running number, linked both ways
 * through parent and children, with kTreeRoot standing for the top level and for "no item".
 */
#include "FakeMainView.h"

#include "core/MainTemplate.h"

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char may hold for non-ASCII text.
bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

FakeMainView::FakeMainView() : m_title("Ostrel") {
    for (const MainControl& c : MainControls()) {
        // Entries with id 0 get no state: they would all share one key in the map.
        if (c.id == 0) {
            continue;
        }
        Control& control = m_controls[c.id];
        control.enabled = (c.flags & kDisabled) == 0;
        control.visible = (c.flags & kHidden) == 0;
        control.checked = (c.flags & kChecked) != 0;
        control.readOnly = (c.flags & kReadOnly) != 0;
        control.text = c.text;
    }
}

FakeMainView::Control* FakeMainView::Find(int id) {
    const auto it = m_controls.find(id);
    return it != m_controls.end() ? &it->second : nullptr;
}

const FakeMainView::Control* FakeMainView::Find(int id) const {
    const auto it = m_controls.find(id);
    return it != m_controls.end() ? &it->second : nullptr;
}

void FakeMainView::SetEnabled(int id, bool enabled) {
    if (Control* c = Find(id)) {
        c->enabled = enabled;
    }
}

bool FakeMainView::IsEnabled(int id) const {
    const Control* c = Find(id);
    return c != nullptr && c->enabled;
}

void FakeMainView::SetVisible(int id, bool visible) {
    if (Control* c = Find(id)) {
        c->visible = visible;
    }
}

bool FakeMainView::IsVisible(int id) const {
    const Control* c = Find(id);
    return c != nullptr && c->visible;
}

void FakeMainView::SetText(int id, const std::string& text) {
    const MainControl* t = FindMainControl(id);
    Control* c = Find(id);
    // A list's text is that of its selected entry, so setting it directly is ignored.
    if (c != nullptr && t != nullptr && t->kind != MainControlKind::List) {
        c->text = text;
    }
}

std::string FakeMainView::Text(int id) const {
    const Control* c = Find(id);
    if (c == nullptr) {
        return {};
    }
    const MainControl* t = FindMainControl(id);
    if (t != nullptr && t->kind == MainControlKind::List) {
        // The index needs no upper check here: SetCurSel stores only a valid index or -1,
        // ResetContent goes back to -1, and AddEntry moves the selection along with its entry.
        return c->selected >= 0 ? c->entries[static_cast<std::size_t>(c->selected)].text : std::string();
    }
    return c->text;
}

void FakeMainView::SetChecked(int id, bool checked) {
    const MainControl* t = FindMainControl(id);
    // Other kinds of control ignore the call. Checking a radio button clears no other one.
    if (Control* c = Find(id); c != nullptr && t != nullptr &&
                               (t->kind == MainControlKind::Check || t->kind == MainControlKind::Radio)) {
        c->checked = checked;
    }
}

bool FakeMainView::IsChecked(int id) const {
    const Control* c = Find(id);
    return c != nullptr && c->checked;
}

void FakeMainView::SetReadOnly(int id, bool readOnly) {
    if (Control* c = Find(id)) {
        c->readOnly = readOnly;
    }
}

bool FakeMainView::IsReadOnly(int id) const {
    const Control* c = Find(id);
    return c != nullptr && c->readOnly;
}

void FakeMainView::ResetContent(int id) {
    if (Control* c = Find(id)) {
        c->entries.clear();
        c->selected = -1;
    }
}

// Returns the index where the entry landed, which in a sorted list need not be the end, or -1 for
// an unknown control.
int FakeMainView::AddEntry(int id, const std::string& text, int data) {
    Control* c = Find(id);
    if (c == nullptr) {
        return -1;
    }
    std::size_t index = c->entries.size();
    if (mainctl::IsSortedList(id)) {
        index = 0;
        // Stops before the first entry that sorts after the text, so equal texts keep their order
        // of arrival. With "Alpha" and "beta" present, "Azure" goes to index 1, and "BETA" after
        // that to index 3.
        while (index < c->entries.size() && !LessNoCase(text, c->entries[index].text)) {
            ++index;
        }
    }
    c->entries.insert(c->entries.begin() + static_cast<std::ptrdiff_t>(index), Entry{text, data});
    // Keeps the same entry selected when the new one goes in at or before it: selection 1 becomes
    // 2 after an insert at 1. No selection (-1) is below every index and stays.
    if (c->selected >= static_cast<int>(index)) {
        ++c->selected;
    }
    return static_cast<int>(index);
}

int FakeMainView::EntryCount(int id) const {
    const Control* c = Find(id);
    return c != nullptr ? static_cast<int>(c->entries.size()) : 0;
}

std::string FakeMainView::EntryText(int id, int index) const {
    const Control* c = Find(id);
    return c != nullptr && index >= 0 && index < static_cast<int>(c->entries.size())
               ? c->entries[static_cast<std::size_t>(index)].text
               : std::string();
}

int FakeMainView::EntryData(int id, int index) const {
    const Control* c = Find(id);
    return c != nullptr && index >= 0 && index < static_cast<int>(c->entries.size())
               ? c->entries[static_cast<std::size_t>(index)].data
               : 0;
}

void FakeMainView::SetCurSel(int id, int index) {
    if (Control* c = Find(id)) {
        // An index outside the list clears the selection instead of being clamped.
        c->selected = index >= 0 && index < static_cast<int>(c->entries.size()) ? index : -1;
    }
}

int FakeMainView::CurSel(int id) const {
    const Control* c = Find(id);
    return c != nullptr ? c->selected : -1;
}

std::vector<FakeMainView::Entry> FakeMainView::Entries(int id) const {
    const Control* c = Find(id);
    return c != nullptr ? c->entries : std::vector<Entry>{};
}

void FakeMainView::SetBarRange(int id, int low, int high) {
    if (Control* c = Find(id)) {
        c->low = low;
        c->high = high;
        // std::clamp is undefined when the upper bound is below the lower one, so a reversed range
        // collapses to its low end: 10 to 5 gives position 10. The position is pulled into the new
        // range at once.
        c->pos = std::clamp(c->pos, low, std::max(low, high));
    }
}

void FakeMainView::SetBarPos(int id, int pos) {
    if (Control* c = Find(id)) {
        // With the initial range of 0 to 100, a position of 150 is stored as 100.
        c->pos = std::clamp(pos, c->low, std::max(c->low, c->high));
    }
}

int FakeMainView::BarPos(int id) const {
    const Control* c = Find(id);
    return c != nullptr ? c->pos : 0;
}

void FakeMainView::SetLampColour(int id, uint32_t colour) {
    const MainControl* t = FindMainControl(id);
    if (Control* c = Find(id); c != nullptr && t != nullptr && t->kind == MainControlKind::Lamp) {
        c->lamp = colour;
    }
}

uint32_t FakeMainView::LampColour(int id) const {
    const Control* c = Find(id);
    return c != nullptr ? c->lamp : 0;
}

void FakeMainView::CreatePage(int page) {
    if (page >= 0 && page < mainctl::kSlotCount) {
        // Creating a page that already exists keeps its lines and its count of list set-ups.
        m_pages[page].created = true;
    }
}

void FakeMainView::RemovePage(int page) {
    m_pages.erase(page); // a destroyed page loses its lines
}

void FakeMainView::InitPageList(int page) {
    // Looked up with find, since operator[] would add an entry for a page that was never created.
    const auto it = m_pages.find(page);
    if (it != m_pages.end() && it->second.created) {
        ++it->second.inits;
    }
}

bool FakeMainView::PageCreated(int page) const {
    const auto it = m_pages.find(page);
    return it != m_pages.end() && it->second.created;
}

int FakeMainView::PageInitCount(int page) const {
    const auto it = m_pages.find(page);
    return it != m_pages.end() ? it->second.inits : 0;
}

void FakeMainView::InsertTab(int index, const std::string& text) {
    // The index is both the page number and the wanted tab position, so a tab needs its page
    // first.
    if (!PageCreated(index)) {
        return;
    }
    // A position past the end is appended: with page 5 created and two tabs present, the new tab
    // lands at 2.
    const std::size_t at = std::min(static_cast<std::size_t>(std::max(index, 0)), m_tabs.size());
    m_tabs.insert(m_tabs.begin() + static_cast<std::ptrdiff_t>(at), text);
    // The first tab inserted becomes the current one.
    if (m_currentTab < 0) {
        m_currentTab = 0;
    }
}

void FakeMainView::DeleteTab(int index) {
    if (index < 0 || index >= static_cast<int>(m_tabs.size())) {
        return;
    }
    m_tabs.erase(m_tabs.begin() + index);
    // A current index past the new end moves to the last tab; deleting the only tab gives -1.
    if (m_currentTab >= static_cast<int>(m_tabs.size())) {
        m_currentTab = static_cast<int>(m_tabs.size()) - 1;
    }
}

void FakeMainView::DeleteAllTabs() {
    m_tabs.clear();
    m_currentTab = -1;
}

void FakeMainView::AddTrace(int page, const std::string& text, int level) {
    const auto it = m_pages.find(page);
    if (it != m_pages.end() && it->second.created) {
        it->second.lines.push_back({text, level});
    }
}

// Returns a copy, so the lines a test holds outlast RemovePage.
std::vector<FakeMainView::Line> FakeMainView::PageLines(int page) const {
    const auto it = m_pages.find(page);
    return it != m_pages.end() ? it->second.lines : std::vector<Line>{};
}

std::vector<std::string> FakeMainView::PageTexts(int page) const {
    std::vector<std::string> texts;
    for (const Line& line : PageLines(page)) {
        texts.push_back(line.text);
    }
    return texts;
}

const FakeMainView::Node* FakeMainView::FindNode(TreeItem item) const {
    const auto it = m_nodes.find(item);
    return it != m_nodes.end() ? &it->second : nullptr;
}

FakeMainView::Node* FakeMainView::FindNode(TreeItem item) {
    const auto it = m_nodes.find(item);
    return it != m_nodes.end() ? &it->second : nullptr;
}

// The item counter is not reset, so an item number kept from before the clear never matches a
// newer item.
void FakeMainView::DeleteAllItems() {
    m_nodes.clear();
    m_roots.clear();
    m_selected = kTreeRoot;
}

TreeItem FakeMainView::InsertItem(TreeItem parent, const std::string& text) {
    // An unknown parent inserts nothing and yields kTreeRoot, while a null parentNode past the
    // check below means the top level.
    Node* parentNode = parent == kTreeRoot ? nullptr : FindNode(parent);
    if (parent != kTreeRoot && parentNode == nullptr) {
        return kTreeRoot;
    }
    const TreeItem item = m_nextItem++;
    (parentNode != nullptr ? parentNode->children : m_roots).push_back(item);
    // The values follow the member order of Node: text, parent, children, expanded, bold,
    // highlighted.
    m_nodes[item] = Node{text, parent, {}, false, false, false};
    return item;
}

std::vector<TreeItem> FakeMainView::ChildItems(TreeItem parent) const {
    if (parent == kTreeRoot) {
        return m_roots;
    }
    const Node* node = FindNode(parent);
    return node != nullptr ? node->children : std::vector<TreeItem>{};
}

TreeItem FakeMainView::ParentItem(TreeItem item) const {
    const Node* node = FindNode(item);
    // kTreeRoot comes back both for a top-level item and for an unknown one.
    return node != nullptr ? node->parent : kTreeRoot;
}

std::string FakeMainView::ItemText(TreeItem item) const {
    const Node* node = FindNode(item);
    return node != nullptr ? node->text : std::string();
}

void FakeMainView::ExpandItem(TreeItem item, bool expand) {
    if (Node* node = FindNode(item)) {
        node->expanded = expand;
    }
}

bool FakeMainView::IsItemExpanded(TreeItem item) const {
    const Node* node = FindNode(item);
    return node != nullptr && node->expanded;
}

void FakeMainView::SetItemBold(TreeItem item, bool bold) {
    if (Node* node = FindNode(item)) {
        node->bold = bold;
    }
}

bool FakeMainView::IsItemBold(TreeItem item) const {
    const Node* node = FindNode(item);
    return node != nullptr && node->bold;
}

void FakeMainView::SetItemHighlighted(TreeItem item, bool highlighted) {
    if (Node* node = FindNode(item)) {
        node->highlighted = highlighted;
    }
}

bool FakeMainView::IsItemHighlighted(TreeItem item) const {
    const Node* node = FindNode(item);
    return node != nullptr && node->highlighted;
}

void FakeMainView::SelectItem(TreeItem item) {
    // An unknown item clears the selection rather than keeping the earlier one.
    m_selected = FindNode(item) != nullptr ? item : kTreeRoot;
}

} // namespace testsupport
