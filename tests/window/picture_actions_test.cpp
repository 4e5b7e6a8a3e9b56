// Keeping and viewing the pictures, offscreen: the merged box's menu and shortcuts, saving,
// copying, dragging out, and the viewer. Home, Pictures and temporary folders lie in a sandbox,
// so that every file the window writes shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/qt_test_helpers.h"
#include "window/main_window.h"
#include "window/message_box.h"
#include "window/picture_actions.h"
#include "window/picture_box.h"
#include "window/picture_viewer.h"

namespace quill {
namespace {

using testing::Encoded;
using testing::ScopedEnv;
using testing::Solid;
using testing::ToQByteArray;
using testing::U;
using testing::WhenModal;

// Blue and green only: a red pixel in the viewer could only be the window's notice.
QImage Gradient(int width, int height) {
    // Red is always 0; green grows with x and blue with y. For example, pixel (150, 0) of a
    // 300-wide image has green 150*255/300 = 127.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb(0, x * 255 / width, y * 255 / height));
        }
    }
    return image;
}

// Returns empty Bytes when the file cannot be opened, so a missing file compares equal to an empty
// expectation.
Bytes ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return testing::ToBytesOf(file.readAll());
}

// Separators are written as "|", so an expected list shows where they fall.
QStringList MenuTexts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        texts.append(action->isSeparator() ? QStringLiteral("|") : action->text());
    }
    return texts;
}

// Sets up a sandbox holding home/Pictures and the config, data, cache and temporary folders,
// points the environment at it, and only then builds and shows the window.
class PictureActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox_.isValid());
        for (const char* folder : {"home/Pictures", "config", "data", "cache", "tmp"}) {
            ASSERT_TRUE(QDir(sandbox_.path()).mkpath(QString::fromLatin1(folder)));
        }
        const auto in = [this](const char* folder) {
            return sandbox_.filePath(U(folder)).toUtf8();
        };
        // The environment overrides are kept in `env_` until TearDown clears it.
        env_.push_back(std::make_unique<ScopedEnv>("HOME", in("home")));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", in("config")));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", in("data")));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", in("cache")));
        env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", in("tmp")));
        // The folder the save dialog is expected to open in.
        pictures_ = sandbox_.filePath(QStringLiteral("home/Pictures"));

        window_ = std::make_unique<MainWindow>();
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        actions_ = window_->findChild<PictureActions*>();
        ASSERT_NE(actions_, nullptr);
        // A 300 x 200 JPEG that the tests set as the merged picture and compare saved or copied
        // bytes against.
        jpeg_ = Encoded(Gradient(300, 200), "JPG");
    }
    // The window is destroyed before the environment is cleared, so its teardown runs while TMPDIR
    // still points into the sandbox, where the drag test checks that it removes its file.
    void TearDown() override {
        window_.reset();
        env_.clear();
    }

    PictureBoxWidget* Box(PictureBox box) const { return window_->Picture(box); }
    // The centre of a box, in the window's coordinates.
    QPoint Centre(PictureBox box) const {
        PictureBoxWidget* widget = Box(box);
        // Mapped to window coordinates because the tests send events to the window handle.
        return widget->mapTo(window_.get(), widget->rect().center());
    }

    // Every file and folder in the sandbox, so that a stray one shows.
    QStringList Listing() const {
        QStringList names;
        // Recursive and including hidden and system entries; the list is sorted so that two
        // listings compare equal regardless of the order they were found in.
        QDirIterator it(sandbox_.path(),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            names.append(QDir(sandbox_.path()).relativeFilePath(it.next()));
        }
        names.sort();
        return names;
    }

    // Runs the save action and answers its dialog with `answer` once the dialog has listed its
    // folder (a listing that arrives later selects the name it was first given again).
    void Save(std::function<void(QFileDialog*)> answer) {
        WhenModal<QFileDialog>([answer = std::move(answer)](QFileDialog* dialog) {
            auto* model = dialog->findChild<QFileSystemModel*>();
            const QString folder = dialog->directory().absolutePath();
            // What it lists: the folders and the files of the chosen type.
            const QString filter = dialog->selectedNameFilter();
            // Takes the text after the last '(' and drops the final ')'. For example, "JPEG 图片
            // (*.jpg *.jpeg)" gives ["*.jpg", "*.jpeg"].
            const QStringList patterns =
                filter.mid(filter.lastIndexOf(QChar('(')) + 1).chopped(1).split(QChar(' '));
            const int listed = static_cast<int>(
                QDir(folder)
                    .entryList(patterns, QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot)
                    .size());
            // EXPECT rather than ASSERT, so that `answer` still runs and closes the dialog after a
            // timeout; otherwise the modal dialog would stay open and the trigger would never
            // return.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return model != nullptr && model->rowCount(model->index(folder)) >= listed; },
                5000));
            answer(dialog);
        });
        // Returns once the modal dialog has been answered and closed.
        actions_->SaveAction()->trigger();
    }

    static void Type(QFileDialog* dialog, const QString& name) {
        testing::TypeFileName(dialog, name, false);
    }
    // Passes true where Type passes false; callers use it where they do not accept the dialog
    // themselves.
    static void TypeAndConfirm(QFileDialog* dialog, const QString& name) {
        testing::TypeFileName(dialog, name, true);
    }

    // Offscreen there is no window manager to hand activation over, so the test asks for it and
    // waits before sending any key shortcut.
    void Activate(QWidget* widget) {
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(widget));
    }

    QTemporaryDir sandbox_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    QString pictures_;
    std::unique_ptr<MainWindow> window_;
    PictureActions* actions_ = nullptr;
    Bytes jpeg_;
};

