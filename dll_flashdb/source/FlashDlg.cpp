/*
 * Builds the parameter dialog from the control table and moves values between its widgets and a
 * model that holds the rules. Construction creates the widgets, fills them from the model, and
 * only then connects the two lists whose changes affect other controls. OK copies the widgets into
 * the model and lets it decide whether the dialog closes, one field is at fault, or a report is
 * shown. The runner at the end owns the model for one modal run and takes the record out only
 * after acceptance.
 */
#include "dll_flashdb/source/FlashDlg.h"

#include "dll_flashdb/source/FlashDlgHelp.h"
#include "platform/ui/QtDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWhatsThis>

namespace {

// Gives the object name of a control or unit label, for example "c12" for 12.
QString Name(int id) {
    return QStringLiteral("c%1").arg(id);
}

// Where each box stands: column, and the box it sits inside (the NAND timings are part of the NAND
// parameters).
struct BoxPlace {
    DlgBox box;
    int column;
};
// Boxes in the same column are stacked in the order of this table. NandTimings has no entry
// because Build puts it inside the NAND box.
constexpr std::array<BoxPlace, 7> kColumns = {{
    {DlgBox::Identification, 0},
    {DlgBox::Capacity, 0},
    {DlgBox::Timings, 0},
    {DlgBox::BusTimings, 1},
    {DlgBox::Nor, 1},
    {DlgBox::Nand, 2},
    {DlgBox::Pellix, 2},
}};

bool IsEditField(const DlgControl& c) {
    return c.kind == DlgControlKind::Name || c.kind == DlgControlKind::HexId ||
           c.kind == DlgControlKind::Number;
}

} // namespace

// Model and dialogs are kept by reference, so both must outlive the dialog. Build has to come
// first, because the later steps look their widgets up in m_controls.
CFlashDlg::CFlashDlg(QWidget* parent, CFlashDlgModel& model, platform::ui::IDialogs& dialogs)
    : QDialog(parent), m_model(model), m_dialogs(dialogs) {
    setObjectName(QStringLiteral("c19042"));
    setWindowTitle(QString::fromLatin1(kDlgCaption));
    Build();
    ToWidgets();
    UpdateColours();
    if (auto* busWidth = qobject_cast<QComboBox*>(Control(dlgctl::BusWidth))) {
        connect(busWidth, &QComboBox::currentIndexChanged, this, &CFlashDlg::OnBusWidthChanged);
    }
    if (auto* cmdType = qobject_cast<QComboBox*>(Control(dlgctl::CmdType))) {
        connect(cmdType, &QComboBox::currentIndexChanged, this, &CFlashDlg::OnCommandTypeChanged);
    }
}

// Creates the widget for one table row and registers it under its number, which is how Control
// finds it later. Layout and caption are left to Build, except for a check box, which carries its
// own label.
QWidget* CFlashDlg::MakeControl(const DlgControl& c) {
    QWidget* widget = nullptr;
    switch (c.kind) {
    case DlgControlKind::Name:
    case DlgControlKind::HexId:
    case DlgControlKind::Number: {
        auto* edit = new QLineEdit(this);
        // For names and hex ids max is a number of characters, and 0 leaves Qt's own limit in
        // place. For a Number it is a value, so it must not be used as a length.
        if (c.kind != DlgControlKind::Number && c.max > 0) {
            edit->setMaxLength(c.max);
        }
        edit->setFixedWidth(c.kind == DlgControlKind::Name ? 170 : 90);
        widget = edit;
        break;
    }
    case DlgControlKind::List: {
        auto* list = new QComboBox(this);
        for (const DlgListEntry& e : DlgListEntries(c.id)) {
            list->addItem(QString::fromLatin1(e.text));
        }
        widget = list;
        break;
    }
    case DlgControlKind::Check:
        widget = new QCheckBox(QString::fromLatin1(c.label), this);
        break;
    }
    widget->setObjectName(Name(c.id));
    // Lets eventFilter see F1 and the context help events before the control handles them.
    widget->installEventFilter(this);
    m_controls[c.id] = widget;
    return widget;
}

