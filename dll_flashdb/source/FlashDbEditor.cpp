/*
 * Carries out the commands of the flash database editor and keeps its tree of family roots,
 * manufacturer folders and flash rows in step with the database. A command finds its target
 * through the selection or the last clicked row, runs a dialog on a copy of a record, passes the
 * result to the database and adds a row only once the database has accepted it. OnInitialUpdate
 * has to build the columns and roots before folders and rows can be added. The editor can become
 * detached while a dialog is open, so commands test for that again before they touch the database
 * or the tree.
 */
#include "dll_flashdb/source/FlashDbEditor.h"

#include "dll_flashdb/source/FlashDatabase.h"
#include "dll_flashdb/source/HexText.h"
#include "dll_flashdb/source/KvrDb.h"

#include <algorithm>
#include <array>

namespace {

constexpr char kSelectFlash[] = "Please select a flash!";
constexpr char kNoDialog[] = "Dialog box could not be created!";
constexpr char kModificationRefused[] = "Modification on the flash cannot be made";
constexpr char kSelectTree[] = "Please select a tree !";
constexpr char kInvalidTree[] = "Invalid tree";
constexpr char kSelectFamily[] = "Select a manufacturer family tree to add a flash !";
constexpr char kNoFlashCopied[] = "No flash selected";
constexpr char kOverwriteCaption[] = "Overwite";
constexpr char kOverwriteQuestion[] = "Are you sure to Overwrite the Default Database ?";
constexpr char kNameUpdated[] =
    "The Manufacturer name has been updated according to existing manufacturer ID in database";

// What Add manufacturer says for each refusal of the database.
struct ManufRefusal {
    int result;
    const char* message;
};
// An id known under another name and an entry already known are absent on purpose:
// AddManufacturerFolder goes on in both cases.
constexpr std::array<ManufRefusal, 4> kManufRefusals = {{
    {FLASHDB_LIST_FULL, "Manufacturer ID list is full"},
    {FLASHDB_MANUF_NAME_HELD, "The Manufacturer name exist with a different manufacturer ID in database"},
    {FLASHDB_MANUF_BAD_ID, "Manufacturer ID could not be 0x00 / 0xFF / 0xFFFF"},
    {FLASHDB_MANUF_BAD_NAME, "Manufacturer Name could not be null"},
}};

const std::vector<platform::ui::FileFilter> kCsvFilters = {
    {"CSV Files (*.csv)", "*.csv"},
    {"All Files (*.*)", "*.*"},
};

// Column 0 holds the flash name. The other five must stay in the order of the ids array in AddRow.
constexpr std::array<const char*, 6> kColumnTitles = {"Flash Type",       "Manufacturer ID",
                                                      "Flash Device ID0", "Flash Device ID1",
                                                      "Flash Device ID2", "Flash Device ID3"};
constexpr int kNameColumnWidth = 210;
constexpr int kIdColumnWidth = 100;

std::unique_ptr<CFlash> NewRecord(FlashFamily family) {
    switch (family) {
    case FlashFamily::Nor:
        return std::make_unique<CNorFlash>();
    case FlashFamily::Nand:
        return std::make_unique<CNandFlash>();
    case FlashFamily::Pellix:
        break;
    }
    // Stands outside the switch so that each path returns a record.
    return std::make_unique<CPellixFlash>();
}

// The database's add or replace operation of the record's own kind; a record of another class than
// its family is refused as not valid.
template <class Nor, class Nand, class Pellix>
int ByKind(const CFlash& record, FlashFamily family, Nor&& nor, Nand&& nand, Pellix&& pellix) {
    // Both the family and the class must agree before a callback runs, and at most one of the
    // three is called.
    switch (family) {
    case FlashFamily::Nor:
        if (const auto* r = dynamic_cast<const CNorFlash*>(&record)) {
            return nor(*r);
        }
        break;
    case FlashFamily::Nand:
        if (const auto* r = dynamic_cast<const CNandFlash*>(&record)) {
            return nand(*r);
        }
        break;
    case FlashFamily::Pellix:
        if (const auto* r = dynamic_cast<const CPellixFlash*>(&record)) {
            return pellix(*r);
        }
        break;
    }
    return FLASHDB_NOT_VALID;
}

int ManufIdOf(const std::string& text) {
    // Capped so that the cast cannot turn negative: FFFFFFFF becomes 0x7FFFFFFF, which the
    // database then refuses as beyond 16 bits.
    return static_cast<int>(std::min<uint32_t>(ReadHex(text), 0x7FFFFFFF));
}

} // namespace

