// Where the window tests leave their screenshots for a person to look at: a folder in the
// temporary folder (TMPDIR), so that a test run writes nothing into the source or build tree.
#pragma once

#include <QDir>
#include <QString>

namespace quill::testing {

// The folder is made on first use; its path is printed by the tests that save there.
inline QString ScreenshotPath(const char* name) {
    const QString folder = QDir::tempPath() + QStringLiteral("/quillmere-screenshots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + QString::fromUtf8(name);
}

}  // namespace quill::testing
