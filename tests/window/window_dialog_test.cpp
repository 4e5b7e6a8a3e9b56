// The main window's boxes, offscreen: message boxes, the input box and the file dialog.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <map>
#include <string>

#include "app/texts.h"
#include "tests/window/window_fixture.h"
#include "window/file_dialog.h"
#include "window/message_box.h"
#include "window/qt_setup.h"

namespace quill {
namespace {

using testing::Gbk;
using testing::U;
using testing::WhenModal;
using testing::WindowTest;

// Runs once for each style the test knows: 16 must show the style's critical icon and 64 its
// information icon. For both, the caption, the text and the single OK button must be the same.
TEST_F(WindowTest, MessageBoxHasItsCaptionOneButtonAndTheStyleIcon) {
    for (int style : {16, 64}) {
        QString title, text;
        QStringList buttons;
        QImage icon;
        // The handler is set up before the call below because MessageBox does not return until the
        // box is closed. The lambda only copies what it sees into locals, then presses Return, and
        // that is what lets the call return.
        WhenModal<MessageDialog>([&](MessageDialog* box) {
            title = box->windowTitle();
            text = box->Text();
            for (QPushButton* button : box->findChildren<QPushButton*>()) {
                buttons.append(button->text());
            }
            // The icon label is found by its object name. Its pixmap is turned into a QImage so it
            // can be compared pixel for pixel with the style's own icon.
            icon = box->findChild<QLabel*>(QStringLiteral("icon"))->pixmap().toImage();
            QTest::keyClick(box, Qt::Key_Return);
        });
        // The text goes in as GBK bytes and comes back from Text() as a QString, so the check on
        // `text` also proves the box decoded it.
        window_->MessageBox(Gbk("请设置好目标图和模板图之后再融合！！"), style);
        EXPECT_EQ(title, U("信息："));
        EXPECT_EQ(text, U("请设置好目标图和模板图之后再融合！！"));
        EXPECT_EQ(buttons, QStringList{U("确定")});
        const QStyle::StandardPixmap expected =
            style == 16 ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxInformation;
        // Both images come from the same style at the message-box icon size, so any scaling or
        // substitution inside the box makes them differ.
        const int side = window_->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
        EXPECT_EQ(icon, window_->style()->standardIcon(expected).pixmap(side, side).toImage())
            << style;
    }
}

// Error texts of a few lines, wrapped at words, show whole: no scroll bar, the last line inside
// the box, and no more than a line of room to spare.
TEST_F(WindowTest, MessagesOfAFewLinesShowWholeWithoutAScrollBar) {
    // The texts cover several shapes of text. The first is markup with CRLF line breaks and the
    // second one long JSON run without spaces. Then come mixed Chinese and English prose, a
    // Chinese sentence ending in an address, and plain text with four '\n' lines. Together they
    // exercise explicit breaks as well as word wrapping.
    const char* const texts[] = {
        "错误,未知错误!返回结果为:<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n"
        "<body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body>\r\n"
        "</html>",
        "获取到的网页源码为:{\"errno\":0,\"msg\":\"success\",\"data\":{\"error_code\":0,"
        "\"error_msg\":\"SUCCESS\",\"result\":{\"face_num\":1,\"image_width\":512,"
        "\"image_height\":512,\"face_list\":[{\"location\":{\"left\":180,\"top\":160,"
        "\"width\":140,\"height\":150},\"score\":0.998}]}}}",
        "融合失败,人脸服务返回错误:image download fail: the server answered with an error, "
        "and the template image could not be fetched from the address that was given to it",
        "融合失败,无法连接人脸服务,请确认服务已经启动、网络畅通后重试!服务地址为:"
        "https://127.0.0.1:47815",
        "first line\nsecond line\nthird line\nfourth line",
    };
    for (const char* utf8 : texts) {
        int scrollMaximum = -1;
        bool scrollShown = true;
        int lastLineBottom = 0, firstLineTop = -1, viewportHeight = 0, lineHeight = 0;
        WhenModal<MessageDialog>([&](MessageDialog* box) {
            auto* text = box->findChild<QPlainTextEdit*>(QStringLiteral("text"));
            ASSERT_NE(text, nullptr);
            // Lets pending layout and resize events run, so the scroll range and cursor rectangles
            // are measured on the text edit's final size.
            QCoreApplication::processEvents();
            scrollMaximum = text->verticalScrollBar()->maximum();
            scrollShown = text->verticalScrollBar()->isVisible();
            QTextCursor cursor(text->document());
            // cursorRect at the document's start and end gives the top of the first line and the
            // bottom of the last one, in viewport coordinates.
            firstLineTop = text->cursorRect(cursor).top();
            cursor.movePosition(QTextCursor::End);
            lastLineBottom = text->cursorRect(cursor).bottom();
            viewportHeight = text->viewport()->height();
            lineHeight = QFontMetrics(text->font()).lineSpacing();
            box->OkButton()->click();
        });
        window_->MessageBox(Gbk(utf8), 16);
        // Together with the checks after it: nothing can scroll and no bar shows, the first line
        // is not cut off at the top, and the last line ends inside the viewport. Less than two
        // line heights stay empty below it, so the box is not much taller than its text.
        EXPECT_EQ(scrollMaximum, 0) << utf8;
        EXPECT_FALSE(scrollShown) << utf8;
        EXPECT_GE(firstLineTop, 0) << utf8;
        EXPECT_LT(lastLineBottom, viewportHeight) << utf8;
        EXPECT_LT(viewportHeight - lastLineBottom, 2 * lineHeight) << utf8;
    }
}

// The reply is 9 + 300000 + 2 = 300011 characters. The box must still fit in the screen's
// available height and carry the whole text.
TEST_F(WindowTest, VeryLongMessageStaysWithinTheScreen) {
    // Only ASCII is used, so the GBK bytes, the UTF-8 bytes and the QString all have the same
    // length, and the length check can compare against reply.size().
    std::string reply = "{\"data\":\"";
    reply += std::string(300000, 'A');
    reply += "\"}";
    int height = 0;
    qsizetype length = 0;
    WhenModal<MessageDialog>([&](MessageDialog* box) {
        // frameGeometry includes the window frame, so the height compared with the screen is the
        // box's full outer height.
        height = box->frameGeometry().height();
        length = box->Text().size();
        box->OkButton()->click();
    });
    window_->MessageBox(GbkText(reply), 64);
    EXPECT_GT(height, 0);
    EXPECT_LE(height, window_->screen()->availableGeometry().height());
    EXPECT_EQ(length, static_cast<qsizetype>(reply.size()));
}

// Confirming an empty or blank line still counts as a confirmation, and the text comes back
// exactly as typed, spaces and all, with no trimming. A cancel returns false and leaves the output
// argument as it was.
TEST_F(WindowTest, InputBoxConfirmsCancelsAndKeepsGbkExact) {
    struct Case {
        const char* typed;  // nullptr: cancel
        bool confirmed;
        const char* result;
    };
    const Case cases[] = {
        {"https://example.invalid/照片.png", true, "https://example.invalid/照片.png"},
        {"", true, ""},
        {"   ", true, "   "},
        {nullptr, false, "untouched"},
    };
    // The same prompt and initial address are used for every case, so the caption, prompt, initial
    // text and button checks repeat for each way of closing the box.
    for (const Case& c : cases) {
        QString title, prompt, initial;
        QStringList buttons;
        WhenModal<InputDialog>([&](InputDialog* box) {
            title = box->windowTitle();
            prompt = box->findChild<QLabel*>(QStringLiteral("prompt"))->text();
            initial = box->Line()->text();
            for (QPushButton* button : box->findChildren<QPushButton*>()) {
                buttons.append(button->text());
            }
            // A null `typed` stands for pressing Cancel without touching the line.
            if (c.typed == nullptr) {
                box->CancelButton()->click();
            } else {
                box->Line()->setText(U(c.typed));
                box->ConfirmButton()->click();
            }
        });
        // Starts as "untouched" so a cancel, which must leave it alone, can be told apart from
        // confirming an empty line.
        GbkText text("untouched");
        // Both the prompt and the initial address contain Chinese and go in as GBK. The checks
        // below compare them as Unicode after the box decoded them.
        const bool confirmed = window_->InputBox(Gbk("请输入人脸图片的地址url!"),
                                                 Gbk("https://host/样图/tpl2.png"), text);
        EXPECT_EQ(confirmed, c.confirmed);
        EXPECT_EQ(text, Gbk(c.result));
        EXPECT_EQ(title, U("请输入："));
        EXPECT_EQ(prompt, U("请输入人脸图片的地址url!"));
        EXPECT_EQ(initial, U("https://host/样图/tpl2.png"));
        // The buttons carry '&' mnemonics, so Alt+O confirms and Alt+C cancels.
        EXPECT_EQ(buttons, (QStringList{U("确认输入(&O)"), U("取消(&C)")}));
    }
}

// U+1F600 has no GBK form, so confirming it must not close the input box. Instead an error box
// opens over it. The error box's handler is set up inside the input box's handler, before Confirm
// is clicked, because that click opens the error box modally.
TEST_F(WindowTest, InputWithoutAGbkFormIsNotConfirmed) {
    QString error;
    WhenModal<InputDialog>([&](InputDialog* box) {
        box->Line()->setText(U("http://a/\U0001F600.png"));
        WhenModal<MessageDialog>([&, box](MessageDialog* message) {
            error = message->Text();
            message->OkButton()->click();
            // The input box is still there to correct.
            QTimer::singleShot(0, box, [box] {
                box->Line()->setText(QStringLiteral("http://a/b.png"));
                box->ConfirmButton()->click();
            });
        });
        box->ConfirmButton()->click();
    });
    GbkText text;
    // True because the second text, which has a GBK form, was confirmed. The first, refused one
    // never reaches `text`.
    EXPECT_TRUE(window_->InputBox(GbkText("?"), GbkText(), text));
    EXPECT_EQ(error, U(kInputErrorText));
    EXPECT_EQ(text, GbkText("http://a/b.png"));
}

// Types the path into the file-name line and confirms it, as a user would. (selectFile leaves the
// line alone once it has the focus, which an open dialog gets at an unknown moment.)
void ConfirmInDialog(QFileDialog* dialog, const QString& path) {
    // The file-name line is found by its object name among the dialog's children. The ASSERT in
    // this void helper only returns from the helper, so a missing line makes the caller's later
    // checks fail.
    auto* line = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(line, nullptr);
    line->setText(path);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, which checks the file
}

// The filter text pairs a description with its patterns, separated by '|'. Each pair becomes
// "description (patterns)", with the ';' between patterns turned into spaces. The description
// keeps its own text even when it names more kinds than the patterns do, so the first result still
// mentions *.gif.
TEST(NameFilters, DescriptionsKeepTheirTextAndGetQtPatterns) {
    EXPECT_EQ(NameFiltersFromFilterText(
                  U("图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.bmp;*.png|任意文件（*.*）|*.*")),
              (QStringList{U("图片文件(*.jpg;*.bmp;*.png;*.gif) (*.jpg *.bmp *.png)"),
                           U("任意文件（*.*） (*.*)")}));
    // The program's own filter lists photographs named .jpeg beside .jpg.
    EXPECT_EQ(NameFiltersFromFilterText(QString::fromUtf8(kFileFilter)).value(0),
              U("图片文件(*.jpg;*.bmp;*.png;*.gif) (*.jpg *.jpeg *.bmp *.png)"));
    // A description with no '|' after it has no patterns, so no filter is made at all.
    EXPECT_EQ(NameFiltersFromFilterText(U("only a description")), QStringList{});
    // "b|" ends with an empty pattern, so only the pair "a|*.x" becomes a filter.
    EXPECT_EQ(NameFiltersFromFilterText(U("a|*.x|b|")), QStringList{U("a (*.x)")});
}

TEST_F(WindowTest, FileDialogOpensExistingFilesAndOffersTheLastPathAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString chosen = dir.filePath(U("目标 图.png"));
    // The temporary QFile is destroyed at the end of the statement, which leaves an empty file on
    // disk for the dialog to list.
    QFile(chosen).open(QIODevice::WriteOnly);
    const QString second = dir.filePath(U("PHOTO.JPG"));
    QFile(second).open(QIODevice::WriteOnly);

    window_->SetFileDialogFilter(
        Gbk("图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.bmp;*.png|任意文件（*.*）|*.*"));
    QStringList filters;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        filters = dialog->nameFilters();
        mode = dialog->fileMode();
        ConfirmInDialog(dialog, chosen);
    });
    // OpenFileDialog returns true only when a file was accepted. The chosen path is then kept as
    // GBK, which is why it is compared with the path's GBK form.
    ASSERT_TRUE(window_->OpenFileDialog());
    EXPECT_EQ(window_->FileDialogFileName(), GbkFromUtf8(chosen.toStdString()));
    // ExistingFile is the mode in which the dialog itself refuses names of files that do not
    // exist.
    EXPECT_EQ(mode, QFileDialog::ExistingFile);
    // The filter text has two description and pattern pairs, so the dialog offers two filters.
    EXPECT_EQ(filters.size(), 2);

