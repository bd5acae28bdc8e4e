/*
 * Shows and edits the advanced settings through a CAdvancedConfigModel, which holds the values and
 * decides what is enabled. Build creates the controls and connects them: plain edits write
 * straight into the model, while buttons call a model handler through Act, after which Pull
 * rewrites the controls from the model. Run is the way in: it constructs the dialog, calls Init to
 * fill the location list and the OTP tabs, shows it and reports whether it was accepted.
 */
#include "window/AdvancedConfigDlg.h"

#include "platform/ui/QtDialogs.h"
#include "window/DialogControls.h"
#include "window/OtpDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The check boxes and the value each one edits.
struct CheckMember {
    int id;
    const char* text;
    // One table serves both directions: the toggled handler in Build writes 0 or 1 through this
    // pointer, and Pull reads it back.
    int CAdvancedConfigModel::*member;
};
// Pull looks up a control for every row, so a new row also needs its check call in Build.
const CheckMember kChecks[] = {
    {advctl::FormatBbm, "Format BBM", &CAdvancedConfigModel::m_bFormatBbm},
    {advctl::DisableBbm, "Disable BBM", &CAdvancedConfigModel::m_bDisableBbm},
    {advctl::ForceInternalRam, "Force internal RAM (flip/flop)", &CAdvancedConfigModel::m_bForceInternalRam},
    {advctl::DisableEcc, "Disable ECC", &CAdvancedConfigModel::m_bDisableEcc},
    {advctl::SkipReadErrors, "Skip Read errors", &CAdvancedConfigModel::m_bSkipReadErrors},
    {advctl::StopPoint, "Enable Stop Point for T32 attach", &CAdvancedConfigModel::m_bStopPoint},
    {advctl::BurnOtpWithLoader, "Burn OTP with Loader", &CAdvancedConfigModel::m_bBurnOtpWithLoader},
};

} // namespace

CAdvancedConfigDlg::CAdvancedConfigDlg(QWidget* parent, CTargetConfig& target,
                                       AdvancedConfigServices services)
    : QDialog(parent) {
    setObjectName(ControlName(147));
    setWindowTitle(QStringLiteral("Ostrel Advanced Configuration"));
    // This has to come before services is moved into the model, which otherwise would receive the
    // null pointer. The fallback is held by the dialog, as the model is given just a raw pointer.
    if (services.dialogs == nullptr) {
        m_ownDialogs = std::make_unique<platform::ui::CQtDialogs>(this);
        services.dialogs = m_ownDialogs.get();
    }
    m_model = std::make_unique<CAdvancedConfigModel>(target, std::move(services));
    Build();
}

CAdvancedConfigDlg::~CAdvancedConfigDlg() = default;

// Gives null for an index outside the pages, such as the -1 an empty tab widget reports, and for
// any index before Init has created them.
COtpDlg* CAdvancedConfigDlg::OtpPage(int tab) const {
    return tab >= 0 && tab < static_cast<int>(m_pages.size()) ? m_pages[static_cast<std::size_t>(tab)]
                                                              : nullptr;
}

