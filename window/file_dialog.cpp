#include "window/file_dialog.h"

#include "window/qt_setup.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QTreeView>
#include <QScreen>
#include <QWidget>

namespace quill {

QStringList NameFiltersFromFilterText(const QString& filter) {
    const QStringList parts = filter.split(QChar('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& pattern : parts[i + 1].split(QChar(';'), Qt::SkipEmptyParts)) {
            patterns.append(pattern.trimmed());
        }
        patterns.removeAll(QString());
        if (patterns.isEmpty()) {
            continue;
        }
        // Qt reads the patterns from the last parentheses; the description is shown alone.
        filters.append(parts[i] + QStringLiteral(" (") + patterns.join(QChar(' ')) + QChar(')'));
    }
    return filters;
}

bool FileOpenDialog::Open(QWidget* parent, const std::function<bool(const QString&)>& validate) {
    KeepQtSettingsInMemory();
    QFileDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("通用对话框1"));
    // Qt's own dialog: the same on every desktop, and it confirms only existing files.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Windows users expect *.jpg to list PHOTO.JPG too.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    const QStringList filters = NameFiltersFromFilterText(filter_);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
    }
    if (!state_.isEmpty()) {
        dialog.restoreState(state_);
    }
    if (!fileName_.isEmpty()) {
        dialog.selectFile(fileName_);
    }
    // Qt's default size leaves the detail view no room beside the names for the size, type and
    // date columns; this one shows them whole, within the screen.
    QSize size(860, 500);
    if (const QScreen* screen = parent != nullptr ? parent->screen() : dialog.screen()) {
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    }
    dialog.resize(size.expandedTo(dialog.minimumSizeHint()));
    if (auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        // The names take what the size, type and date columns leave, and those are shown whole.
        QHeaderView* header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    const int outcome = dialog.exec();
    state_ = dialog.saveState();
    if (outcome != QDialog::Accepted) {
        return false;
    }
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.size() != 1 || !QFileInfo(chosen.front()).isFile()) {
        return false;
    }
    const QString path = QDir::cleanPath(QFileInfo(chosen.front()).absoluteFilePath());
    if (validate && !validate(path)) {
        return false;
    }
    fileName_ = path;
    return true;
}

}  // namespace quill