    // The next opening, from either button, offers that path; cancelling keeps it.
    QStringList offered;
    // The second opening only reads what the dialog has preselected and cancels. The path kept
    // from the first opening must survive that cancel.
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        offered = dialog->selectedFiles();
        dialog->reject();
    });
    EXPECT_FALSE(window_->OpenFileDialog());
    EXPECT_EQ(offered, QStringList{chosen});
    EXPECT_EQ(window_->FileDialogFileName(), GbkFromUtf8(chosen.toStdString()));

    // Upper-case extensions match the lower-case patterns, as on the platform this came from;
    // other kinds stay out of the first entry's list.
    QFile(dir.filePath(QStringLiteral("notes.txt"))).open(QIODevice::WriteOnly);
    // Filled inside the dialog's loop and checked after it returns, so a wrong listing shows as a
    // plain mismatch.
    QStringList listed;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
        // Collects the names of the enabled rows under the list's root. Files the filter does not
        // match can still be rows of the model, shown disabled, so they are skipped here.
        const auto names = [view] {
            QStringList shown;
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row) {
                const QModelIndex index = view->model()->index(row, 0, root);
                if (index.flags() & Qt::ItemIsEnabled) {
                    shown.append(index.data().toString());
                }
            }
            shown.sort();
            return shown;
        };
        // The file system model fills in the folder asynchronously, so the test waits up to three
        // seconds for at least two enabled rows before reading them.
        EXPECT_TRUE(QTest::qWaitFor([&] { return names().size() >= 2; }, 3000));
        listed = names();
        dialog->reject();
    });
    EXPECT_FALSE(window_->OpenFileDialog());
    // "notes.txt" must be missing, because only the picture patterns apply. "PHOTO.JPG" sorts
    // first because its ASCII letters come before the CJK characters.
    EXPECT_EQ(listed, (QStringList{QStringLiteral("PHOTO.JPG"), U("目标 图.png")}));
}