std::string EditorTitle() {
    return std::string("Flash Database Editor - Version ") + kKvrDbVersion;
}

std::string AboutVersionLine() {
    return std::string(" Flash Database Editor Version ") + kKvrDbVersion + " ";
}

std::string AboutNotice() {
    return "Flash device database of the Korvane download tool";
}

// The database may be null. OnInitialUpdate then still sets up the columns and roots but adds no
// rows.
CFlashDbEditor::CFlashDbEditor(CFlashDatabase* db, CFlashDbTree& tree, platform::ui::IDialogs& dialogs,
                               IFlashDlgRunner& flashDialog, IFlashDbEditorFrame& frame)
    : m_db(db), m_tree(tree), m_dialogs(dialogs), m_flashDialog(flashDialog), m_frame(frame) {}

void CFlashDbEditor::OnInitialUpdate() {
    // The column count tells whether the set-up has been done, so a second call does not add the
    // columns and roots again.
    if (m_tree.GetColumnCount() == 0) {
        for (std::size_t c = 0; c < kColumnTitles.size(); ++c) {
            m_tree.InsertColumn(kColumnTitles[c], c == 0 ? ColumnAlign::Left : ColumnAlign::Right,
                                c == 0 ? kNameColumnWidth : kIdColumnWidth);
        }
        for (FlashFamily family : kFlashFamilies) {
            m_tree.InsertRoot(family);
        }
    }
    // The rows have a flag of their own: a call without a database leaves it unset, and a later
    // call can still fill the tree.
    if (m_db == nullptr || m_filled) {
        return;
    }
    m_filled = true;
    const int count = m_db->GetFlashCount();
    for (int i = 0; i < count; ++i) {
        if (const CFlash* record = m_db->GetFlash(i)) {
            AddRow(*record); // records of another memory type are not shown
        }
    }
}

// The tree and the folder list must be updated together. AddRow looks only in the list, and a
// folder missing from it would be created a second time.
TreeItem CFlashDbEditor::AddFolder(FlashFamily family, int manufId, const std::string& name) {
    const TreeItem folder = m_tree.InsertFolder(name, m_tree.Root(family));
    m_folders.Append(family, {manufId, name, folder});
    return folder;
}

TreeItem CFlashDbEditor::AddRow(const CFlash& record) {
    const std::optional<FlashFamily> family = FamilyOfMemType(record.GetMemType());
    if (!family) {
        return kNoTreeItem;
    }
    const FlashIdentity& id = record.Identity();
    const ManufacturerNode* node = m_folders.Find(*family, id.ManufId);
    // Folders are kept by family and id. The first record of a manufacturer gives the folder its
    // name, and later records with the same id join it even if they spell the name otherwise.
    const TreeItem folder = node != nullptr ? node->Folder : AddFolder(*family, id.ManufId, id.ManufName);
    const TreeItem row = m_tree.InsertFlashRow(id.FlashName, folder);
    const std::array<uint16_t, 5> ids = {id.ManufId, id.DeviceId0, id.DeviceId1, id.DeviceId2, id.DeviceId3};
    for (std::size_t c = 0; c < ids.size(); ++c) {
        // Shifted by one because column 0 has the name: the manufacturer id goes to column 1 and
        // DeviceId3 to column 5.
        m_tree.SetCellText(row, static_cast<int>(c) + 1, FormatHex(ids[c]));
    }
    return row;
}