TEST_F(PictureActionsTest, MenuItemsAreActiveOnlyWhileTheBoxHoldsAPicture) {
    QMenu* menu = actions_->Menu();
    // Save and copy, a separator, view, a separator, then the degree submenu.
    EXPECT_EQ(MenuTexts(menu), (QStringList{U("保存图片…"), U("复制图片"), U("|"), U("查看大图"),
                                            U("|"), U("融合程度")}));
    EXPECT_EQ(actions_->SaveAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    EXPECT_EQ(actions_->CopyAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_C));

    struct Step {
        const char* name;
        std::optional<Bytes> set;  // nullopt sets nothing
        bool active;
    };
    // Steps run in order on the same window. Undecodable bytes and empty bytes both disable the
    // three actions, and a valid picture enables them again.
    const Step steps[] = {
        {"at start", std::nullopt, false},
        {"a picture", jpeg_, true},
        {"bytes of no picture", ToBytes("<html>502</html>"), false},
        {"a picture again", jpeg_, true},
        {"cleared", Bytes{}, false},
    };
    for (const Step& step : steps) {
        if (step.set) {
            window_->SetPicture(PictureBox::Merged, *step.set);
        }
        for (QAction* action :
             {actions_->SaveAction(), actions_->CopyAction(), actions_->ViewAction()}) {
            EXPECT_EQ(action->isEnabled(), step.active)
                << step.name << ": " << action->text().toStdString();
        }
    }

    // The right button opens the menu on the merged box, and only there.
    QTest::mouseClick(window_->windowHandle(), Qt::RightButton, {}, Centre(PictureBox::Template));
    // Lets a menu that was about to open have the chance to appear before checking that it did
    // not.
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu->isVisible());
    QTest::mouseClick(window_->windowHandle(), Qt::RightButton, {}, Centre(PictureBox::Merged));
    EXPECT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, 2000));
    // Closed so the open menu does not carry over into TearDown.
    menu->close();
}

