/*
 * Shows the security model's key rows as check boxes and combo boxes and runs its three generate
 * actions. The constructor makes the model and the widgets, Init fills the lists, and Run shows
 * the dialog and reports whether OK closed it. A user's action is written to the model first, and
 * Pull then copies the model's state back to the widgets where the action can change other
 * controls. Widgets are found by control id through m_controls, so Build must have added an id
 * before Init or Pull asks for it.
 */
#include "app_gui/source/SecurityConfigDlg.h"

#include "app_gui/source/DialogControls.h"
#include "platform/ui/QtDialogs.h"
#include "security/SecurityPKI.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A push button in a QDialog is auto-default unless told otherwise, and Enter would then press
// whichever has the focus. With that off, Enter goes to OK, the one set as default.
QPushButton* Button(const char* text, QWidget* parent) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setAutoDefault(false);
    return button;
}

} // namespace

CSecurityConfigDlg::CSecurityConfigDlg(QWidget* parent, const CTargetConfig& target, std::string folder,
                                       SecurityConfigServices services)
    : QDialog(parent) {
    setObjectName(ControlName(245));
    setWindowTitle(QStringLiteral("Ostrel Security Configuration"));
    // Must come before MakeSecurity, which dereferences services.dialogs. That pointer does not
    // own its object, so m_ownDialogs keeps the fallback alive as long as the dialog.
    if (services.dialogs == nullptr) {
        m_ownDialogs = std::make_unique<platform::ui::CQtDialogs>(this);
        services.dialogs = m_ownDialogs.get();
    }
    if (!services.setBusy) {
        services.setBusy = [](bool busy) {
            if (busy) {
                // Qt keeps override cursors on a stack, so each call with true needs one with
                // false, or the wait cursor stays.
                QApplication::setOverrideCursor(Qt::WaitCursor);
            } else {
                QApplication::restoreOverrideCursor();
            }
        };
    }
    // Made before the model, which receives a reference to it, and before services is moved from.
    m_security = CSecurityConfigModel::MakeSecurity(*services.dialogs);
    m_model =
        std::make_unique<CSecurityConfigModel>(target, *m_security, std::move(folder), std::move(services));
    Build();
}

CSecurityConfigDlg::~CSecurityConfigDlg() = default;

// Returns the control so that the call can sit inside addWidget. An id must be used once: a second
// control under the same id would replace the first in the map.
QWidget* CSecurityConfigDlg::Add(QWidget* control, int id) {
    control->setObjectName(ControlName(id));
    m_controls[id] = control;
    return control;
}

// Gives null for an id that Build did not add. The callers here cast and use the result unchecked,
// so their ids must match the ones added there.
QWidget* CSecurityConfigDlg::Control(int id) const {
    const auto it = m_controls.find(id);
    return it != m_controls.end() ? it->second : nullptr;
}

void CSecurityConfigDlg::Build() {
    CSecurityConfigModel& model = *m_model;
    auto* settings = new QGroupBox(QStringLiteral("PKI Settings"), this);
    auto* grid = new QGridLayout(settings);
    grid->addWidget(new QLabel(QStringLiteral("Size"), settings), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Sign Algo"), settings), 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Challenge"), settings), 0, 3);
    // Grid row 0 holds the headings, so model row 0 lands in grid row 1, row 1 in grid row 2 and
    // so on.
    for (int row = 0; row < CSecurityConfigModel::kRowCount; ++row) {
        const CSecurityConfigModel::RowControls& c = CSecurityConfigModel::ControlsOf(row);
        auto* box = new QCheckBox(QString::fromLatin1(c.caption), settings);
        grid->addWidget(Add(box, c.check), row + 1, 0);
        // clicked comes from the user and not from setChecked, so Pull cannot re-enter this
        // handler. The selection is stored before OnRowCheck, which works on the row as it now
        // stands, and Pull then shows the outcome.
        connect(box, &QCheckBox::clicked, this, [this, &model, row](bool on) {
            model.RowAt(row).m_bSelected = on ? 1 : 0;
            model.OnRowCheck(row);
            Pull();
        });
        // Pairs each combo with the KeyRow member it edits, so one loop serves the three. They
        // fill columns 1 to 3, under Size, Sign Algo and Challenge.
        const std::pair<int, int CSecurityConfigModel::KeyRow::*> combos[] = {
            {c.size, &CSecurityConfigModel::KeyRow::size},
            {c.sign, &CSecurityConfigModel::KeyRow::sign},
            {c.challenge, &CSecurityConfigModel::KeyRow::challenge}};
        int column = 1;
        for (const auto& [id, member] : combos) {
            auto* combo = new QComboBox(settings);
            grid->addWidget(Add(combo, id), row + 1, column++);
            // activated fires only on a user's choice, not when Init fills the list or Pull sets
            // the index, so the model is not overwritten from there. The member pointer is copied
            // into the lambda because the loop's variables end with it.
            connect(combo, &QComboBox::activated, this,
                    [&model, row, m = member](int index) { model.RowAt(row).*m = index; });
        }
    }

    auto* buttons = new QHBoxLayout;
    const std::pair<int, const char*> generate[] = {
        {secctl::GenerateKeys, "Generate keys (.pem files)"},
        {secctl::GeneratePkiIni, "Generate PKI ini file (use .pem)"},
        {secctl::GenerateOtpFields, "Generate OTP fields"}};
    for (const auto& [id, text] : generate) {
        auto* button = Button(text, this);
        buttons->addWidget(Add(button, id));
    }
    // The cast holds because the loop above stored QPushButtons under these three ids.
    connect(static_cast<QPushButton*>(Control(secctl::GenerateKeys)), &QPushButton::clicked, this,
            [this] { Act(&CSecurityConfigModel::OnGenerateKeys); });
    connect(static_cast<QPushButton*>(Control(secctl::GeneratePkiIni)), &QPushButton::clicked, this,
            [this] { Act(&CSecurityConfigModel::WritePkiIni); });
    connect(static_cast<QPushButton*>(Control(secctl::GenerateOtpFields)), &QPushButton::clicked, this,
            [this] { Act(&CSecurityConfigModel::WriteOtpFields); });

    auto* bottom = new QHBoxLayout;
    auto* help = new QToolButton(this);
    help->setObjectName(QStringLiteral("help"));
    help->setText(QStringLiteral("?"));
    connect(help, &QToolButton::clicked, this, [] { CControlHelp::EnterHelpMode(); });
    bottom->addWidget(help);
    bottom->addWidget(new QLabel(QStringLiteral("(Click on ? for context help)"), this));
    bottom->addStretch(1);
    auto* ok = Button("OK", this);
    // OK, Cancel and the help button get their names directly instead of through Add. They are
    // therefore not in m_controls, and Pull never disables them.
    ok->setObjectName(ControlName(1));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* cancel = Button("Cancel", this);
    cancel->setObjectName(ControlName(2));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(ok);
    bottom->addWidget(cancel);

    auto* page = new QVBoxLayout(this);
    page->addWidget(settings);
    page->addLayout(buttons);
    page->addLayout(bottom);

    // Help is offered only for ids with a text in the model; the second callback shows it.
    auto* helpFilter = new CControlHelp(
        this, [this](int id) { return m_model->HelpText(id).has_value(); },
        [this](int id) { m_model->ShowContextHelp(id); });
    for (const auto& [id, control] : m_controls) {
        helpFilter->Watch(control);
    }
}