FlashDlgOutcome CFlashDbEditor::RunDialog(const FlashDlgRequest& request) {
    // The editor may be detached when this returns. The outcome is handed back regardless, so the
    // caller must test IsDetached before it uses the database.
    FlashDlgOutcome outcome = m_flashDialog.Run(request);
    if (!IsDetached() && outcome.end == FlashDlgEnd::NotCreated) {
        m_dialogs.ShowMessage(kNoDialog);
    }
    return outcome;
}

void CFlashDbEditor::Display(bool edit) {
    if (IsDetached()) {
        return;
    }
    FlashDeviceId key{};
    const CFlash* held = m_tree.TakeFlashKey(key) ? m_db->FindFlash(key) : nullptr;
    if (held == nullptr) {
        m_dialogs.ShowMessage(kSelectFlash);
        m_tree.ClearSelection();
        return;
    }
    // Taken before the dialog runs. If the list has changed by the time of the replace, the key
    // check of the database refuses to overwrite a record that has another key.
    const int position = m_db->FindFlashIndex(key);
    const std::optional<FlashFamily> family = FamilyOfMemType(held->GetMemType());
    // The dialog works on a copy: the host's loop runs while it is open.
    const std::unique_ptr<CFlash> shown = held->Clone();
    FlashDlgMode mode = FLASHDLG_DISPLAY;
    if (edit) {
        // A record of no known family gets the general edit request, and its result is not stored,
        // because the test after the dialog requires a family.
        mode = family ? EditMode(*family) : FLASHDLG_EDIT_REQUEST;
    }
    const FlashDlgOutcome outcome = RunDialog({mode, shown.get(), std::nullopt, std::nullopt});
    if (IsDetached()) {
        return;
    }
    // Cancelling, a display-only dialog or an outcome without a record changes nothing and shows
    // no refusal.
    if (outcome.end == FlashDlgEnd::Ok && mode != FLASHDLG_DISPLAY && family && outcome.record) {
        CFlashDatabase& db = *m_db;
        const int result = ByKind(
            *outcome.record, *family, [&](const CNorFlash& r) { return db.ReplaceNorFlash(r, position); },
            [&](const CNandFlash& r) { return db.ReplaceNandFlash(r, position); },
            [&](const CPellixFlash& r) { return db.ReplacePellixFlash(r, position); });
        // The row keeps its texts: the key cannot change, and a new name shows at the next opening.
        if (result != FLASHDB_OK) {
            m_dialogs.ShowMessage(kModificationRefused);
        }
    }
    m_tree.ClearSelection();
}

void CFlashDbEditor::OnDisplayFlash() {
    Display(false);
}

void CFlashDbEditor::OnEditFlash() {
    Display(true);
}

void CFlashDbEditor::AddManufacturerFolder(FlashDlgMode mode) {
    const std::optional<FlashFamily> family = FamilyOfMode(mode);
    if (IsDetached() || !family || !IsManufMode(mode)) {
        return;
    }
    const FlashDlgOutcome outcome = RunDialog({mode, nullptr, std::nullopt, std::nullopt});
    if (IsDetached() || outcome.end != FlashDlgEnd::Ok) {
        return;
    }
    const int id = ManufIdOf(outcome.manufIdText);
    std::string name = outcome.manufName;
    // The manufacturer list is common to all families. One that is already known through NOR is
    // therefore no error here and can still get its folder under NAND.
    const int result = m_db->AddManufacturer(id, name);
    if (result == FLASHDB_MANUF_ID_HELD) {
        // The held name wins over the typed one: if the id is known as A and B was typed, the
        // folder is named A.
        name = m_db->GetManufacturerName(id);
        m_dialogs.ShowMessage(kNameUpdated);
    } else if (result != FLASHDB_OK && result != FLASHDB_MANUF_HELD) {
        for (const ManufRefusal& r : kManufRefusals) {
            if (r.result == result) {
                m_dialogs.ShowMessage(r.message);
            }
        }
        return;
    }
    // Tested after the database call, so a manufacturer newly entered in the list stays there even
    // when no folder is added.
    if (m_folders.Find(*family, id) != nullptr) {
        m_dialogs.ShowMessage(std::string("This ") + FamilyWord(*family) +
                              " Manufacturer Already present in the TreeList");
        return;
    }
    // The node remembers its folder, so the rows added for this manufacturer later land in it.
    AddFolder(*family, id, name);
}