// True when any character lies in the CJK Unified Ideographs block, U+4E00 to U+9FFF. A text with
// only Latin letters, digits or punctuation therefore counts as untranslated.
bool HasChinese(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) {
            return true;
        }
    }
    return false;
}

// Every file below `folder`, with its contents.
std::map<std::string, std::string> FilesBelow(const QString& folder) {
    // Keyed by path, so two snapshots are equal only when the same files hold the same bytes.
    // Hidden and system files are included so that dot-files written by the dialog are caught too.
    std::map<std::string, std::string> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files[path.toStdString()] = file.readAll().toStdString();
    }
    return files;
}

// Nothing of the dialog survives the run: no settings file is written, and one left by another
// program is not read. Within the run the dialog still remembers where the user went.
TEST_F(WindowTest, FileDialogWritesAndReadsNoSettingsFile) {
    // `home` and `config` stand in for the user's home and configuration folders. `remembered` is
    // the folder a planted settings file points to, and `visited` the one the user moves to during
    // the run.
    QTemporaryDir home, config, remembered, visited;
    ASSERT_TRUE(home.isValid() && config.isValid() && remembered.isValid() && visited.isValid());
    // The old values are kept so they can be put back at the end, before other tests run.
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Where Qt keeps a user's settings when nobody says otherwise.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    {
        // Plants a settings file that points both the last visited folder and the history at
        // `remembered`. The block scope ends the QSettings object so the file is on disk before
        // the snapshot is taken.
        QSettings left(config.filePath(QStringLiteral("QtProject.conf")), QSettings::IniFormat);
        left.beginGroup(QStringLiteral("FileDialog"));
        left.setValue(QStringLiteral("lastVisited"), QUrl::fromLocalFile(remembered.path()));
        left.setValue(QStringLiteral("history"),
                      QStringList{QUrl::fromLocalFile(remembered.path()).toString()});
    }
    const std::map<std::string, std::string> before = FilesBelow(config.path());
    // Exactly the planted file exists. Any file the dialog adds or changes shows up when the
    // snapshots are compared.
    ASSERT_EQ(before.size(), 1u);

    QString firstFolder;
    QStringList firstHistory;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        firstFolder = dialog->directory().absolutePath();
        firstHistory = dialog->history();
        // Moving to `visited` here is what the second opening must still show, since that memory
        // lives only within the run.
        dialog->setDirectory(visited.path());
        dialog->reject();
    });
    EXPECT_FALSE(window_->OpenFileDialog());
    QString secondFolder;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        secondFolder = dialog->directory().absolutePath();
        dialog->reject();
    });
    EXPECT_FALSE(window_->OpenFileDialog());

    // The planted folder is neither opened first nor listed in the history, so the planted file
    // was not read.
    EXPECT_NE(firstFolder, remembered.path());
    EXPECT_FALSE(firstHistory.contains(remembered.path()));
    EXPECT_EQ(secondFolder, visited.path());
    // The configuration folder holds the same file with the same bytes, and nothing at all was
    // written under the fake home.
    EXPECT_EQ(FilesBelow(config.path()), before);
    EXPECT_TRUE(FilesBelow(home.path()).empty());

    // Puts back the variables changed at the start, so later tests see the environment they
    // started with.
    qputenv("HOME", savedHome);
    qputenv("XDG_CONFIG_HOME", savedConfig);
    KeepQtSettingsInMemory();
}

