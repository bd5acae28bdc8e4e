#pragma once

#include "app/KorvaneAppCore.h"
#include "core/FlashDbBinding.h"
#include "core/MainTemplate.h"
#include "core/MainView.h"

#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

class CQtTableDialogs;
class CQtTargetSettingsDialogs;
class CTraceListTabCtrl;
class CUsbViewerDlg;
class CWaitDlg;
class QAction;
class QTreeWidget;
class QTreeWidgetItem;

namespace platform::ui {
class IDialogs;
}

// The main window (dialog 102 with menu 134): every control of the template, named "c<id>", over the
// logic of CKorvaneAppCore. The File menu's Quit and the close box save the settings before the window
// ends; Escape ends it without.
class CKorvaneAppDlg : public QDialog, public IMainView {
    Q_OBJECT
public:
    static constexpr int kMenuQuit = 32771;
    static constexpr int kMenuAbout = 32772;
    static constexpr int kMenuUserManual = 32790;

    struct Options {
        CFlashDbBinding flashDb; // as the program loaded it
        std::unique_ptr<ISlotWorkers> sequencers;
        std::filesystem::path workDir;
        platform::ui::IDialogs* dialogs = nullptr; // null: real message boxes over this window
        const ISystemInfo* system = nullptr;       // null: this computer
        uint32_t reconnectMs = CSlotMachine::kDefaultReconnectMs;
        HoldRunner holdRunner; // empty: START's hold itself
    };
    // The timer of the core's Tick.
    static constexpr int kTickMs = 100;

    explicit CKorvaneAppDlg(Options options, QWidget* parent = nullptr);
    ~CKorvaneAppDlg() override;

    // Runs the window's initialisation; false when it stopped early (the window is then locked).
    bool OnInitDialog();

    CKorvaneAppCore& Core() { return *m_core; }
    QWidget* Control(int id) const;
    QAction* MenuCommand(int id) const;
    CTraceListTabCtrl* TraceTabs() const { return m_tabs; }
    CUsbViewerDlg* UsbViewer() const;
    int ControlId(const QObject* widget) const;

    // What runs when the operator acts on a control: a click (buttons, check boxes, radio buttons, a tab),
    // a new selection (lists, the tree) or an edit of the text (edits). Replaces an earlier handler.
    void SetHandler(int id, std::function<void()> handler);

    // IMainView
    void SetEnabled(int id, bool enabled) override;
    bool IsEnabled(int id) const override;
    void SetVisible(int id, bool visible) override;
    bool IsVisible(int id) const override;
    void SetFocus(int id) override;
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
    void ShowCurrentPage() override;
    void InsertTab(int index, const std::string& text) override;
    void DeleteTab(int index) override;
    void DeleteAllTabs() override;
    int TabCount() const override;
    int CurrentTab() const override;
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
    TreeItem SelectedItem() const override;
    void SetTitle(const std::string& title) override;
    std::string Title() const override;

public slots:
    void OnMenuQuit();
    void OnMenuAbout();
    void OnMenuUserManual();
    void OnUsbViewer();
    void OnContextHelpButton();

    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Build();
    QWidget* MakeControl(QWidget* client, const MainControl& c);
    void BuildMenu();
    void ConnectPanel();
    // The link choice, the serial ports, the backdoor, Skip loader dwl and SET Model.
    void ConnectDevices();
    void Connect(int id, QWidget* widget);
    void Fire(int id);
    void OnRadioClicked(int id);
    QTreeWidgetItem* Item(TreeItem item) const;
    template <class W>
    W* As(int id) const;

    std::unique_ptr<platform::ui::IDialogs> m_ownDialogs;
    platform::ui::IDialogs* m_givenDialogs = nullptr; // the caller's, handed on to the settings dialogs
    std::unique_ptr<ISystemInfo> m_ownSystem;
    CWaitDlg* m_waitDlg = nullptr;
    std::map<int, QWidget*> m_controls;
    std::map<int, QAction*> m_menu;
    std::map<int, std::function<void()>> m_handlers;
    std::map<int, uint32_t> m_lampColours;
    CTraceListTabCtrl* m_tabs = nullptr;
    QTreeWidget* m_tree = nullptr;
    std::map<TreeItem, QTreeWidgetItem*> m_items;
    TreeItem m_nextItem = 1;
    bool m_treeByProgram = false;
    bool m_inDone = false;
    QPointer<CUsbViewerDlg> m_usbViewer;
    std::unique_ptr<CQtTableDialogs> m_tableDialogs;
    std::unique_ptr<CQtTargetSettingsDialogs> m_settingsDialogs;
    std::unique_ptr<CKorvaneAppCore> m_core;
};