void CAdvancedConfigDlg::Build() {
    // The connected lambdas keep this reference after Build returns, so m_model must not be
    // replaced while the dialog lives.
    CAdvancedConfigModel& model = *m_model;
    // Creates and registers the box for an id of kChecks. An id that is not in the table gives
    // null, which the callers pass on to a layout untested.
    auto check = [this, &model](int id, QWidget* parent) {
        for (const CheckMember& c : kChecks) {
            if (c.id == id) {
                auto* box = new QCheckBox(QString::fromLatin1(c.text), parent);
                m_controls.Add(box, id);
                // This box is connected further down, because its click must also run a model
                // handler.
                if (id != advctl::BurnOtpWithLoader) {
                    connect(box, &QCheckBox::toggled, this,
                            [&model, c](bool on) { model.*c.member = on ? 1 : 0; });
                }
                return box;
            }
        }
        return static_cast<QCheckBox*>(nullptr);
    };

    // Upload settings.
    auto* upload = new QGroupBox(QStringLiteral("Upload Settings "), this);
    auto* uploadRow = new QHBoxLayout(upload);
    uploadRow->addWidget(
        m_controls.Add(new QLabel(QStringLiteral("Part of filename"), upload), advctl::UploadLabel));
    auto* uploadEdit = new QLineEdit(upload);
    uploadEdit->setMinimumWidth(200);
    uploadRow->addWidget(m_controls.Add(uploadEdit, advctl::UploadFile), 1);
    // textEdited fires for the user's typing and not for setText, so Pull does not write back into
    // the model through it.
    connect(uploadEdit, &QLineEdit::textEdited, this,
            [&model](const QString& text) { model.m_strUploadFile = text.toStdString(); });
    auto* browseUpload = DialogButton("Browse", upload);
    uploadRow->addWidget(m_controls.Add(browseUpload, advctl::BrowseUpload));
    connect(browseUpload, &QPushButton::clicked, this,
            [this, &model] { Act([&model] { model.OnBrowseUpload(); }); });

    // Loader binary file.
    auto* loader = new QGroupBox(QStringLiteral("Loader binary file "), this);
    auto* loaderGrid = new QGridLayout(loader);
    auto* internal = new QRadioButton(QStringLiteral("Internal"), loader);
    auto* external = new QRadioButton(QStringLiteral("External"), loader);
    // Without exclusivity a click on the radio already set would clear it; the Pull that follows
    // in Act sets it again from the loader choice.
    for (QRadioButton* radio : {internal, external}) {
        radio->setAutoExclusive(false); // the dialog sets and clears them from the loader choice
    }
    loaderGrid->addWidget(m_controls.Add(internal, advctl::Internal), 0, 0);
    loaderGrid->addWidget(m_controls.Add(external, advctl::External), 0, 1);
    connect(internal, &QRadioButton::clicked, this,
            [this, &model] { Act([&model] { model.OnInternalLoader(); }); });
    connect(external, &QRadioButton::clicked, this,
            [this, &model] { Act([&model] { model.OnExternalLoader(); }); });
    auto* loaderFile = new QLineEdit(loader);
    loaderFile->setReadOnly(true);
    loaderGrid->addWidget(m_controls.Add(loaderFile, advctl::LoaderFile), 1, 0, 1, 2);
    auto* browseLoader = DialogButton("Browse", loader);
    loaderGrid->addWidget(m_controls.Add(browseLoader, advctl::BrowseLoader), 1, 2);
    connect(browseLoader, &QPushButton::clicked, this,
            [this, &model] { Act([&model] { model.OnBrowseLoader(); }); });
    loaderGrid->addWidget(new QLabel(QStringLiteral("Location"), loader), 2, 0);
    auto* location = new QComboBox(loader);
    loaderGrid->addWidget(m_controls.Add(location, advctl::Location), 2, 1, 1, 2);
    // The model stores the row position in the list, the same number Pull hands to
    // setCurrentIndex. activated fires for the user's choice alone.
    connect(location, &QComboBox::activated, this, [&model](int index) { model.m_nLocation = index; });

    // Debug options.
    auto* debug = new QGroupBox(QStringLiteral("Debug"), this);
    auto* debugLayout = new QVBoxLayout(debug);
    auto* toggle = DialogButton("Enable Debug Features", debug);
    debugLayout->addWidget(m_controls.Add(toggle, advctl::DebugToggle));
    connect(toggle, &QPushButton::clicked, this,
            [this, &model] { Act([&model] { model.OnToggleDebugFeatures(); }); });
    // Capturing everything by reference works here because group is called only while Build runs,
    // unlike the connected lambdas, which outlive it.
    auto group = [&](const char* title, std::initializer_list<int> ids) {
        auto* box = new QGroupBox(QString::fromLatin1(title), debug);
        auto* inner = new QVBoxLayout(box);
        for (int id : ids) {
            inner->addWidget(check(id, box));
        }
        debugLayout->addWidget(box);
    };
    group("Bad Block Management(BBM)", {advctl::FormatBbm, advctl::DisableBbm});
    group("Loader reception buffers", {advctl::ForceInternalRam});
    group("Upload / Read in flash", {advctl::DisableEcc, advctl::SkipReadErrors});
    group("Loader T32", {advctl::StopPoint});

    // OTP.
    auto* otp = new QGroupBox(QStringLiteral("OTP"), this);
    auto* otpLayout = new QVBoxLayout(otp);
    m_tabs = new QTabWidget(otp);
    m_tabs->setUsesScrollButtons(false); // every page's tab in sight
    otpLayout->addWidget(m_controls.Add(m_tabs, advctl::OtpTabs), 1);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(new QLabel(QStringLiteral("OTP file"), otp));
    auto* otpFile = new QLineEdit(otp);
    otpFile->setReadOnly(true); // chosen with Browse, which loads it at once
    fileRow->addWidget(m_controls.Add(otpFile, advctl::OtpFile), 1);
    auto* browseOtp = DialogButton("Browse", otp);
    fileRow->addWidget(m_controls.Add(browseOtp, advctl::BrowseOtpFile));
    connect(browseOtp, &QPushButton::clicked, this,
            [this, &model] { Act([&model] { model.OnBrowseOtpFile(); }); });
    otpLayout->addLayout(fileRow);
    QCheckBox* withLoader = check(advctl::BurnOtpWithLoader, otp);
    otpLayout->addWidget(withLoader);
    // clicked is used because setChecked does not raise it, so Pull cannot start the handler. The
    // value is stored first, so that the handler finds the new choice in the model.
    connect(withLoader, &QCheckBox::clicked, this, [this, &model](bool on) {
        model.m_bBurnOtpWithLoader = on ? 1 : 0;
        Act([&model] { model.OnBurnOtpWithLoader(); });
    });

    // Help, OK and Cancel.
    QHBoxLayout* bottom = HelpOkCancelRow(this, m_controls, [this] {
        // When the model refuses, the dialog stays open and Pull shows whatever the attempt
        // changed.
        if (m_model->OnOK()) {
            accept();
        } else {
            Pull();
        }
    });

    auto* left = new QVBoxLayout;
    left->addWidget(upload);
    left->addWidget(loader);
    left->addWidget(debug);
    left->addStretch(1);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addWidget(otp, 1);
    auto* page = new QVBoxLayout(this);
    page->addLayout(columns);
    page->addLayout(bottom);

    // Installed once the controls above are registered. The OTP pages that Init adds are not in
    // m_controls, so this filter is not given them.
    auto* helpFilter = new CControlHelp(
        this, [](int id) { return CAdvancedConfigModel::HelpText(id).has_value(); },
        [this](int id) { m_model->ShowContextHelp(id); });
    helpFilter->WatchAll(m_controls);
}

