// What the program asks of Qt itself at start-up: its own texts in Simplified Chinese like the
// rest of the window, and no settings files.
#pragma once

namespace quill {

// Loads Qt's Simplified Chinese translations (the file dialog's "打开", "取消", the edit menus)
// and makes Chinese the default locale. False when the translations are not installed; the
// window then works with Qt's English texts.
bool InstallChineseQtTexts();

// Qt's own dialogs keep their history, last folder and view in a settings file of the user's
// configuration folder and read it back at the next run. This program writes and reads nothing
// there: such settings live in the process only. Safe to call more than once.
void KeepQtSettingsInMemory();

}  // namespace quill
