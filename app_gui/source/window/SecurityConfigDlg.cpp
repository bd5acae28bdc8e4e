/*
 * Puts widgets over a CSecurityConfigModel. The constructor creates the model and builds the
 * controls, Init fills the combos once the model agrees to open, and Run ties both to a modal run.
 * The operator's clicks write into the model's rows, and Pull copies the model's state back to the
 * controls, so the model holds the values and the widgets are a view of them. Controls are found
 * again by number through m_controls, so Init and Pull must ask for the ids that Build registered.
 */
#include "window/SecurityConfigDlg.h"

#include "platform/ui/QtDialogs.h"
#include "security/SecurityPKI.h"
#include "window/DialogControls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

CSecurityConfigDlg::CSecurityConfigDlg(QWidget* parent, const CTargetConfig& target, std::string folder,
                                       SecurityConfigServices services)
    : QDialog(parent) {
    setObjectName(ControlName(245));
    setWindowTitle(QStringLiteral("Ostrel Security Configuration"));
    // Must be settled before the lines below: MakeSecurity dereferences this pointer, and the
    // model is then given the same one.
    if (services.dialogs == nullptr) {
        m_ownDialogs = std::make_unique<platform::ui::CQtDialogs>(this);
        services.dialogs = m_ownDialogs.get();
    }
    if (!services.setBusy) {
        // Qt stacks override cursors, so a call with true needs its own call with false to bring
        // the earlier cursor back.
        services.setBusy = [](bool busy) {
            if (busy) {
                QApplication::setOverrideCursor(Qt::WaitCursor);
            } else {
                QApplication::restoreOverrideCursor();
            }
        };
    }
    // Created before the model, which is handed a reference to it. The header declares it before
    // m_model too, so it is destroyed after the model.
    m_security = CSecurityConfigModel::MakeSecurity(*services.dialogs);
    m_model =
        std::make_unique<CSecurityConfigModel>(target, *m_security, std::move(folder), std::move(services));
    Build();
}

// Defaulted here and not in the header, where CSecurityPKI and IDialogs are only declared: a
// unique_ptr needs the whole type to delete it.
CSecurityConfigDlg::~CSecurityConfigDlg() = default;

void CSecurityConfigDlg::Build() {
    CSecurityConfigModel& model = *m_model;
    auto* settings = new QGroupBox(QStringLiteral("PKI Settings"), this);
    auto* grid = new QGridLayout(settings);
    grid->addWidget(new QLabel(QStringLiteral("Size"), settings), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Sign Algo"), settings), 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Challenge"), settings), 0, 3);
    for (int row = 0; row < CSecurityConfigModel::kRowCount; ++row) {
        const CSecurityConfigModel::RowControls& c = CSecurityConfigModel::ControlsOf(row);
        auto* box = new QCheckBox(QString::fromLatin1(c.caption), settings);
        grid->addWidget(m_controls.Add(box, c.check), row + 1, 0);
        // clicked comes from the operator and not from setChecked, so Pull does not lead back
        // here. The flag is stored before OnRowCheck so that the model sees the new state, and
        // Pull then shows whatever the model changed in answer.
        connect(box, &QCheckBox::clicked, this, [this, &model, row](bool on) {
            model.RowAt(row).m_bSelected = on ? 1 : 0;
            model.OnRowCheck(row);
            Pull();
        });
        // Pairs a control id with the KeyRow field it edits, so one loop serves the three combos
        // of a row.
        const std::pair<int, int CSecurityConfigModel::KeyRow::*> combos[] = {
            {c.size, &CSecurityConfigModel::KeyRow::size},
            {c.sign, &CSecurityConfigModel::KeyRow::sign},
            {c.challenge, &CSecurityConfigModel::KeyRow::challenge}};
        int column = 1;
        for (const auto& [id, member] : combos) {
            auto* combo = new QComboBox(settings);
            grid->addWidget(m_controls.Add(combo, id), row + 1, column++);
            // activated is sent for the operator's choice and not for setCurrentIndex. The stored
            // value is the item's position in the list, which is also what Pull sets.
            connect(combo, &QComboBox::activated, this,
                    [&model, row, m = member](int index) { model.RowAt(row).*m = index; });
        }
    }

    auto* buttons = new QHBoxLayout;
    struct Generate {
        int id;
        const char* text;
        void (CSecurityConfigModel::*handler)();
    };
    const Generate generate[] = {
        {secctl::GenerateKeys, "Generate keys (.pem files)", &CSecurityConfigModel::OnGenerateKeys},
        {secctl::GeneratePkiIni, "Generate PKI ini file (use .pem)", &CSecurityConfigModel::WritePkiIni},
        {secctl::GenerateOtpFields, "Generate OTP fields", &CSecurityConfigModel::WriteOtpFields}};
    for (const Generate& g : generate) {
        auto* button = DialogButton(g.text, this);
        buttons->addWidget(m_controls.Add(button, g.id));
        connect(button, &QPushButton::clicked, this, [this, handler = g.handler] { Act(handler); });
    }

    QHBoxLayout* bottom = HelpOkCancelRow(this, m_controls, [this] { accept(); });

    auto* page = new QVBoxLayout(this);
    page->addWidget(settings);
    page->addLayout(buttons);
    page->addLayout(bottom);

    auto* helpFilter = new CControlHelp(
        this, [this](int id) { return m_model->HelpText(id).has_value(); },
        [this](int id) { m_model->ShowContextHelp(id); });
    helpFilter->WatchAll(m_controls);
}

// Must succeed before the dialog is shown: the combos are empty until then. Size and signature
// lists are the same for the rows, while the challenge list is asked of the model row by row.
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
            auto* combo = m_controls.As<QComboBox>(id);
            // Lets Init run again without doubling the items.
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
    // Until here the unique_ptr owns the dialog, so a refusal destroys it unseen. After that
    // release() hands it to RunOwned, whose callback writes the result into this function's local.
    if (!dialog->Init()) {
        return false;
    }
    bool ok = false;
    platform::ui::RunOwned(dialog.release(),
                           [&ok](int end, CSecurityConfigDlg&) { ok = end == QDialog::Accepted; });
    return ok;
}

// Pulls after the handler because it may have changed the rows or which controls are enabled.
void CSecurityConfigDlg::Act(void (CSecurityConfigModel::*handler)()) {
    (m_model.get()->*handler)();
    Pull();
}

// Copies one way, from model to widgets, and can be called after any change. The blockers keep
// setChecked and setCurrentIndex from signalling the update as if it were a new choice.
void CSecurityConfigDlg::Pull() {
    const CSecurityConfigModel& model = *m_model;
    for (const auto& [id, control] : m_controls.All()) {
        control->setEnabled(model.IsEnabled(id));
    }
    for (int row = 0; row < CSecurityConfigModel::kRowCount; ++row) {
        const CSecurityConfigModel::RowControls& c = CSecurityConfigModel::ControlsOf(row);
        const CSecurityConfigModel::KeyRow& r = model.RowAt(row);
        auto* box = m_controls.As<QCheckBox>(c.check);
        const QSignalBlocker blockBox(box);
        box->setChecked(r.m_bSelected == 1);
        for (const auto& [id, value] :
             {std::pair{c.size, r.size}, {c.sign, r.sign}, {c.challenge, r.challenge}}) {
            auto* combo = m_controls.As<QComboBox>(id);
            const QSignalBlocker block(combo);
            combo->setCurrentIndex(value);
        }
    }
}
