#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Control ids of the main window (dialog 102). Every control carries its id as its object name, "c<id>".
namespace mainctl {
enum : int {
    Location = 1004,      // combo, sorted
    Address = 1006,       // edit "Address (Hex.)", 10 characters
    ComPort1 = 1007,      // combo, serial device 1
    Speed = 1008,         // combo
    ComPort2 = 1009,      // combo, serial device 2
    ComPort3 = 1010,      // combo, serial device 3
    EraseOption = 1012,   // combo "Erase Option "
    Offset = 1013,        // edit "Offset (Hex.)", 10 characters
    AppFile = 1014,       // edit, application or main partition-table file
    Length = 1015,        // edit "Length (Hex.)", 10 characters
    BrowseApp = 1016,     // button "&Browse ..."
    Start = 1017,         // button "&START" / "STOP"
    Progress0 = 1018,     // progress bar of slot 0
    Advanced = 1019,      // button "&Advanced ..."
    ComPort4 = 1020,      // combo, serial device 4
    UsbViewer = 1021,     // button "&Usb Viewer"
    FlashDbViewer = 1022, // button "&FlashDatabase Viewer"
    UploadMode = 1023,    // combo "Upload Mode"
    RemoveApp = 1024,     // button "&Remove"
    Security = 1025,      // button "Security ..."
    PageSize = 1026,      // combo "Page size (File System)"
    BrowseTolvo = 1027,   // button "&Browse ..." of the Tolvo table file
    TolvoFile = 1028,     // edit, Tolvo partition-table file
    SetModel = 1029,      // button "SET Model"
    Erase = 1044,         // check box "&Erase"
    Write = 1045,         // check box "&Write"
    Exec = 1046,          // check box "E&xec"
    Upload = 1047,        // check box "&Upload"
    BurnOtp = 1048,       // check box "&BurnOtp"
    Usb = 1050,           // radio "USB"
    Rs232c = 1051,        // radio "RS232C"
    CalcSign = 1059,      // check box "&CalcSign"
    SwBackdoor = 1060,    // check box "Sw backdoor"
    MainTable = 1061,     // button "Main Partition Table"
    SkipLoaderDwl = 1062, // check box "Skip loader dwl"
    TolvoTable = 1063,    // button "Tolvo Partition Table"
    MainSelected = 1064,  // check box "Main"
    TolvoSelected = 1065, // check box "Tolvo"
    Verify = 1069,        // check box "&Verify"
    TraceTabs = 1073,     // tab control "Download Status"
    DeviceCount = 1078,   // edit "Enter the Max Nb. of Devices to Flash:"
    Progress1 = 1079,     // progress bars of slots 1 to 4
    Progress2 = 1080,
    Progress3 = 1081,
    Progress4 = 1082,
    Progress6 = 1083, // slot 6 (numbered out of order, placed in order)
    Progress5 = 1084, // slot 5
    Progress7 = 1085,
    Lamp0 = 1094, // status lamps of slots 0 to 7: 1094 .. 1101
    Lamp7 = 1101,
    Tree = 1112,                 // target tree
    CheckCrc = 1114,             // check box "&Check CRC on Partitions"
    SpecificLocationType = 1115, // combo
    EraseLabel = 1116,           // label above the erase list ("Erase option" / "Upload option")
    FileExplorer = 1119,         // check box "&File Explorer"
    ReadOtp = 1135,              // check box "&ReadOtp"
    Help = 1161,                 // button "?"
    PageSizeLabel = 1176,        // label "Page size (File System)"
};

inline constexpr int kSlotCount = 8;
// Slot i's progress bar and status lamp; the bars stand left to right in slot order.
inline constexpr std::array<int, kSlotCount> kProgressBars = {Progress0, Progress1, Progress2, Progress3,
                                                              Progress4, Progress5, Progress6, Progress7};
inline constexpr std::array<int, kSlotCount> kLamps = {1094, 1095, 1096, 1097, 1098, 1099, 1100, 1101};
// The serial devices' COM-port lists.
inline constexpr std::array<int, 4> kComPorts = {ComPort1, ComPort2, ComPort3, ComPort4};

// Lists that keep their entries sorted (without regard to ASCII case).
constexpr bool IsSortedList(int id) {
    return id == Location;
}
} // namespace mainctl

// Lamp colours, COLORREF 0x00BBGGRR.
inline constexpr uint32_t kLampWhite = 0xFFFFFF;
inline constexpr uint32_t kLampBlue = 0xFF0000;
inline constexpr uint32_t kLampYellow = 0x00FFFF;
inline constexpr uint32_t kLampRed = 0x0000FF;
inline constexpr uint32_t kLampAzure = 0xFF8000;

