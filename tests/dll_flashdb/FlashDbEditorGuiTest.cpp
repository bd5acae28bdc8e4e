// The editor's windows offscreen, opened through the exports as a host opens them. Every message and
// question is answered by the script; the flash parameters dialog is driven while its own loop runs.

#include "FlashTestRecords.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include "dll_flashdb/source/EditorHost.h"
#include "dll_flashdb/source/FlashDbMainFrame.h"
#include "dll_flashdb/source/FlashDlg.h"
#include "dll_flashdb/source/KvrDb.h"
#include "platform/ui/ScriptedDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWhatsThis>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using platform::ui::CScriptedDialogs;
using platform::ui::MessageIcon;
using testsupport::WhenModal;

namespace {

// Widgets need a live QApplication, so one instance serves the whole suite: it is made before the
// first test and destroyed after the last.
std::unique_ptr<QApplication> g_app;

// Gives each test a database made through the exports and filled with the built-in table, scripted
// answers in place of real message boxes, and a count of the closing reports. The fixture itself
// is the callback's context, so Closed can reach that count from a static function.
class EditorGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_app = testsupport::MakeTestApplication("test_flashdb_editor_gui"); }
    // Destroyed here and not by the global's destructor, which would run after main, when Qt's own
    // statics may already be gone.
    static void TearDownTestSuite() { g_app.reset(); }

    void SetUp() override {
        // Set before any viewer exists, so that no real modal box can appear and block the run.
        kvrdb::SetEditorDialogs(&dialogs);
        ASSERT_EQ(KVRDB_CreateDatabase(&cell), 1);
        ASSERT_EQ(KVRDB_InitDefaultDatabase(&cell), 1);
        ASSERT_EQ(KVRDB_RegisterSetDbClosedCallback(this, &cell, &EditorGui::Closed), 1);
    }
    void TearDown() override {
        // DeletingTheDatabaseClosesTheEditor arrives here with its database already deleted, so
        // the result is left unchecked. For the other tests this also closes an editor that is
        // still open.
        KVRDB_DeleteDatabase(&cell);
        Flush();
        // The script is a member of the fixture, so its address must not stay registered once the
        // test is over. It goes last because the steps above may still run editor code.
        kvrdb::SetEditorDialogs(nullptr);
    }

    static void Closed(void* context, int state) {
        EXPECT_EQ(state, 0);
        ++static_cast<EditorGui*>(context)->closedCalls;
    }
    // Runs what the host's loop would: pending deletions and events.
    static void Flush() {
        // Outside a running event loop processEvents leaves deleteLater requests pending, so they
        // are sent explicitly. The null receiver means the requests of all objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Finds an editor that was opened without an owner, where no parent can be asked for it.
    // Hidden frames are skipped, so one that is closed but not yet deleted is not mistaken for a
    // new one.
    static CFlashDbMainFrame* OpenFrame() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* frame = qobject_cast<CFlashDbMainFrame*>(w); frame != nullptr && frame->isVisible()) {
                return frame;
            }
        }
        return nullptr;
    }

    // Compares the text of column 0 of the direct children only and gives null when none matches.
    // The parent must not be null, so nested calls rely on the outer name being present.
    static QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text) {
        for (int i = 0; i < parent->childCount(); ++i) {
            if (parent->child(i)->text(0) == text) {
                return parent->child(i);
            }
        }
        return nullptr;
    }

    static QStringList ChildTexts(QTreeWidgetItem* parent) {
        QStringList texts;
        for (int i = 0; i < parent->childCount(); ++i) {
            texts << parent->child(i)->text(0);
        }
        return texts;
    }

    static void Click(CFlashDbTreeCtrl* tree, QTreeWidgetItem* item, int column) {
        // visualRect answers in viewport coordinates, so the row is scrolled into view before its
        // cell is measured. The click goes to the viewport because that widget, not the tree,
        // receives the mouse events.
        tree->scrollToItem(item);
        const QRect cell = tree->visualRect(tree->indexFromItem(item, column));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell.center());
    }

    // As the platform delivers one: press, release, double click, release.
    static void DoubleClick(CFlashDbTreeCtrl* tree, QTreeWidgetItem* item, int column) {
        // There is no scrolling here, unlike in Click, so the cell must already be in view.
        const QPoint at = tree->visualRect(tree->indexFromItem(item, column)).center();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, at);
    }

    // Opens the editor without an owner, expanded, and finds the built-in NAND part ORV_N08A.
    void OpenOnN08A(CFlashDbMainFrame*& frame, QTreeWidgetItem*& n08a) {
        // ASSERT macros can only leave a function that returns void. The results therefore come
        // back through the references, and callers wrap the call in ASSERT_NO_FATAL_FAILURE so
        // that they stop as well.
        ASSERT_EQ(KVRDB_CreateViewer(nullptr, &cell), 1);
        frame = OpenFrame();
        ASSERT_NE(frame, nullptr);
        frame->Tree()->expandAll();
        n08a = Child(Child(frame->Tree()->topLevelItem(1), "ORLAVI"), "ORV_N08A");
        ASSERT_NE(n08a, nullptr);
    }

    // Writes a picture of the widget for a person to look at. The test fails only if the file
    // cannot be written; the picture is not compared with anything.
    static void Save(QWidget* widget, const char* file) {
        const std::filesystem::path path = testsupport::OutputDir() / file;
        EXPECT_TRUE(widget->grab().save(QString::fromStdString(path.string()))) << path;
    }

    // The exports take the address of this pointer. The database is created and deleted through
    // them, never directly by a test.
    CFlashDatabase* cell = nullptr;
    CScriptedDialogs dialogs;
    int closedCalls = 0;
};

