// korvaneapp: the main program. One modal main window; the program ends when it closes.

#include "core/AppVersion.h"
#include "core/FlashDbBinding.h"
#include "phonesim/core/PhoneHandler.h"
#include "platform/usb/UsbBus.h"
#include "run/SlotWorkers.h"
#include "window/KorvaneAppDlg.h"
#include "window/ProgramLoaders.h"

#include <QApplication>
#include <QFont>
#include <QMessageBox>

#include <clocale>
#include <csignal>
#include <filesystem>
#include <iostream>

int main(int argc, char* argv[]) {
    // A copy START holds that would pass the file-size limit fails with EFBIG, and START says so: the
    // signal would end the program instead.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    // Numbers are read and written the one way the settings files hold them.
    std::setlocale(LC_NUMERIC, "C");
    // The name is the message boxes' caption; no display name, which would be added to every title.
    QApplication::setApplicationName(QString::fromLatin1(kAppName));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);

    // The simulated phones must be on the bus before its first use.
    if (platform::usb::SelectedBackend() == "sim") {
        phonesim::InstallSimulatedPhones();
    }

    CFlashDbBinding flashDb;
    if (flashDb.Load() == CFlashDbBinding::LoadResult::NoLibrary) {
        const QString text = QStringLiteral("Cannot load %1: %2")
                                 .arg(QString::fromLatin1(CFlashDbBinding::kLibraryName),
                                      QString::fromStdString(flashDb.Error()));
        std::cerr << text.toStdString() << std::endl;
        QMessageBox::critical(nullptr, QString::fromLatin1(kAppName), text);
        return 1;
    }

    std::error_code ec;
    std::filesystem::path workDir = std::filesystem::current_path(ec);
    {
        CKorvaneAppDlg::Options options;
        options.flashDb = std::move(flashDb);
        options.sequencers = MakeSlotWorkers(ProgramLoaderResources());
        options.workDir = workDir;
        CKorvaneAppDlg dialog(std::move(options));
        dialog.OnInitDialog();
        dialog.exec();
    }
    // Last: no simulated device outlives what its handlers use.
    platform::usb::SetProcessBus(nullptr);
    return 0;
}