TEST_F(PictureActionsTest, SavingWritesTheReceivedBytesOrPngWhenPngIsChosen) {
    window_->SetPicture(PictureBox::Merged, jpeg_);
    const QImage shown =
        Box(PictureBox::Merged)->CurrentFrame().convertToFormat(QImage::Format_RGB32);
    // A suggested name followed by an eight-digit and a six-digit group of digits, with a jpg or
    // png suffix.
    const QRegularExpression suggested(U("^合成图-\\d{8}-\\d{6}\\.(jpg|png)$"));

    struct Case {
        const char* name;
        bool choosePng;     // the second entry of the type list
        const char* typed;  // null keeps the suggested name
        const char* saved;  // the name saved, null for the suggested one
        bool png;
    };
    // Rules traced by the cases: a typed suffix wins over the chosen type ("photo.jpeg" with PNG
    // chosen keeps the JPEG bytes), a name without a suffix takes the chosen type's suffix
    // ("plain" becomes plain.jpg, "other" becomes other.png), and only a PNG outcome re-encodes
    // the picture.
    const Case cases[] = {
        {"suggested name", false, nullptr, nullptr, false},
        {"png chosen", true, nullptr, nullptr, true},
        {"png typed", false, "typed.png", "typed.png", true},
        {"no suffix typed", false, "plain", "plain.jpg", false},
        {"png chosen, no suffix", true, "other", "other.png", true},
        {"jpeg typed, png chosen", true, "photo.jpeg", "photo.jpeg", false},
    };
    for (const Case& c : cases) {
        QString folder, title, name;
        QStringList filters, saved;
        Save([&](QFileDialog* dialog) {
            folder = dialog->directory().absolutePath();
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            name = QFileInfo(dialog->selectedFiles().value(0)).fileName();
            if (c.choosePng) {
                auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
                ASSERT_NE(types, nullptr);
                // Down selects the second entry, the PNG type.
                QTest::keyClick(types, Qt::Key_Down);
            }
            if (c.typed != nullptr) {
                Type(dialog, U(c.typed));
            }
            // Read before accepting, so it records the name the dialog would return.
            saved = dialog->selectedFiles();
            static_cast<QDialog*>(dialog)->accept();
        });
        EXPECT_EQ(folder, pictures_) << c.name;
        EXPECT_EQ(title, U("保存图片")) << c.name;
        EXPECT_EQ(filters, (QStringList{U("JPEG 图片 (*.jpg *.jpeg)"), U("PNG 图片 (*.png)")}))
            << c.name;
        EXPECT_TRUE(suggested.match(name).hasMatch()) << c.name << ": " << name.toStdString();
        // The suggestion always ends in .jpg here, because the received bytes are a JPEG.
        EXPECT_TRUE(name.endsWith(QStringLiteral(".jpg"))) << c.name;
        ASSERT_EQ(saved.size(), 1) << c.name;
        const QFileInfo file(saved.front());
        EXPECT_EQ(file.absolutePath(), pictures_) << c.name;
        if (c.saved != nullptr) {
            EXPECT_EQ(file.fileName(), U(c.saved)) << c.name;
        } else {
            EXPECT_TRUE(suggested.match(file.fileName()).hasMatch()) << c.name;
            EXPECT_EQ(file.suffix(), c.png ? U("png") : U("jpg")) << c.name;
        }
        const Bytes written = ReadAll(file.filePath());
        if (c.png) {
            // The eight-byte PNG signature, then a pixel-for-pixel comparison with the frame shown
            // in the box.
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(written.data()), 8),
                      QByteArray("\x89PNG\r\n\x1a\n", 8))
                << c.name;
            EXPECT_EQ(QImage(file.filePath(), "png").convertToFormat(QImage::Format_RGB32), shown)
                << c.name;
        } else {
            // JPEG outcomes write the received bytes unchanged.
            EXPECT_EQ(written, jpeg_) << c.name;
        }
    }
}

TEST_F(PictureActionsTest, ReplacingAFileAsksFirst) {
    window_->SetPicture(PictureBox::Merged, jpeg_);
    const QString path = QDir(pictures_).filePath(U("合成图.jpg"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    // Declines first, then replaces; the old content must survive the decline.
    for (bool replace : {false, true}) {
        QString question;
        QStringList buttons;
        bool stillAsking = false;
        Save([&](QFileDialog* dialog) {
            // Registered inside the file dialog's handler, before typing the name that raises the
            // question.
            WhenModal<QMessageBox>([&](QMessageBox* box) {
                question = box->text();
                for (QAbstractButton* button : box->buttons()) {
                    buttons.append(button->text());
                }
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == (replace ? U("替换(&R)") : U("取消"))) {
                        button->click();
                    }
                }
            });
            TypeAndConfirm(dialog, path);
            // Declined: the dialog stays for another name.
            stillAsking = dialog->isVisible();
            if (stillAsking) {
                // Closes the dialog left open after the decline, so that Save returns.
                dialog->reject();
            }
        });
        EXPECT_EQ(question, U("“合成图.jpg”已经存在。\n要替换它吗？"));
        EXPECT_EQ(buttons.size(), 2);
        EXPECT_EQ(stillAsking, !replace);
        EXPECT_EQ(ReadAll(path), replace ? jpeg_ : ToBytes("old")) << replace;
    }
}