void CFlashDlg::Build() {
    std::map<DlgBox, QGridLayout*> grids;
    std::map<DlgBox, QGroupBox*> boxes;
    for (const DlgBoxInfo& info : DlgBoxes()) {
        auto* box = new QGroupBox(QString::fromLatin1(info.title), this);
        box->setObjectName(QStringLiteral("box%1").arg(static_cast<int>(info.box)));
        auto* grid = new QGridLayout(box);
        grid->setColumnStretch(3, 1); // spare room goes right of the units
        grids[info.box] = grid;
        boxes[info.box] = box;
    }
    for (const DlgControl& c : DlgControls()) {
        // The box must be listed in DlgBoxes, otherwise this lookup yields a null grid and the
        // next line fails.
        QGridLayout* grid = grids[c.box];
        const int row = grid->rowCount();
        QWidget* widget = MakeControl(c);
        if (c.kind == DlgControlKind::Check) {
            grid->addWidget(widget, row, 0, 1, 3);
            continue;
        }
        auto* label = new QLabel(QString::fromLatin1(c.label), this);
        label->setBuddy(widget);
        grid->addWidget(label, row, 0);
        grid->addWidget(widget, row, 1);
        // A unit is either fixed text from the table or a numbered label. The numbered one starts
        // empty and gets its text from UpdateUnits, for example when the bus width changes.
        if (c.unitLabel != 0 || c.unit != nullptr) {
            auto* unit = new QLabel(c.unit != nullptr ? QString::fromLatin1(c.unit) : QString(), this);
            if (c.unitLabel != 0) {
                unit->setObjectName(Name(c.unitLabel));
                m_unitLabels[c.unitLabel] = unit;
            }
            grid->addWidget(unit, row, 2);
        }
    }
    // Done after the control loop so that the timing box lands below the NAND fields, including
    // the check box that follows the timings in the table.
    QGridLayout* nand = grids[DlgBox::Nand];
    nand->addWidget(boxes[DlgBox::NandTimings], nand->rowCount(), 0, 1, 3);

    auto* columns = new QHBoxLayout;
    std::array<QVBoxLayout*, 3> stacks{};
    for (QVBoxLayout*& stack : stacks) {
        stack = new QVBoxLayout;
        columns->addLayout(stack);
    }
    for (const BoxPlace& place : kColumns) {
        stacks[static_cast<std::size_t>(place.column)]->addWidget(boxes[place.box]);
    }
    // The stretch takes up the spare height, so boxes in a shorter column stay at the top.
    for (QVBoxLayout* stack : stacks) {
        stack->addStretch(1);
    }

    auto* help = new QToolButton(this);
    help->setObjectName(QStringLiteral("help"));
    help->setText(QStringLiteral("?"));
    help->setToolTip(tr("Context help"));
    connect(help, &QToolButton::clicked, this, [] { QWhatsThis::enterWhatsThisMode(); });

    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(Name(dlgctl::Ok));
    ok->setDefault(true);
    // Connected to OnOk rather than accept, because the model may refuse the values and keep the
    // dialog open.
    connect(ok, &QPushButton::clicked, this, &CFlashDlg::OnOk);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(Name(dlgctl::Cancel));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new QLabel(QString::fromLatin1(kDlgHelpNote), this));
    buttons->addWidget(help);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* page = new QVBoxLayout(this);
    page->addLayout(columns);
    page->addLayout(buttons);
}

QWidget* CFlashDlg::Control(int id) const {
    const auto it = m_controls.find(id);
    return it != m_controls.end() ? it->second : nullptr;
}

// Reverse lookup by linear search. 0 means "not one of the table's controls", so no control may
// use 0 as its number.
int CFlashDlg::ControlId(const QObject* widget) const {
    for (const auto& [id, w] : m_controls) {
        if (w == widget) {
            return id;
        }
    }
    return 0;
}

void CFlashDlg::ToWidgets() {
    for (const DlgControl& c : DlgControls()) {
        QWidget* widget = Control(c.id);
        // Filling in values must not look like input from the operator. With the signals blocked,
        // the list handlers stay silent, and the enabled states and units are refreshed once at
        // the end.
        const QSignalBlocker block(widget);
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            edit->setText(QString::fromStdString(m_model.Text(c.id)));
        } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
            list->setCurrentIndex(m_model.ListIndex(c.id));
        } else if (auto* check = qobject_cast<QCheckBox*>(widget)) {
            check->setChecked(m_model.Checked(c.id));
        }
    }
    UpdateEnabled();
    UpdateUnits();
}

// Copies disabled controls as well, and hands text over as typed. Parsing and range checks belong
// to the model.
void CFlashDlg::FromWidgets() {
    for (const DlgControl& c : DlgControls()) {
        QWidget* widget = Control(c.id);
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            m_model.SetText(c.id, edit->text().toStdString());
        } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
            m_model.SetListIndex(c.id, list->currentIndex());
        } else if (auto* check = qobject_cast<QCheckBox*>(widget)) {
            m_model.SetChecked(c.id, check->isChecked());
        }
    }
}

void CFlashDlg::UpdateEnabled() {
    for (const auto& [id, widget] : m_controls) {
        widget->setEnabled(m_model.IsEnabled(id));
    }
}

