#pragma once

#include "core/MainView.h"
#include "core/WaitBox.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The main window without widgets, for tests of its logic: every control of the template in the state
// the template gives it, changed only through IMainView. Trace pages keep every line given to them,
// with its level (status lines too: the page's own rules are the trace page's tests).
class FakeMainView : public IMainView {
public:
    struct Line {
        std::string text;
        int level = 0;
        bool operator==(const Line&) const = default;
    };
    struct Entry {
        std::string text;
        int data = 0;
    };

    FakeMainView();

    // The lines a page received (created or not: a page that was never created keeps none).
    std::vector<Line> PageLines(int page) const;
    // The texts alone.
    std::vector<std::string> PageTexts(int page) const;
    bool PageCreated(int page) const;
    int PageInitCount(int page) const;
    std::vector<std::string> TabTexts() const { return m_tabs; }
    int FocusedControl() const { return m_focus; }
    std::vector<Entry> Entries(int id) const;

    void SetEnabled(int id, bool enabled) override;
    bool IsEnabled(int id) const override;
    void SetVisible(int id, bool visible) override;
    bool IsVisible(int id) const override;
    void SetFocus(int id) override { m_focus = id; }
    void SetText(int id, const std::string& text) override;
    std::string Text(int id) const override;
    void SetChecked(int id, bool checked) override;
    bool IsChecked(int id) const override;
    void SetReadOnly(int id, bool readOnly) override;
    bool IsReadOnly(int id) const override;
    void ResetContent(int id) override;
    int AddEntry(int id, const std::string& text, int data) override;
    int EntryCount(int id) const override;
    std::string EntryText(int id, int index) const override;
    int EntryData(int id, int index) const override;
    void SetCurSel(int id, int index) override;
    int CurSel(int id) const override;
    void SetBarRange(int id, int low, int high) override;
    void SetBarPos(int id, int pos) override;
    int BarPos(int id) const override;
    void SetLampColour(int id, uint32_t colour) override;
    uint32_t LampColour(int id) const override;
    void CreatePage(int page) override;
    void RemovePage(int page) override;
    void InitPageList(int page) override;
    void ShowCurrentPage() override {}
    void InsertTab(int index, const std::string& text) override;
    void DeleteTab(int index) override;
    void DeleteAllTabs() override;
    int TabCount() const override { return static_cast<int>(m_tabs.size()); }
    int CurrentTab() const override { return m_currentTab; }
    void AddTrace(int page, const std::string& text, int level) override;
    void DeleteAllItems() override;
    TreeItem InsertItem(TreeItem parent, const std::string& text) override;
    std::vector<TreeItem> ChildItems(TreeItem parent) const override;
    TreeItem ParentItem(TreeItem item) const override;
    std::string ItemText(TreeItem item) const override;
    void ExpandItem(TreeItem item, bool expand) override;
    bool IsItemExpanded(TreeItem item) const override;
    void SetItemBold(TreeItem item, bool bold) override;
    bool IsItemBold(TreeItem item) const override;
    void SetItemHighlighted(TreeItem item, bool highlighted) override;
    bool IsItemHighlighted(TreeItem item) const override;
    void SelectItem(TreeItem item) override;
    TreeItem SelectedItem() const override { return m_selected; }
    void SetTitle(const std::string& title) override { m_title = title; }
    std::string Title() const override { return m_title; }

    // The tab the operator clicks (no handler runs).
    void ClickTab(int index) { m_currentTab = index; }

private:
    struct Control {
        bool enabled = true;
        bool visible = true;
        bool checked = false;
        bool readOnly = false;
        std::string text;
        std::vector<Entry> entries;
        int selected = -1;
        int low = 0, high = 100, pos = 0;
        uint32_t lamp = 0;
    };
    struct Page {
        bool created = false;
        int inits = 0;
        std::vector<Line> lines;
    };
    struct Node {
        std::string text;
        TreeItem parent = kTreeRoot;
        std::vector<TreeItem> children;
        bool expanded = false, bold = false, highlighted = false;
    };

    Control* Find(int id);
    const Control* Find(int id) const;
    const Node* FindNode(TreeItem item) const;
    Node* FindNode(TreeItem item);

    std::map<int, Control> m_controls;
    std::map<int, Page> m_pages;
    std::vector<std::string> m_tabs;
    int m_currentTab = -1;
    std::map<TreeItem, Node> m_nodes;
    std::vector<TreeItem> m_roots;
    TreeItem m_nextItem = 1;
    TreeItem m_selected = kTreeRoot;
    std::string m_title;
    int m_focus = 0;
};

// The "Wait..." box without a window: what it showed, in order.
class FakeWaitBox : public IWaitBox {
public:
    void Show(const std::string& caption) override {
        m_shown = true;
        m_history.push_back("show " + caption);
    }
    void SetText(const std::string& text) override { m_history.push_back(text); }
    void SetCancel(std::function<void()> cancel) override { m_cancel = std::move(cancel); }
    void Close() override {
        m_shown = false;
        m_cancel = nullptr;
        m_history.push_back("close");
    }
    bool Shown() const { return m_shown; }
    // The operator's Escape on the box, or its close button: false when its step takes no cancel (the
    // box stays).
    bool RequestCancel() {
        m_history.push_back("cancel asked");
        if (!m_cancel) {
            return false;
        }
        const std::function<void()> cancel = std::move(m_cancel);
        m_cancel = nullptr;
        cancel();
        return true;
    }
    const std::vector<std::string>& History() const { return m_history; }

private:
    bool m_shown = false;
    std::vector<std::string> m_history;
    std::function<void()> m_cancel;
};

} // namespace testsupport