// Background colour of an input field, which the dialog changes to mark an error. The Active group
// is named so that the answer does not depend on whether the offscreen window is active.
QColor BaseOf(QWidget* w) {
    return w->palette().color(QPalette::Active, QPalette::Base);
}

} // namespace

TEST_F(EditorGui, OpensOnTheBuiltInDatabase) {
    QWidget host;
    EXPECT_EQ(KVRDB_IsOpened(&cell), 0);
    ASSERT_EQ(KVRDB_CreateViewer(&host, &cell), 1);
    EXPECT_EQ(KVRDB_IsOpened(&cell), 1);
    // While the editor is open a second call answers 2, which differs from the 1 for opened and
    // the 0 given off the GUI thread.
    EXPECT_EQ(KVRDB_CreateViewer(&host, &cell), 2);

    CFlashDbMainFrame* frame = host.findChild<CFlashDbMainFrame*>();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isWindow());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->windowTitle(), "Flash Database Editor - Version 1.0.2");
    EXPECT_FALSE(frame->Command(57600)->isEnabled());
    EXPECT_FALSE(frame->Command(57601)->isEnabled());
    EXPECT_TRUE(frame->Command(57603)->isEnabled());
    EXPECT_TRUE(frame->Command(32778)->isChecked());
    EXPECT_EQ(frame->Command(57634)->text(), "&Copy Flash parameters\tCtrl+C");

    CFlashDbTreeCtrl* tree = frame->Tree();
    ASSERT_EQ(tree->columnCount(), 6);
    EXPECT_EQ(tree->headerItem()->text(0), "Flash Type");
    EXPECT_EQ(tree->headerItem()->text(5), "Flash Device ID3");
    for (int c = 0; c < 6; ++c) {
        // The given widths, or wider where this font needs it to show the title.
        EXPECT_GE(tree->header()->sectionSize(c), c == 0 ? 210 : 100);
        EXPECT_GE(tree->header()->sectionSize(c), tree->header()->sectionSizeHint(c));
    }
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    QTreeWidgetItem* nor = tree->topLevelItem(0);
    QTreeWidgetItem* nand = tree->topLevelItem(1);
    EXPECT_EQ(nor->text(0), "NOR Flash");
    EXPECT_EQ(nand->text(0), "NAND Flash");
    EXPECT_EQ(tree->topLevelItem(2)->text(0), "PELLIX Flash");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(tree->topLevelItem(i)->isExpanded()); // the editor opens collapsed
    }
    // Folders follow the first record of each manufacturer in the database, not the alphabet, so
    // MICRON stands before INTEL.
    EXPECT_EQ(ChildTexts(nor), QStringList({"ATMEL", "SPANSION", "MICRON", "INTEL", "ST", "ORLAVI"}));
    EXPECT_EQ(ChildTexts(nand), QStringList({"ORLAVI", "ST", "MICRON"}));
    QTreeWidgetItem* n08a = Child(Child(nand, "ORLAVI"), "ORV_N08A");
    ASSERT_NE(n08a, nullptr);
    EXPECT_EQ(QStringList({n08a->text(1), n08a->text(2), n08a->text(3), n08a->text(4), n08a->text(5)}),
              QStringList({"0xec", "0xa1", "0x80", "0x15", "0x40"}));
    // The mask picks out the horizontal flag, since the value may carry a vertical alignment too.
    EXPECT_EQ(n08a->textAlignment(1) & Qt::AlignRight, Qt::AlignRight);

    tree->expandAll();
    frame->resize(900, 560);
    Save(frame, "flashdb_editor_tree.png");

    // The close box reports once; the window is gone and opens again.
    const QPointer<CFlashDbMainFrame> first = frame;
    frame->close();
    EXPECT_EQ(closedCalls, 1);
    EXPECT_EQ(KVRDB_IsOpened(&cell), 0);
    // The QPointer becomes null only when the frame is destroyed, and a deletion that is still
    // pending happens in Flush, so the check comes after it.
    Flush();
    EXPECT_TRUE(first.isNull());
    ASSERT_EQ(KVRDB_CreateViewer(&host, &cell), 1);
    frame = host.findChild<CFlashDbMainFrame*>();
    ASSERT_NE(frame, nullptr);

    // Exit reports twice: itself, then through the close it makes.
    frame->Command(57665)->trigger();
    // One report from the close box above plus two from Exit make 3.
    EXPECT_EQ(closedCalls, 3);
    EXPECT_EQ(KVRDB_IsOpened(&cell), 0);
    Flush();
    EXPECT_EQ(host.findChild<CFlashDbMainFrame*>(), nullptr);
}