// To be called once, before the dialog is shown: a second call would append the locations and the
// tabs again. When it returns false, the lists are still empty.
bool CAdvancedConfigDlg::Init() {
    if (!m_model->OnInitDialog()) {
        return false;
    }
    auto* location = m_controls.As<QComboBox>(advctl::Location);
    for (const CAdvancedConfigModel::Location& l : m_model->Locations()) {
        location->addItem(QString::fromStdString(l.name), l.index);
    }
    for (const std::string& label : m_model->Pages().TabLabels()) {
        // The tab widget owns the page; m_pages holds plain pointers in tab order, which OtpPage
        // and PullPages index by tab.
        auto* page = new COtpDlg(m_tabs);
        m_pages.push_back(page);
        m_tabs->addTab(page, QString::fromStdString(label));
    }
    // The signal is connected only after this. Adding the first tab already raises
    // currentChanged(0), so with an earlier connection a model whose current tab is 2 would be
    // switched to 0 before this line read it.
    m_tabs->setCurrentIndex(m_model->Pages().CurrentTab());
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int tab) {
        m_model->Pages().SelectTab(tab);
        PullPages();
    });
    Pull();
    return true;
}

// False means either that Init failed and nothing was shown, or that the dialog ended without OK.
bool CAdvancedConfigDlg::Run(QWidget* parent, CTargetConfig& target, AdvancedConfigServices services,
                             const std::function<void()>& refreshPanel) {
    auto dialog = std::make_unique<CAdvancedConfigDlg>(parent, target, std::move(services));
    if (!dialog->Init()) {
        return false;
    }
    bool ok = false;
    // release hands the dialog over to RunOwned. The callback writes to a local by reference, so
    // the code counts on RunOwned returning only after the dialog has ended.
    platform::ui::RunOwned(dialog.release(),
                           [&ok](int end, CAdvancedConfigDlg&) { ok = end == QDialog::Accepted; });
    // The panel is refreshed only after OK, and an empty function is skipped because calling one
    // throws.
    if (ok && refreshPanel) {
        refreshPanel();
    }
    return ok;
}