// Must succeed before the dialog is shown: when the model refuses, the lists stay empty and Run
// gives up.
bool CSecurityConfigDlg::Init() {
    if (!m_model->OnInitDialog()) {
        return false;
    }
    for (int row = 0; row < CSecurityConfigModel::kRowCount; ++row) {
        const CSecurityConfigModel::RowControls& c = CSecurityConfigModel::ControlsOf(row);
        const std::pair<int, std::vector<std::string>> lists[] = {
            {c.size, CSecurityConfigModel::SizeItems()},
            {c.sign, CSecurityConfigModel::SignItems()},
            {c.challenge, m_model->ChallengeItems(row)}};
        for (const auto& [id, items] : lists) {
            auto* combo = static_cast<QComboBox*>(Control(id));
            // Emptied first, so a repeated Init does not double the entries. Adding the first item
            // makes Qt select it; the Pull at the end puts the model's own index in its place.
            combo->clear();
            for (std::size_t i = 0; i < items.size(); ++i) {
                combo->addItem(QString::fromStdString(items[i]), static_cast<int>(i));
            }
        }
    }
    Pull();
    return true;
}

bool CSecurityConfigDlg::Run(QWidget* parent, const CTargetConfig& target, std::string folder,
                             SecurityConfigServices services) {
    auto dialog =
        std::make_unique<CSecurityConfigDlg>(parent, target, std::move(folder), std::move(services));
    // On failure the unique_ptr still owns the dialog and deletes it; release() gives it away only
    // once it is going to be shown.
    if (!dialog->Init()) {
        return false;
    }
    bool ok = false;
    // The callback writes to a local of this call, so it has to run before RunOwned returns. An
    // end other than Accepted leaves false.
    platform::ui::RunOwned(dialog.release(),
                           [&ok](int end, CSecurityConfigDlg&) { ok = end == QDialog::Accepted; });
    return ok;
}

// An action may change the rows or what is enabled, so the widgets are refreshed after each one.
void CSecurityConfigDlg::Act(void (CSecurityConfigModel::*handler)()) {
    (m_model.get()->*handler)();
    Pull();
}

// Copies one way only, from the model to the widgets, so a change not yet stored in the model
// would be lost here.
void CSecurityConfigDlg::Pull() {
    const CSecurityConfigModel& model = *m_model;
    for (const auto& [id, control] : m_controls) {
        control->setEnabled(model.IsEnabled(id));
    }
    for (int row = 0; row < CSecurityConfigModel::kRowCount; ++row) {
        const CSecurityConfigModel::RowControls& c = CSecurityConfigModel::ControlsOf(row);
        const CSecurityConfigModel::KeyRow& r = model.RowAt(row);
        auto* box = static_cast<QCheckBox*>(Control(c.check));
        const QSignalBlocker blockBox(box);
        // Only the value 1 shows as checked; another non-zero value would show as unchecked.
        box->setChecked(r.m_bSelected == 1);
        for (const auto& [id, value] :
             {std::pair{c.size, r.size}, {c.sign, r.sign}, {c.challenge, r.challenge}}) {
            auto* combo = static_cast<QComboBox*>(Control(id));
            const QSignalBlocker block(combo);
            // The stored value is the list index itself; -1 leaves the combo with nothing
            // selected.
            combo->setCurrentIndex(value);
        }
    }
}
