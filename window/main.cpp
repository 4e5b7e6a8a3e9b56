// Start-up: Qt first, then the global JSON document, the exit clean-up, the window; the message
// loop runs until the window is closed, and the clean-up runs before Qt goes away.
//   quillmere [TEMPLATE [TARGET]]
#include <QApplication>
#include <QIcon>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/app_lifetime.h"
#include "app/handlers.h"
#include "app/launcher_service_keeper.h"
#include "window/main_window.h"
#include "window/qt_setup.h"
#include "window/start_up_warmth.h"

int main(int argc, char** argv) {
    // Answered before Qt starts, so that it needs no display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("quillmere " QUILL_VERSION);
        return 0;
    }
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    quill::KeepQtSettingsInMemory();
    quill::InstallChineseQtTexts();
    QApplication::setDesktopFileName(QStringLiteral(QUILL_APP_ID));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quillmere/icon.svg")));

    // Photos named on the command line ("Open with" passes them): the first is the template,
    // the rest go to the target as a drop of them would. Qt has taken its own options by now.
    QStringList files = QApplication::arguments().mid(1);
    if (!files.isEmpty() && files.front() == QStringLiteral("--")) {
        files.removeFirst();
    }

    quill::AppContext& app = quill::GlobalApp();
    app.serviceKeeper = quill::ServiceKeeperFromEnvironment();
    quill::TrustFaceService(app);
    quill::CreateGlobalDocument(app);

    quill::ExitRoutines exitRoutines;
    exitRoutines.Register(&quill::GlobalExitCleanup);

    {
        quill::MainWindow window;
        const std::unique_ptr<quill::WindowEvents> handlers = quill::MakeHandlers(app, window);
        window.SetEvents(handlers.get());
        window.show();
        // While the user looks at the window, the first use of every part is made behind it.
        const quill::StartUpWarmth warmth(app);
        if (!files.isEmpty()) {
            // Once the window is up, so that the face checks' waits and boxes have it to show on.
            QTimer::singleShot(0, &window, [&window, &files] { window.OpenFiles(files); });
        }
        QApplication::exec();
        window.SetEvents(nullptr);
    }

    exitRoutines.RunAll();
    return 0;
}