void CFlashDlg::UpdateUnits() {
    for (const auto& [id, label] : m_unitLabels) {
        label->setText(QString::fromStdString(m_model.UnitLabel(id)));
    }
}

void CFlashDlg::UpdateColours() {
    for (const DlgControl& c : DlgControls()) {
        if (!IsEditField(c) || c.code.kind == DlgCodeSource::Kind::None) {
            continue; // names, lists and check boxes keep the standard colours
        }
        QWidget* widget = Control(c.id);
        const Rgb rgb = CodeColour(m_model.ControlCode(c.id));
        QPalette palette = widget->palette();
        // The Disabled group is left alone, so a locked field keeps its usual grey look. A field
        // whose code is OK again is set back to white here.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Base, QColor(rgb.r, rgb.g, rgb.b));
        }
        widget->setPalette(palette);
    }
}

// Three outcomes: close, a bad control with its message, or a report on the whole record. The last
// two leave the dialog open with the input intact.
void CFlashDlg::OnOk() {
    FromWidgets();
    const CFlashDlgModel::OkResult result = m_model.OnOk();
    if (result.close) {
        accept();
        return;
    }
    if (result.badControl != 0) {
        // The message box comes between the lookup and the use of the widget, so a QPointer is
        // held, which turns null if the widget is destroyed meanwhile.
        const QPointer<QWidget> bad = Control(result.badControl);
        m_dialogs.ShowMessage(result.message, platform::ui::MessageIcon::Warning);
        if (bad) {
            bad->setFocus();
            if (auto* edit = qobject_cast<QLineEdit*>(bad)) {
                edit->selectAll();
            }
        }
        return;
    }
    // Coloured before the report opens, so the marked fields can be seen while it is read.
    UpdateColours();
    m_dialogs.ShowMessage(result.message);
}

void CFlashDlg::OnBusWidthChanged(int index) {
    m_model.OnBusWidthChanged(index);
    UpdateUnits();
}

// A new command type can alter the program command choice and which controls are enabled, so both
// are read back from the model.
void CFlashDlg::OnCommandTypeChanged(int index) {
    m_model.OnCommandTypeChanged(index);
    if (auto* prog = qobject_cast<QComboBox*>(Control(dlgctl::ProgCmds))) {
        const QSignalBlocker block(prog);
        prog->setCurrentIndex(m_model.ListIndex(dlgctl::ProgCmds));
    }
    UpdateEnabled();
}

void CFlashDlg::ShowHelp(int controlId) {
    if (const char* text = FlashDlgHelpText(controlId)) {
        m_dialogs.ShowMessage(text, platform::ui::MessageIcon::Information);
    }
}

bool CFlashDlg::eventFilter(QObject* watched, QEvent* event) {
    const int id = ControlId(watched);
    if (id != 0 && event->type() == QEvent::QueryWhatsThis) {
        // Accepting the query tells Qt that this widget has help to offer, which shows in the
        // mouse pointer.
        event->setAccepted(FlashDlgHelpText(id) != nullptr);
        return true;
    }
    if (id != 0 && event->type() == QEvent::WhatsThis) {
        ShowHelp(id);
        return true;
    }
    // F1 reaches the focused control first.
    if (id != 0 && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
        ShowHelp(id);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// The model and the outcome are locals that the dialog and the callback use by reference, so
// RunOwned must not return before the dialog has ended.
FlashDlgOutcome CFlashDlgRunner::Run(const FlashDlgRequest& request) {
    FlashDlgOutcome outcome;
    // The owner is a QPointer and may have been destroyed since the runner was made.
    if (m_owner.isNull()) {
        outcome.end = FlashDlgEnd::NotCreated;
        return outcome;
    }
    CFlashDlgModel model(request.mode, request.record);
    // If just one of the two is supplied, the other keeps the text the model already has, since
    // SetManufacturer takes both.
    if (request.manufIdText || request.manufName) {
        model.SetManufacturer(request.manufIdText.value_or(model.Text(dlgctl::ManufId)),
                              request.manufName.value_or(model.Text(dlgctl::ManufName)));
    }
    platform::ui::RunOwned(new CFlashDlg(m_owner.data(), model, m_dialogs), [&](int end, CFlashDlg&) {
        // After any other end the record and texts stay unset, and the end value stays at its
        // default.
        if (end == QDialog::Accepted) {
            outcome.end = FlashDlgEnd::Ok;
            outcome.record = model.TakeRecord();
            outcome.manufIdText = model.Text(dlgctl::ManufId);
            outcome.manufName = model.Text(dlgctl::ManufName);
        }
    });
    return outcome;
}
