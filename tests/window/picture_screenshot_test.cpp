// The merged picture's menu and the viewer on a real X server (tests/support/with-xvfb starts
// one), grabbed from the screen as the user sees them and saved beside the window screenshot.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <string>

#include "text/gbk_codec.h"
#include "window/main_window.h"
#include "window/picture_actions.h"
#include "window/picture_box.h"
#include "window/picture_viewer.h"
#include "tests/support/screenshot_path.h"

namespace quill {
namespace {

// The screen as it is now, once what was asked for has been painted.
QImage GrabScreen(QScreen* screen) {
    QTest::qWait(300);
    return screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

void Save(const QImage& shot, const char* name) {
    const QString path = testing::ScreenshotPath(name);
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
}

// How many distinct colours an area of the shot holds: text and pictures hold many.
int Colours(const QImage& shot, const QRect& area) {
    QList<QRgb> seen;
    for (int y = area.top(); y <= area.bottom(); y += 2) {
        for (int x = area.left(); x <= area.right(); x += 2) {
            const QRgb pixel = shot.pixel(x, y);
            if (!seen.contains(pixel)) {
                seen.append(pixel);
                if (seen.size() > 64) {
                    return static_cast<int>(seen.size());
                }
            }
        }
    }
    return static_cast<int>(seen.size());
}

TEST(PictureScreenshots, MenuAndViewerAsTheUserSeesThem) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs an X server: run through tests/support/with-xvfb";
    }
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const std::string samples = GbkFromUtf8(QUILL_SAMPLES_DIR).bytes();
    for (auto [box, name] : {std::pair{PictureBox::Template, "/astronaut.png"},
                             std::pair{PictureBox::Target, "/grace_hopper.png"},
                             std::pair{PictureBox::Merged, "/rocket.jpg"}}) {
        const Bytes bytes = window.ReadWholeFile(GbkText(samples + name));
        ASSERT_FALSE(bytes.empty()) << name;
        window.SetPicture(box, bytes);
    }
    auto* actions = window.findChild<PictureActions*>();
    ASSERT_NE(actions, nullptr);
    PictureBoxWidget* merged = window.Picture(PictureBox::Merged);
    QScreen* screen = window.screen();

    // The menu, opened by the right button on the merged picture.
    const QPoint at = merged->mapTo(&window, QPoint(180, 120));
    QTest::mouseClick(window.windowHandle(), Qt::RightButton, {}, at);
    QMenu* menu = actions->Menu();
    ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, 3000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    const QImage menuShot = GrabScreen(screen);
    Save(menuShot, "picture_menu_screenshot.png");
    const QRect menuArea = menu->geometry();
    EXPECT_TRUE(screen->geometry().contains(menuArea));
    EXPECT_EQ(menuArea.topLeft(), window.mapToGlobal(at));
    // Its items are drawn: the menu shows text over its ground, and it lies over the picture.
    EXPECT_GT(Colours(menuShot, menuArea.adjusted(4, 4, -4, -4)), 4);
    for (QAction* action : menu->actions()) {
        EXPECT_TRUE(action->isSeparator() || action->isEnabled()) << action->text().toStdString();
    }
    menu->close();

    // The save dialog its first item opens, in the user's Pictures folder.
    QRect dialogArea;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(
            QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 3000));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        dialogArea = dialog->frameGeometry();
        Save(GrabScreen(screen).copy(dialogArea), "picture_save_dialog_screenshot.png");
        dialog->reject();
    });
    actions->SaveAction()->trigger();
    EXPECT_FALSE(dialogArea.isEmpty());

    // The viewer, opened by a double-click: the picture whole, at its own size, no notice.
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, at);
    PictureViewer* viewer = actions->Viewer(merged);
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
    EXPECT_TRUE(viewer->Fitted());
    EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0);  // 640 x 427 fits the screen
    QImage shot = GrabScreen(screen);
    const QRect viewerArea = viewer->geometry();
    Save(shot.copy(viewerArea), "picture_viewer_screenshot.png");
    // The screen shows the picture's own pixels where the viewer puts it.
    const QImage picture = viewer->Picture().convertToFormat(QImage::Format_RGB32);
    const QPoint origin =
        viewer->viewport()->mapToGlobal(viewer->PictureArea().topLeft().toPoint());
    for (QPoint p : {QPoint(10, 10), QPoint(320, 213), QPoint(600, 400)}) {
        const QColor onScreen = shot.pixelColor(origin + p);
        const QColor expected = picture.pixelColor(p);
        EXPECT_NEAR(onScreen.red(), expected.red(), 2) << p.x() << "," << p.y();
        EXPECT_NEAR(onScreen.green(), expected.green(), 2) << p.x() << "," << p.y();
        EXPECT_NEAR(onScreen.blue(), expected.blue(), 2) << p.x() << "," << p.y();
    }

    // Zoomed in: scroll bars to pan with.
    viewer->ZoomIn();
    viewer->ZoomIn();
    EXPECT_DOUBLE_EQ(viewer->Zoom(), PictureViewer::kZoomStep * PictureViewer::kZoomStep);
    shot = GrabScreen(screen);
    Save(shot.copy(viewer->geometry()), "picture_viewer_zoomed_screenshot.png");
    EXPECT_TRUE(viewer->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(viewer->verticalScrollBar()->isVisible());
}

}  // namespace
}  // namespace quill