// An item of the target tree; 0 stands for the tree's root (and for "no item").
using TreeItem = int;
inline constexpr TreeItem kTreeRoot = 0;

// The main window as its logic sees it: controls by id, no Qt. The dialog (CKorvaneAppDlg) implements
// it over its widgets, tests over a FakeMainView. Calls the operator could not make (an id the window
// lacks, an item or index that does not exist) change nothing and read as empty, 0 or false.
// Changes made through this interface never run the window's own handlers: those answer the operator.
class IMainView {
public:
    virtual ~IMainView() = default;

    // Every control.
    virtual void SetEnabled(int id, bool enabled) = 0;
    virtual bool IsEnabled(int id) const = 0;
    virtual void SetVisible(int id, bool visible) = 0;
    virtual bool IsVisible(int id) const = 0;
    virtual void SetFocus(int id) = 0;
    // Caption of a button, check box, radio button or label; text of an edit; the selected entry's text
    // of a list (reading only: a list's text is set by selecting an entry).
    virtual void SetText(int id, const std::string& text) = 0;
    virtual std::string Text(int id) const = 0;

    // Check boxes and radio buttons.
    virtual void SetChecked(int id, bool checked) = 0;
    virtual bool IsChecked(int id) const = 0;

    // Edits.
    virtual void SetReadOnly(int id, bool readOnly) = 0;
    virtual bool IsReadOnly(int id) const = 0;

    // Lists (drop-down combo boxes): entries with an int of item data each; index -1 is no selection.
    virtual void ResetContent(int id) = 0;
    // Appends the entry (a sorted list inserts it in order); returns its index.
    virtual int AddEntry(int id, const std::string& text, int data) = 0;
    virtual int EntryCount(int id) const = 0;
    virtual std::string EntryText(int id, int index) const = 0;
    virtual int EntryData(int id, int index) const = 0;
    virtual void SetCurSel(int id, int index) = 0;
    virtual int CurSel(int id) const = 0;

    // Progress bars.
    virtual void SetBarRange(int id, int low, int high) = 0;
    virtual void SetBarPos(int id, int pos) = 0;
    virtual int BarPos(int id) const = 0;

    // Status lamps: background colour as COLORREF.
    virtual void SetLampColour(int id, uint32_t colour) = 0;
    virtual uint32_t LampColour(int id) const = 0;

    // The tab control 1073 and its trace pages; page i belongs to slot i (0..7).
    virtual void CreatePage(int page) = 0;
    virtual void RemovePage(int page) = 0;
    virtual void InitPageList(int page) = 0;
    virtual void ShowCurrentPage() = 0;
    // Inserts the tab of a created page at `index` (the page of that slot).
    virtual void InsertTab(int index, const std::string& text) = 0;
    virtual void DeleteTab(int index) = 0;
    virtual void DeleteAllTabs() = 0;
    virtual int TabCount() const = 0;
    virtual int CurrentTab() const = 0;
    // Appends a line to a page (levels: 1 information, 2 error, 3 status, 4 warning); a page that was
    // not created drops it, a page hides status lines.
    virtual void AddTrace(int page, const std::string& text, int level) = 0;

    // The target tree 1112.
    virtual void DeleteAllItems() = 0;
    // Appends an item as the last child of `parent`; returns it.
    virtual TreeItem InsertItem(TreeItem parent, const std::string& text) = 0;
    virtual std::vector<TreeItem> ChildItems(TreeItem parent) const = 0;
    virtual TreeItem ParentItem(TreeItem item) const = 0;
    virtual std::string ItemText(TreeItem item) const = 0;
    virtual void ExpandItem(TreeItem item, bool expand) = 0;
    virtual bool IsItemExpanded(TreeItem item) const = 0;
    virtual void SetItemBold(TreeItem item, bool bold) = 0;
    virtual bool IsItemBold(TreeItem item) const = 0;
    // The marked state of an item (the current target's leaf), drawn whatever the selection is.
    virtual void SetItemHighlighted(TreeItem item, bool highlighted) = 0;
    virtual bool IsItemHighlighted(TreeItem item) const = 0;
    // The tree's selection (the item the operator is on); kTreeRoot for none.
    virtual void SelectItem(TreeItem item) = 0;
    virtual TreeItem SelectedItem() const = 0;

    // The window's title.
    virtual void SetTitle(const std::string& title) = 0;
    virtual std::string Title() const = 0;
};