TEST_F(EditorGui, ClickAFlashRowAndDisplayIt) {
    CFlashDbMainFrame* frame = nullptr;
    QTreeWidgetItem* n08a = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOnN08A(frame, n08a));
    CFlashDbTreeCtrl* tree = frame->Tree();

    Click(tree, n08a, 3); // in an id column, right of the row's label
    EXPECT_EQ(tree->currentItem(), n08a);
    struct Seen {
        QString title, name, manufId, page;
        bool nameEnabled = true, pageEnabled = true;
    } seen;
    // Armed before the command is triggered, because the trigger returns only after the dialog's
    // own loop has ended. Values are copied into seen so that they can be checked when the dialog
    // is no longer there.
    WhenModal([&seen](QWidget* modal) {
        auto* dlg = qobject_cast<CFlashDlg*>(modal);
        ASSERT_NE(dlg, nullptr);
        seen.title = dlg->windowTitle();
        seen.name = qobject_cast<QLineEdit*>(dlg->Control(19014))->text();
        seen.manufId = qobject_cast<QLineEdit*>(dlg->Control(19009))->text();
        seen.page = qobject_cast<QLineEdit*>(dlg->Control(19038))->text();
        seen.nameEnabled = dlg->Control(19014)->isEnabled();
        seen.pageEnabled = dlg->Control(19038)->isEnabled();
        // Ends the dialog's loop; without it the trigger below would not return.
        dlg->reject();
    });
    frame->Command(32785)->trigger();
    EXPECT_EQ(seen.title, "Flash Parameters");
    EXPECT_EQ(seen.name, "ORV_N08A");
    EXPECT_EQ(seen.manufId, "0xEC");
    EXPECT_EQ(seen.page, "2048");
    EXPECT_FALSE(seen.nameEnabled);
    EXPECT_FALSE(seen.pageEnabled); // displaying enables nothing
    EXPECT_EQ(tree->currentItem(), nullptr);

    frame->Command(32785)->trigger(); // the click's key was used
    EXPECT_EQ(dialogs.Messages(), std::vector<std::string>({"Please select a flash!"}));

    // Clicking a folder after the row, or a right click on the row, leaves nothing to show.
    Click(tree, n08a, 0);
    Click(tree, n08a->parent(), 0);
    frame->Command(32786)->trigger();
    const QPoint onRow = tree->visualRect(tree->indexFromItem(n08a, 0)).center();
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, onRow);
    // The right click does move the current item, yet it leaves no key for the command.
    EXPECT_EQ(tree->currentItem(), n08a);
    frame->Command(32785)->trigger();
    // One message from the repeated Display, one after the folder click and one after the right
    // click.
    EXPECT_EQ(dialogs.Messages().size(), 3u);

    // Only the tree column expands and collapses on a double click.
    QTreeWidgetItem* folder = n08a->parent();
    ASSERT_TRUE(folder->isExpanded());
    DoubleClick(tree, folder, 2);
    EXPECT_TRUE(folder->isExpanded());
    DoubleClick(tree, folder, 0);
    EXPECT_FALSE(folder->isExpanded());
    frame->close();
}

