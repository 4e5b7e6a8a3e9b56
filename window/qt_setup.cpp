#include "window/qt_setup.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QSettings>
#include <QTranslator>

namespace quill {

bool InstallChineseQtTexts() {
    static QPointer<QTranslator> installed;
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    if (installed != nullptr) {
        return true;
    }
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

void KeepQtSettingsInMemory() {
    // A folder below a device file can never exist, whoever runs us: every read finds nothing
    // and every write fails quietly, so what Qt keeps stays in its in-memory copy.
    const QString nowhere = QStringLiteral("/dev/null/quillmere");
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
            QSettings::setPath(format, scope, nowhere);
        }
    }
}

}  // namespace quill