// A handler may change any value or enabled state, so all controls are pulled rather than just the
// one that was clicked.
void CAdvancedConfigDlg::Act(const std::function<void()>& handler) {
    handler();
    Pull();
}

void CAdvancedConfigDlg::Pull() {
    const CAdvancedConfigModel& model = *m_model;
    for (const auto& [id, control] : m_controls.All()) {
        // Disabling a tab widget disables its pages too, so the tabs are left out and can still be
        // browsed.
        if (id != advctl::OtpTabs) {
            control->setEnabled(model.IsEnabled(id));
        }
    }
    auto setText = [this](int id, const std::string& text) {
        auto* edit = m_controls.As<QLineEdit>(id);
        const QSignalBlocker block(edit);
        edit->setText(QString::fromStdString(text));
    };
    setText(advctl::UploadFile, model.m_strUploadFile);
    setText(advctl::LoaderFile, model.m_strLoaderFile);
    setText(advctl::OtpFile, model.m_strOtpFile);
    // An empty text from the model keeps the label given in Build.
    if (const std::string label = model.Text(advctl::UploadLabel); !label.empty()) {
        m_controls.As<QLabel>(advctl::UploadLabel)->setText(QString::fromStdString(label));
    }
    m_controls.As<QPushButton>(advctl::DebugToggle)
        ->setText(QString::fromStdString(model.Text(advctl::DebugToggle)));
    for (const CheckMember& c : kChecks) {
        auto* box = m_controls.As<QCheckBox>(c.id);
        // setChecked raises toggled, whose handler writes to the model. Unblocked, a member
        // holding 2 would be turned into 1 merely by being displayed.
        const QSignalBlocker block(box);
        box->setChecked(model.*c.member != 0);
    }
    for (int id : {advctl::Internal, advctl::External}) {
        auto* radio = m_controls.As<QRadioButton>(id);
        // Choice 1 sets External and 0 sets Internal; any other value clears both, which works
        // because the radios are not exclusive.
        radio->setChecked(model.m_nLoaderChoice == (id == advctl::External ? 1 : 0));
    }
    auto* location = m_controls.As<QComboBox>(advctl::Location);
    const QSignalBlocker block(location);
    // An index of -1 leaves the box with nothing selected.
    location->setCurrentIndex(model.m_nLocation);
    PullPages();
}

// Refreshes every page, not just the visible one, since a change of the active set alters what
// each tab stands for. Before Init there are no pages, and the loop does nothing.
void CAdvancedConfigDlg::PullPages() {
    COtpPagesModel& pages = m_model->Pages();
    for (std::size_t tab = 0; tab < m_pages.size(); ++tab) {
        m_pages[tab]->Show(pages, pages.PageOf(pages.ActiveSet(), static_cast<int>(tab)));
    }
}