TEST_F(PictureActionsTest, AFileThatCannotBeWrittenShowsWhyAndNothingIsWritten) {
    window_->SetPicture(PictureBox::Merged, jpeg_);
    {
        QFile plain(QDir(pictures_).filePath(QStringLiteral("plain")));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    const QString locked = QDir(pictures_).filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(locked));
    // Read and search only, with no write permission for the owner.
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    struct Case {
        const char* name;
        QString path;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"under a regular file", pictures_ + U("/plain/合成图.jpg"), "路径中有一项不是文件夹"},
        {"missing folder", pictures_ + U("/missing/合成图.jpg"), "文件夹不存在"},
    };
    // Permission bits bind every user but root; the other cases fail for root too.
    if (::access(QFile::encodeName(locked).constData(), W_OK) != 0) {
        // Added only when access() reports that the folder cannot be written to.
        cases.push_back(
            {"read-only folder", locked + U("/合成图.jpg"), "没有在这个文件夹中写入的权限"});
    }
    // A folder that exists but takes no new files, even from root.
    if (QFileInfo(QStringLiteral("/proc/sys")).isDir()) {
        // Under root the folder's permission bits allow writing, so root gets a different reason.
        cases.push_back(
            {"folder that takes no files", U("/proc/sys/合成图.jpg"),
             ::geteuid() == 0 ? "这个文件夹不能存放新文件" : "没有在这个文件夹中写入的权限"});
    }
    const QStringList before = Listing();
    for (const Case& c : cases) {
        QString text;
        int style = 0;
        Save([&](QFileDialog* dialog) {
            WhenModal<MessageDialog>([&](MessageDialog* box) {
                text = box->Text();
                style = box->Style();
                box->OkButton()->click();
            });
            TypeAndConfirm(dialog, c.path);
        });
        EXPECT_EQ(text, U("图片保存失败！\n文件：%1\n原因：%2").arg(c.path, U(c.reason))) << c.name;
        EXPECT_EQ(style, kStyleError) << c.name;
        // The sandbox listing is unchanged, so a failed save leaves no partial file.
        EXPECT_EQ(Listing(), before) << c.name;
    }
    // Gives the owner write permission again on `locked`.
    QFile::setPermissions(locked,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(PictureActionsTest, ShortcutsWorkBesideTheCheckBoxWhichBehavesAsBefore) {
    Activate(window_.get());
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Cleared so that a leftover image cannot satisfy the checks below.
    clipboard->clear();
    // The window starts with the focus on the first control in the Tab order.
    auto* check = window_->CheckBox();
    ASSERT_EQ(QApplication::focusWidget(), check);

    // Without a picture the shortcuts do nothing.
    QTest::keyClick(check, Qt::Key_C, Qt::ControlModifier);
    const QMimeData* none = clipboard->mimeData();
    EXPECT_TRUE(none == nullptr || !none->hasImage());

    window_->SetPicture(PictureBox::Merged, jpeg_);
    QTest::keyClick(check, Qt::Key_C, Qt::ControlModifier);
    const QMimeData* copied = clipboard->mimeData();
    ASSERT_TRUE(copied != nullptr && copied->hasImage());
    // Copying gives both the decoded image and the received bytes under image/jpeg; the shortcut
    // does not toggle the check box.
    EXPECT_EQ(qvariant_cast<QImage>(copied->imageData()).size(), QSize(300, 200));
    EXPECT_EQ(copied->data(QStringLiteral("image/jpeg")), ToQByteArray(jpeg_));
    EXPECT_FALSE(check->isChecked());

    bool asked = false;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        asked = true;
        dialog->reject();
    });
    // Ctrl+S opens the save dialog even with focus on the check box.
    QTest::keyClick(check, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(asked);

    // Back in the window (offscreen, no window manager hands the activation back), the focus is
    // where it was, and Space still ticks the box.
    Activate(window_.get());
    EXPECT_EQ(QApplication::focusWidget(), check);
    QTest::keyClick(check, Qt::Key_Space);
    EXPECT_TRUE(check->isChecked());
    // Tab goes on to the template's URL上传, the next control in the layout.
    QTest::keyClick(window_.get(), Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // Focus moves to the control with this object name.
    EXPECT_EQ(QApplication::focusWidget()->objectName(),
              QString::fromUtf8("透明标签_url_模板图"));
}

TEST_F(PictureActionsTest, ViewerOpensFittedToTheScreenZoomsAndPans) {
    const QImage picture = Gradient(2000, 1500);
    // A picture larger than the view, so fitting has to shrink it.
    window_->SetPicture(PictureBox::Merged, Encoded(picture, "PNG"));
    QTest::mouseDClick(window_->windowHandle(), Qt::LeftButton, {}, Centre(PictureBox::Merged));
    PictureViewer* viewer = actions_->Viewer(Box(PictureBox::Merged));
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));

    // Fitted: the whole picture, at its full resolution, within the screen.
    EXPECT_EQ(viewer->Picture().size(), picture.size());
    EXPECT_TRUE(viewer->Fitted());
    EXPECT_TRUE(viewer->screen()->availableGeometry().contains(viewer->frameGeometry()));
    const QSize view = viewer->viewport()->size();
    // Fitting uses the smaller of the two ratios, which keeps the whole picture visible.
    EXPECT_DOUBLE_EQ(viewer->Zoom(), std::min(view.width() / 2000.0, view.height() / 1500.0));
    EXPECT_LT(viewer->Zoom(), 1.0);
    QRectF area = viewer->PictureArea();
    // A half-pixel margin allows for rounding; the ratio of about 1 shows that the picture fills
    // the view along one axis.
    EXPECT_TRUE(QRectF(viewer->viewport()->rect()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(area));
    EXPECT_NEAR(std::max(area.width() / view.width(), area.height() / view.height()), 1.0, 0.002);
    EXPECT_TRUE(viewer->windowTitle().startsWith(U("合成图")))
        << viewer->windowTitle().toStdString();
    // Only the picture: no notice over it.
    const QImage shot = viewer->grab().toImage();
    // The gradient contains no red, so any strongly red pixel would come from something drawn over
    // the picture.
    bool red = false;
    for (int y = 0; y < shot.height() && !red; ++y) {
        for (int x = 0; x < shot.width() && !red; ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            red = pixel.red() > 150 && pixel.green() < 80 && pixel.blue() < 80;
        }
    }
    EXPECT_FALSE(red);

    // 100%, then pan by dragging.
    Activate(viewer);
    // Ctrl+0 shows the picture at 100%, which leaves the fitted state.
    QTest::keyClick(viewer, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0);
    EXPECT_FALSE(viewer->Fitted());
    area = viewer->PictureArea();
    EXPECT_EQ(area.size(), QSizeF(2000, 1500));
    QScrollBar* across = viewer->horizontalScrollBar();
    QScrollBar* down = viewer->verticalScrollBar();
    ASSERT_GT(across->maximum(), 0);
    ASSERT_GT(down->maximum(), 0);
    // Zoomed about the centre: the picture's centre stays in the middle of the view.
    const QSize zoomedView = viewer->viewport()->size();
    EXPECT_NEAR(area.center().x(), zoomedView.width() / 2.0, 2.0);
    EXPECT_NEAR(area.center().y(), zoomedView.height() / 2.0, 2.0);
    const QPoint from = viewer->viewport()->rect().center();
    const int x0 = across->value();
    const int y0 = down->value();
    QTest::mousePress(viewer->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(viewer->viewport(), from - QPoint(100, 50));
    QTest::mouseRelease(viewer->viewport(), Qt::LeftButton, {}, from - QPoint(100, 50));
    // Dragging up and left by (100, 50) moves both scroll bars by the same amount, so the picture
    // follows the pointer.
    EXPECT_EQ(across->value(), x0 + 100);
    EXPECT_EQ(down->value(), y0 + 50);

    // The wheel zooms about the pointer: the picture point under it stays there.
    const QPointF pointer(120, 90);
    // Converts a viewport point into picture pixels: (x − area.x) / zoom.
    const auto pictureAt = [viewer](QPointF at) {
        const QRectF shown = viewer->PictureArea();
        return QPointF((at.x() - shown.x()) / viewer->Zoom(),
                       (at.y() - shown.y()) / viewer->Zoom());
    };
    const QPointF before = pictureAt(pointer);
    // A delta of 120 is one wheel notch, which zooms from 1.0 to kZoomStep.
    QWheelEvent wheel(pointer, viewer->viewport()->mapToGlobal(pointer), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewer->viewport(), &wheel);
    EXPECT_DOUBLE_EQ(viewer->Zoom(), PictureViewer::kZoomStep);
    const QPointF after = pictureAt(pointer);
    EXPECT_NEAR(after.x(), before.x(), 1.0);
    EXPECT_NEAR(after.y(), before.y(), 1.0);

    // Zooming out stops at 100% on the way through; F fits again; Esc closes.
    QTest::keyClick(viewer, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0);
    QTest::keyClick(viewer, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0 / PictureViewer::kZoomStep);
    QTest::keyClick(viewer, Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0);
    QTest::keyClick(viewer, Qt::Key_F);
    EXPECT_TRUE(viewer->Fitted());
    EXPECT_LT(viewer->Zoom(), 1.0);
    QTest::keyClick(viewer, Qt::Key_Escape);
    EXPECT_FALSE(viewer->isVisible());

    // The menu item opens it again.
    actions_->ViewAction()->trigger();
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_TRUE(viewer->Fitted());
}

TEST_F(PictureActionsTest, SlotPicturesOpenInTheViewerWhichFollowsTheirBox) {
    // The target box stays empty while the template box gets a 400 x 300 picture.
    window_->SetPicture(PictureBox::Template, Encoded(Solid(400, 300, QColor(0, 90, 200)), "PNG"));
    QTest::mouseDClick(window_->windowHandle(), Qt::LeftButton, {}, Centre(PictureBox::Target));
    EXPECT_EQ(actions_->Viewer(Box(PictureBox::Target)), nullptr);  // empty: nothing to show
    QTest::mouseDClick(window_->windowHandle(), Qt::LeftButton, {}, Centre(PictureBox::Template));
    PictureViewer* viewer = actions_->Viewer(Box(PictureBox::Template));
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
    EXPECT_EQ(viewer->Picture().size(), QSize(400, 300));
    // 400 x 300 fits within the view, so the zoom stays at 1.0.
    EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0);  // small pictures are never enlarged
    EXPECT_TRUE(viewer->windowTitle().startsWith(U("模板图")));

    // The viewer follows its box: a new picture replaces the one shown, and clearing the box hides
    // the viewer.
    window_->SetPicture(PictureBox::Template, Encoded(Solid(120, 80, QColor(0, 90, 200)), "PNG"));
    EXPECT_EQ(viewer->Picture().size(), QSize(120, 80));
    window_->SetPicture(PictureBox::Template, {});
    EXPECT_FALSE(viewer->isVisible());
}

