/*
 * Keeps the trace pages by slot and shows them as tabs. A page and its tab live apart: CreatePage
 * makes a hidden page without a tab, InsertTab needs that page to exist, and taking a tab away
 * leaves the page and its lines in place until RemovePage deletes it.
 */
#include "app_tracedebug/source/TraceListTabCtrl.h"

CTraceListTabCtrl::CTraceListTabCtrl(QWidget* parent) : QTabWidget(parent) {
    setObjectName(QStringLiteral("c1073"));
    setDocumentMode(false);
    setUsesScrollButtons(true);
}

int CTraceListTabCtrl::PreparePage(int page) {
    return page;
}

void CTraceListTabCtrl::CreatePage(int page) {
    if (!InRange(page) || m_pages[static_cast<std::size_t>(page)] != nullptr) {
        return;
    }
    auto* dlg = new CTraceDlg(this);
    dlg->setObjectName(QStringLiteral("page%1").arg(page));
    dlg->hide();
    m_pages[static_cast<std::size_t>(page)] = dlg;
    ++m_nPages;
}

void CTraceListTabCtrl::RemovePage(int page) {
    if (!InRange(page)) {
        return;
    }
    CTraceDlg* dlg = m_pages[static_cast<std::size_t>(page)];
    if (dlg == nullptr) {
        return;
    }
    // The tab is looked up and removed while the page still exists; a page without a tab gives -1.
    const int index = indexOf(dlg);
    if (index >= 0) {
        removeTab(index);
    }
    m_pages[static_cast<std::size_t>(page)] = nullptr;
    delete dlg;
    --m_nPages;
}

void CTraceListTabCtrl::InitPageList(int page) {
    if (CTraceDlg* dlg = Page(page)) {
        dlg->InitList();
    }
}

void CTraceListTabCtrl::ShowCurrentPage() {
    if (QWidget* current = currentWidget()) {
        current->show();
    }
}

void CTraceListTabCtrl::InsertTab(int index, const std::string& text) {
    CTraceDlg* dlg = Page(index);
    if (dlg == nullptr || indexOf(dlg) >= 0) {
        return;
    }
    // With two tabs present, slot 5 is inserted at position 2, the end.
    insertTab(std::min(index, count()), dlg, QString::fromStdString(text));
}

void CTraceListTabCtrl::DeleteTab(int index) {
    if (index >= 0 && index < count()) {
        removeTab(index);
    }
}

void CTraceListTabCtrl::DeleteAllTabs() {
    // Removes the tabs only; m_pages and the page count stay as they are.
    clear();
}

CTraceDlg* CTraceListTabCtrl::Page(int page) const {
    return InRange(page) ? m_pages[static_cast<std::size_t>(page)].data() : nullptr;
}

void CTraceListTabCtrl::AddTrace(int page, const std::string& text, int level) {
    if (CTraceDlg* dlg = Page(page)) {
        dlg->AddTrace(text, level);
    }
}
