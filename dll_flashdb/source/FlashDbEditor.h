#pragma once

#include "dll_flashdb/source/Flash.h"
#include "dll_flashdb/source/FlashDbTree.h"
#include "dll_flashdb/source/FlashDlgMode.h"
#include "dll_flashdb/source/ManufacturerFolders.h"
#include "platform/ui/Dialogs.h"

#include <memory>
#include <optional>
#include <string>

class CFlashDatabase;

// What the editor opens the flash parameters dialog with.
struct FlashDlgRequest {
    FlashDlgMode mode = FLASHDLG_DISPLAY;
    const CFlash* record = nullptr; // the record shown; none in the manufacturer modes
    // Set before the dialog runs (adding a record under a manufacturer folder).
    std::optional<std::string> manufIdText;
    std::optional<std::string> manufName;
};

enum class FlashDlgEnd { Ok, Cancel, NotCreated };

struct FlashDlgOutcome {
    FlashDlgEnd end = FlashDlgEnd::Cancel;
    std::unique_ptr<CFlash> record; // after OK in a record mode: the working record of the kind
    std::string manufIdText;        // after OK in a manufacturer mode
    std::string manufName;
};

// Runs the flash parameters dialog modally.
class IFlashDlgRunner {
public:
    virtual ~IFlashDlgRunner() = default;
    virtual FlashDlgOutcome Run(const FlashDlgRequest& request) = 0;
};

// The editor's frame window, as far as the commands need it.
class IFlashDbEditorFrame {
public:
    virtual ~IFlashDbEditorFrame() = default;
    // Runs the About box modally.
    virtual void RunAbout(const std::string& versionLine, const std::string& notice) = 0;
    // Closes the frame as its close box does (which ends in OnFrameClose).
    virtual void Close() = 0;
};

// The window's title, the About box's lines.
std::string EditorTitle();
std::string AboutVersionLine();
std::string AboutNotice();

// The command flows of the flash database editor: the tree of family roots, manufacturer folders and
// flash rows filled from the database, and the commands of its menu. Everything the operator sees or
// answers goes through the tree, the dialogs, the flash dialog runner and the frame, so the flows run
// without a window.
//
// The database belongs to the host. When it or the window goes away while a command waits in a modal
// dialog, Detach() makes the command end without touching anything.
class CFlashDbEditor {
public:
    CFlashDbEditor(CFlashDatabase* db, CFlashDbTree& tree, platform::ui::IDialogs& dialogs,
                   IFlashDlgRunner& flashDialog, IFlashDbEditorFrame& frame);

    // Columns and roots, then the rows of the database (once).
    void OnInitialUpdate();

    void OnDisplayFlash();
    void OnEditFlash();
    void AddManufacturerFolder(FlashDlgMode mode); // one of the three manufacturer modes
    void OnAddFlash();
    void OnCopyFlash();
    void OnPasteFlash();
    void OnSave();
    void OnSaveAs();
    void OnSetDefault();
    void OnAbout();
    void OnAppExit();    // Exit: reports the closing, then closes the frame
    void OnFrameClose(); // the frame closes

    void Detach() { m_db = nullptr; }
    bool IsDetached() const { return m_db == nullptr; }

    const CManufacturerFolders& Folders() const { return m_folders; }

private:
    // Adds a record's row under its manufacturer's folder of its family, making the folder first when
    // the family has none for its id.
    TreeItem AddRow(const CFlash& record);
    TreeItem AddFolder(FlashFamily family, int manufId, const std::string& name);
    void Display(bool edit);
    FlashDlgOutcome RunDialog(const FlashDlgRequest& request);
    // Adds the dialog's record to the database; 0 or the database's refusal.
    int AddRecord(const CFlash& record);
    // Runs the dialog of an add or paste mode and adds the record it gives, with its row; a refusal is
    // reported naming the command.
    void AddFromDialog(const FlashDlgRequest& request, const char* command);
    bool ConfirmOverwrite();
    void SaveAs();

    CFlashDatabase* m_db;
    CFlashDbTree& m_tree;
    platform::ui::IDialogs& m_dialogs;
    IFlashDlgRunner& m_flashDialog;
    IFlashDbEditorFrame& m_frame;
    bool m_filled = false;
    CManufacturerFolders m_folders;
    // The key chosen by Copy; the record is looked up again when pasted.
    std::optional<FlashDeviceId> m_copied;
};