TEST_F(PictureActionsTest, AnOpenViewerNeitherKeepsTheProgramRunningNorOutlivesTheWindow) {
    window_->SetPicture(PictureBox::Merged, jpeg_);
    actions_->ViewAction()->trigger();
    // The QPointer becomes null when the viewer is deleted.
    QPointer<PictureViewer> viewer = actions_->Viewer(Box(PictureBox::Merged));
    ASSERT_TRUE(viewer != nullptr && viewer->isVisible());
    // Closing the window ends the program's loop although the viewer is still up.
    QTimer::singleShot(0, window_.get(), [this] { window_->close(); });
    // If the loop is still running after 3 s, it exits with 1, so a viewer that keeps the program
    // alive fails the test instead of hanging it.
    QTimer::singleShot(3000, qApp, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    window_.reset();
    // Destroying the window deleted the viewer as well.
    EXPECT_TRUE(viewer.isNull());
}

TEST_F(PictureActionsTest, DragCarriesTheImageAndAFileThatLivesAsLongAsTheWindow) {
    EXPECT_EQ(actions_->DragData(), nullptr);
    window_->SetPicture(PictureBox::Merged, jpeg_);
    // The test owns the returned mime data and deletes it.
    std::unique_ptr<QMimeData> data(actions_->DragData());
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->hasImage());
    EXPECT_EQ(qvariant_cast<QImage>(data->imageData()).size(), QSize(300, 200));
    EXPECT_EQ(data->data(QStringLiteral("image/jpeg")), ToQByteArray(jpeg_));
    ASSERT_EQ(data->urls().size(), 1);
    const QUrl url = data->urls().front();
    ASSERT_TRUE(url.isLocalFile());
    const QString file = url.toLocalFile();
    // The file lies in the sandbox's temporary folder, has a time-stamped name, and holds the
    // received JPEG bytes.
    EXPECT_TRUE(file.startsWith(sandbox_.filePath(QStringLiteral("tmp/")))) << file.toStdString();
    EXPECT_TRUE(QRegularExpression(U("^合成图-\\d{8}-\\d{6}\\.jpg$"))
                    .match(QFileInfo(file).fileName())
                    .hasMatch());
    EXPECT_EQ(ReadAll(file), jpeg_);

    // Pressing on the box and moving the mouse starts a drag of the next picture, with its file.
    const Bytes next = Encoded(Gradient(64, 48), "PNG");
    window_->SetPicture(PictureBox::Merged, next);
    const QStringList before = Listing();
    const QPoint at = Centre(PictureBox::Merged);
    QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, at);
    QTest::mouseMove(window_->windowHandle(), at + QPoint(30, 30));
    QTest::mouseRelease(window_->windowHandle(), Qt::LeftButton, {}, at + QPoint(30, 30));
    // Entries created by the drag: the listing after it, minus every entry that was there before.
    QStringList added = Listing();
    for (const QString& name : before) {
        added.removeAll(name);
    }
    ASSERT_FALSE(added.isEmpty());
    EXPECT_TRUE(added.back().endsWith(QStringLiteral(".png"))) << added.back().toStdString();
    EXPECT_EQ(ReadAll(sandbox_.filePath(added.back())), next);

    // Destroying the window removes the drag file and leaves the temporary folder empty.
    window_.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(QDir(sandbox_.filePath(QStringLiteral("tmp"))).isEmpty());
}

