// Start-up: Qt first, then the global JSON document, the exit clean-up, the window; the message
// loop runs until the window is closed, and the clean-up runs before Qt goes away.
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/app_lifetime.h"
#include "app/handlers.h"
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

    quill::AppContext& app = quill::GlobalApp();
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
        QApplication::exec();
        window.SetEvents(nullptr);
    }

    exitRoutines.RunAll();
    return 0;
}