TEST_F(EditorGui, EditThroughTheDialog) {
    CFlashDbMainFrame* frame = nullptr;
    QTreeWidgetItem* n08a = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOnN08A(frame, n08a));
    CFlashDbTreeCtrl* tree = frame->Tree();
    Click(tree, n08a, 0);

    QColor page, spare, blocks;
    std::string report;
    bool stayedOpen = false;
    WhenModal([&](QWidget* modal) {
        auto* dlg = qobject_cast<CFlashDlg*>(modal);
        ASSERT_NE(dlg, nullptr);
        EXPECT_FALSE(dlg->Control(19014)->isEnabled());
        EXPECT_FALSE(dlg->Control(19021)->isEnabled());
        EXPECT_TRUE(dlg->Control(19039)->isEnabled());
        EXPECT_EQ(BaseOf(dlg->Control(19039)), QColor(255, 255, 255));
        auto* spareEdit = qobject_cast<QLineEdit*>(dlg->Control(19039));
        // A spare size of 32 does not fit this part's page size of 2048. The rule concerns the
        // pair, so both fields are reported and coloured, while the block field keeps its white
        // background.
        spareEdit->setText("32");
        QTest::mouseClick(dlg->findChild<QPushButton*>("c1"), Qt::LeftButton);
        stayedOpen = dlg->isVisible();
        report = dialogs.Messages().empty() ? std::string() : dialogs.Messages().back();
        page = BaseOf(dlg->Control(19038));
        spare = BaseOf(dlg->Control(19039));
        blocks = BaseOf(dlg->Control(19020));
        dlg->resize(dlg->sizeHint());
        Save(dlg, "flashdb_dialog_edit.png");
        // 64 fits the page of 2048, so this OK closes the dialog and lets the trigger below
        // return.
        spareEdit->setText("64");
        QTest::mouseClick(dlg->findChild<QPushButton*>("c1"), Qt::LeftButton);
    });
    frame->Command(32786)->trigger();
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(report,
              "- Page Size parameter COMPATIBILITY error\n- Spare size parameter COMPATIBILITY error\n");
    EXPECT_EQ(page, QColor(255, 0, 128));
    EXPECT_EQ(spare, QColor(255, 0, 128));
    EXPECT_EQ(blocks, QColor(255, 255, 255));
    EXPECT_EQ(dialogs.Messages().size(), 1u); // the second OK was taken
    // Built from the same ids the tree row shows. The edit left them alone, so the record must
    // still answer to its old key.
    const FlashDeviceId key{2, 0, 0xEC, 0x00A1, 0x0080, 0x0015, 0x0040};
    EXPECT_EQ(KVRDB_GetFlashType(&key, &cell), 2);
    frame->close();
}