// Qt's own texts are Chinese like the rest of the window.
TEST_F(WindowTest, FileDialogSpeaksChinese) {
    // Fails with the given message when the Chinese translation file for Qt is not installed.
    ASSERT_TRUE(InstallChineseQtTexts()) << "qtbase_zh_CN.qm is not installed";
    QStringList buttons, english;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            buttons.append(button->text());
            // Every button text without a Chinese character is collected for the final check.
            // Empty labels are skipped, since they show no text at all.
            if (!HasChinese(button->text())) {
                english.append(button->text());
            }
        }
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (!label->text().isEmpty() && !HasChinese(label->text())) {
                english.append(label->text());
            }
        }
        dialog->reject();
    });
    EXPECT_FALSE(window_->OpenFileDialog());
    EXPECT_GE(buttons.size(), 2);
    // On failure, the button texts are printed joined by '|' so the missing translation is easy to
    // see.
    EXPECT_TRUE(buttons.contains(QStringLiteral("取消"))) << buttons.join(u'|').toStdString();
    EXPECT_TRUE(english.isEmpty()) << english.join(u'|').toStdString();
}

// The file name is U+1F600 followed by ".png", and U+1F600 has no GBK form. Accepting it makes the
// dialog show an error box and return false. The error box's handler is nested inside the dialog's
// handler because the box opens while the dialog's loop is still running.
TEST_F(WindowTest, FileDialogRefusesAPathWithoutAnExactGbkForm) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString odd = dir.filePath(U("\U0001F600.png"));
    QFile(odd).open(QIODevice::WriteOnly);
    QString error;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        WhenModal<MessageDialog>([&](MessageDialog* message) {
            error = message->Text();
            message->OkButton()->click();
        });
        ConfirmInDialog(dialog, odd);
    });
    EXPECT_FALSE(window_->OpenFileDialog());
    EXPECT_EQ(error, U(kPathErrorText));
    // The window's fresh file name stays empty, so a refused path never replaces it.
    EXPECT_EQ(window_->FileDialogFileName(), GbkText());
}

}  // namespace
}  // namespace quill