TEST_F(PictureActionsTest, NothingIsWrittenUnlessTheUserAsks) {
    const QStringList before = Listing();
    window_->SetPicture(PictureBox::Merged, jpeg_);
    window_->SetPicture(PictureBox::Target, jpeg_);
    // Menu opened and closed, viewers opened and closed, the picture copied, a save cancelled.
    QTest::mouseClick(window_->windowHandle(), Qt::RightButton, {}, Centre(PictureBox::Merged));
    ASSERT_TRUE(QTest::qWaitFor([this] { return actions_->Menu()->isVisible(); }, 2000));
    actions_->Menu()->close();
    for (PictureBox box : {PictureBox::Merged, PictureBox::Target}) {
        QTest::mouseDClick(window_->windowHandle(), Qt::LeftButton, {}, Centre(box));
        ASSERT_NE(actions_->Viewer(Box(box)), nullptr);
        actions_->Viewer(Box(box))->close();
    }
    actions_->CopyAction()->trigger();
    Save([](QFileDialog* dialog) { dialog->reject(); });
    // Checked both while the window is open and after it is destroyed, so nothing is written on
    // teardown either.
    EXPECT_EQ(Listing(), before);
    window_.reset();
    EXPECT_EQ(Listing(), before);
}

}  // namespace
}  // namespace quill