TEST_F(EditorGui, DialogRulesOnScreen) {
    // A local database with a dialog shown by show() instead of a command: no nested loop runs, so
    // the test drives the controls in plain sequence. The database is declared first and so
    // outlives the model and the dialog built on its record.
    CFlashDatabase db;
    db.LoadDefaultTable();
    const CFlash* sibley = db.FindFlash({1, 0, 0x89, 0x887E, 0x0011, 0x0011, 0x00A3});
    ASSERT_NE(sibley, nullptr);
    CFlashDlgModel model(FLASHDLG_EDIT_NOR, sibley);
    CFlashDlg dlg(nullptr, model, dialogs);
    dlg.show();
    EXPECT_EQ(dlg.findChild<QLabel*>("c19057")->text(), "KWords");
    EXPECT_EQ(dlg.findChild<QLabel*>("c19061")->text(), "Words");
    // The change must relabel the units at once: label c19061 goes from Words to Bytes.
    qobject_cast<QComboBox*>(dlg.Control(19010))->setCurrentIndex(0);
    EXPECT_EQ(dlg.findChild<QLabel*>("c19058")->text(), "KBytes");
    EXPECT_EQ(dlg.findChild<QLabel*>("c19061")->text(), "Bytes");

    auto* prog = qobject_cast<QComboBox*>(dlg.Control(19012));
    EXPECT_EQ(prog->currentIndex(), 1);
    EXPECT_TRUE(prog->isEnabled());
    // This command type allows only one program command, so the other box jumps from index 1 to 0
    // and is locked.
    qobject_cast<QComboBox*>(dlg.Control(19013))->setCurrentIndex(1); // AMD / Spansion
    EXPECT_EQ(prog->currentIndex(), 0);
    EXPECT_FALSE(prog->isEnabled());
    EXPECT_EQ(prog->currentText(), "Prg=0x40 / BuffPrg=0xE8");

    // Context help: F1 on the focused control, and What's This through the "?" button.
    dlg.activateWindow();
    dlg.Control(19009)->setFocus();
    QTest::keyClick(dlg.Control(19009), Qt::Key_F1);
    QHelpEvent whatsThis(QEvent::WhatsThis, QPoint(1, 1), QPoint(1, 1));
    // sendEvent delivers before it returns, so the event can live on the stack and the history can
    // be read directly afterwards.
    QApplication::sendEvent(dlg.Control(19013), &whatsThis);
    QApplication::sendEvent(dlg.Control(19051), &whatsThis); // no help text: nothing shown
    ASSERT_EQ(dialogs.History().size(), 2u);
    EXPECT_EQ(dialogs.History()[0].icon, MessageIcon::Information);
    // rfind with position 0 is a test for the beginning of the text; the rest of the help text may
    // change freely.
    EXPECT_EQ(dialogs.History()[0].text.rfind("-> Manufacturer ID:", 0), 0u);
    EXPECT_EQ(dialogs.History()[1].text.rfind("-> Nor Flash Command type:", 0), 0u);
    QTest::mouseClick(dlg.findChild<QToolButton*>("help"), Qt::LeftButton);
    EXPECT_TRUE(QWhatsThis::inWhatsThisMode());
    // This mode belongs to the whole application; left on, it would catch the click on OK below.
    QWhatsThis::leaveWhatsThisMode();

    // A value beyond its field is refused with the range message and the field takes the focus.
    auto* top = qobject_cast<QLineEdit*>(dlg.Control(19025));
    top->setText("300");
    QTest::mouseClick(dlg.findChild<QPushButton*>("c1"), Qt::LeftButton);
    EXPECT_EQ(dialogs.History().back().text, "Please enter an integer between 0 and 255.");
    EXPECT_TRUE(dlg.isVisible());
    // focusWidget gives the dialog's own focus child, which holds even when the offscreen window
    // is not active.
    EXPECT_EQ(dlg.focusWidget(), top);
}