int CFlashDbEditor::AddRecord(const CFlash& record) {
    const std::optional<FlashFamily> family = FamilyOfMemType(record.GetMemType());
    if (!family) {
        return FLASHDB_NOT_VALID;
    }
    CFlashDatabase& db = *m_db;
    // The database adds copies, which leaves the caller's record usable for building the tree row
    // afterwards.
    return ByKind(
        record, *family, [&](const CNorFlash& r) { return db.AddNorCopy(r); },
        [&](const CNandFlash& r) { return db.AddNandCopy(r); },
        [&](const CPellixFlash& r) { return db.AddPellixCopy(r); });
}

void CFlashDbEditor::AddFromDialog(const FlashDlgRequest& request, const char* command) {
    // The request carries a plain pointer to the caller's record, which must live until the dialog
    // has returned.
    const FlashDlgOutcome outcome = RunDialog(request);
    if (IsDetached()) {
        return;
    }
    if (outcome.end == FlashDlgEnd::Ok && outcome.record) {
        const int result = AddRecord(*outcome.record);
        if (result == FLASHDB_OK) {
            AddRow(*outcome.record);
        } else {
            // The mode must belong to a family, since the optional is dereferenced without a test.
            // The add and paste modes passed in are built from one.
            std::string text = std::string("Error during ") + command + " " +
                               FamilyWord(*FamilyOfMode(request.mode)) + " Flash";
            if (result == FLASHDB_KEY_HELD) {
                text += " \n Flashs Ids already exists in database ";
            }
            m_dialogs.ShowMessage(text);
        }
    }
    m_tree.ClearSelection();
}

void CFlashDbEditor::OnAddFlash() {
    if (IsDetached()) {
        return;
    }
    const TreeItem selected = m_tree.Selected();
    if (selected == kNoTreeItem) {
        m_dialogs.ShowMessage(kSelectTree);
        return;
    }
    // A manufacturer folder has its root as parent and a flash row has it as grandparent. A
    // selection that fits neither is refused.
    const TreeItem parent = m_tree.Parent(selected);
    const TreeItem grand = m_tree.Parent(parent);
    std::optional<FlashFamily> family = m_tree.RootFamily(parent);
    if (!family) {
        family = m_tree.RootFamily(grand);
    }
    if (!family) {
        m_dialogs.ShowMessage(kInvalidTree);
        m_dialogs.ShowMessage(kSelectFamily);
        m_tree.ClearSelection();
        return;
    }
    // A flash row adds beside itself, under its folder; a folder adds under itself.
    const TreeItem folder = m_tree.RootFamily(grand) ? parent : selected;
    const std::string name = m_tree.GetCellText(folder, 0);
    int id = m_db->FindManufacturerId(name);
    // 0 can stand for "not found" because the database does not accept it as a manufacturer id.
    if (id == 0) {
        // The folder's text is the name its first record carries, which the manufacturer list may
        // spell otherwise; the folder knows its id.
        if (const ManufacturerNode* node = m_folders.FindFolder(folder)) {
            id = node->ManufId;
        }
    }
    // A new record with only the memory type and manufacturer filled in. It stays owned here while
    // the dialog works from it.
    std::unique_ptr<CFlash> record = NewRecord(*family);
    FlashIdentity identity = record->Identity();
    identity.MemType = static_cast<uint8_t>(MemTypeOf(*family));
    identity.ManufId = static_cast<uint16_t>(id);
    identity.ManufName = name;
    record->SetIdentity(identity);

    AddFromDialog({AddFlashMode(*family), record.get(), FormatHex(static_cast<uint32_t>(id)), name}, "Add");
}