TEST_F(EditorGui, DeletingTheDatabaseClosesTheEditor) {
    ASSERT_EQ(KVRDB_CreateViewer(nullptr, &cell), 1);
    QPointer<CFlashDbMainFrame> frame = OpenFrame();
    ASSERT_FALSE(frame.isNull());
    ASSERT_EQ(KVRDB_DeleteDatabase(&cell), 1);
    // There is no Flush in between: the delete itself must destroy the frame, since its database
    // is gone when the call returns.
    EXPECT_TRUE(frame.isNull());
    EXPECT_EQ(closedCalls, 0);

    // While a dialog of the editor runs: the dialog is cancelled, the command ends, then the window goes.
    ASSERT_EQ(KVRDB_CreateDatabase(&cell), 1);
    KVRDB_InitDefaultDatabase(&cell);
    ASSERT_EQ(KVRDB_CreateViewer(nullptr, &cell), 1);
    frame = OpenFrame();
    ASSERT_FALSE(frame.isNull());
    frame->Tree()->expandAll();
    Click(frame->Tree(), Child(frame->Tree()->topLevelItem(2), "ORLAVI")->child(0), 0);
    // The database is deleted from inside the dialog's loop, while the edit command is still on
    // the call stack.
    WhenModal([this](QWidget*) { KVRDB_DeleteDatabase(&cell); });
    frame->Command(32786)->trigger();
    EXPECT_TRUE(dialogs.Messages().empty());
    // The frame could not be destroyed under its own running command, so here a Flush is needed
    // before the check.
    Flush();
    EXPECT_TRUE(frame.isNull());
}

TEST_F(EditorGui, DestroyedWithItsOwner) {
    auto host = std::make_unique<QWidget>();
    ASSERT_EQ(KVRDB_CreateViewer(host.get(), &cell), 1);
    QPointer<CFlashDbMainFrame> frame = host->findChild<CFlashDbMainFrame*>();
    // A parent widget deletes its children without a close event, so the code that reports to the
    // host does not run.
    host.reset();
    EXPECT_TRUE(frame.isNull());
    EXPECT_EQ(closedCalls, 0);
    EXPECT_EQ(KVRDB_IsOpened(&cell), 1); // nothing reported the closing
}

TEST_F(EditorGui, OnlyTheGuiThreadOpensIt) {
    int result = -1;
    std::thread worker([&] { result = KVRDB_CreateViewer(nullptr, &cell); });
    // After the join the plain int written by the worker can be read without a race.
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(KVRDB_IsOpened(&cell), 0);
}

TEST_F(EditorGui, SaveAsReportsTheWritersMessages) {
    testsupport::TempDir dir;
    ASSERT_EQ(KVRDB_CreateViewer(nullptr, &cell), 1);
    CFlashDbMainFrame* frame = OpenFrame();
    ASSERT_NE(frame, nullptr);
    // The folder does not exist, so the file cannot be opened and the writer has something to
    // report.
    dialogs.AnswerSaveFile((dir / "missing" / "kvrdb.csv").string());
    frame->Command(57604)->trigger();
    ASSERT_EQ(dialogs.Messages().size(), 1u); // through the sink, not the standard error
    dialogs.AnswerSaveFile((dir / "kvrdb.csv").string());
    frame->Command(57604)->trigger();
    // Room for the longest path the database accepts, 254 characters, and the terminating zero.
    char path[255];
    KVRDB_GetCurrentFlDbPath(path, &cell);
    EXPECT_EQ(std::string(path), (dir / "kvrdb.csv").string());
    frame->close();
}