void CFlashDbEditor::OnCopyFlash() {
    if (IsDetached()) {
        return;
    }
    const TreeItem selected = m_tree.Selected();
    // An item with children is a root or a filled folder, not a flash.
    if (selected == kNoTreeItem || m_tree.HasChildren(selected)) {
        m_dialogs.ShowMessage(kSelectFlash);
        return;
    }
    // The selection allows the copy; the last click on a flash row says which record.
    FlashDeviceId key{};
    if (m_tree.TakeFlashKey(key)) {
        // The key is kept instead of a record pointer, so clearing the records in the meantime
        // leaves nothing dangling. A clicked key that the database no longer holds also discards
        // the earlier copy.
        m_copied = m_db->FindFlash(key) != nullptr ? std::optional<FlashDeviceId>(key) : std::nullopt;
    }
}

void CFlashDbEditor::OnPasteFlash() {
    if (IsDetached()) {
        return;
    }
    // Looked up again at paste time, so edits made since the copy are included and a record that
    // has gone is reported.
    const CFlash* held = m_copied ? m_db->FindFlash(*m_copied) : nullptr;
    const std::optional<FlashFamily> family =
        held != nullptr ? FamilyOfMemType(held->GetMemType()) : std::nullopt;
    if (!family) {
        m_copied.reset();
        m_dialogs.ShowMessage(kNoFlashCopied);
        return;
    }
    const std::unique_ptr<CFlash> shown = held->Clone();
    // Reset before the dialog opens: a copy serves one paste, even if that paste is cancelled or
    // refused.
    m_copied.reset();
    AddFromDialog({PasteMode(*family), shown.get(), std::nullopt, std::nullopt}, "Copy/Paste");
}

bool CFlashDbEditor::ConfirmOverwrite() {
    // The question is asked first because the editor may be detached while it is open. False thus
    // means either "no" or "detached", and callers stop in both cases.
    return m_dialogs.AskOkCancel(kOverwriteCaption, kOverwriteQuestion) && !IsDetached();
}

void CFlashDbEditor::OnSave() {
    if (IsDetached()) {
        return;
    }
    if (m_db->GetCurrentPath().empty()) {
        SaveAs(); // no file yet to save to
        return;
    }
    // Any current file is saved; only the default database is guarded by the question.
    if (m_db->IsCurrentPathDefault() && !ConfirmOverwrite()) {
        return;
    }
    m_db->SaveToCurrentPath(); // the writer reports its own failures
}

void CFlashDbEditor::SaveAs() {
    const std::optional<std::string> path = m_dialogs.ChooseSaveFile(kCsvFilters);
    if (IsDetached() || !path) {
        return;
    }
    // Asks only if the chosen file is the default one and is also the current path.
    if (m_db->IsDefaultPath(*path) && m_db->IsCurrentPathDefault() && !ConfirmOverwrite()) {
        return;
    }
    // The current path moves only after a successful write, so after a failure a later Save still
    // goes to the previous file.
    if (m_db->SaveCsv(*path) == FLASHDB_OK && !IsDetached()) {
        m_db->SetCurrentPath(*path);
    }
}

void CFlashDbEditor::OnSaveAs() {
    if (!IsDetached()) {
        SaveAs();
    }
}

void CFlashDbEditor::OnSetDefault() {
    if (!IsDetached()) {
        m_db->SetDefaultPath();
    }
}

void CFlashDbEditor::OnAbout() {
    // Needs no database, so it also works when the editor is detached.
    m_frame.RunAbout(AboutVersionLine(), AboutNotice());
}

void CFlashDbEditor::OnAppExit() {
    if (!IsDetached()) {
        // Together with the report made on closing, one exit can call the host's callback twice,
        // so the callback has to tolerate a repeat.
        m_db->NotifyEditorClosed();
    }
    m_frame.Close(); // the close reports once more, as the close box does
}

void CFlashDbEditor::OnFrameClose() {
    if (!IsDetached()) {
        m_db->NotifyEditorClosed();
    }
}
