// The window and the picture viewer on a screen of device pixel ratio 2: what they paint is
// painted for the screen's pixels, not enlarged from a picture of half the resolution.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <cstdlib>

#include "text/text.h"
#include "window/main_window.h"
#include "window/picture_box.h"
#include "window/picture_viewer.h"
#include "window/window_pictures.h"

namespace quill {
namespace {

QImage Rgb(const QImage& image) {
    return image.convertToFormat(QImage::Format_RGB32);
}

// Device pixels of `shot` in `logical` (at ratio 2) that differ from `expected` at `from`.
int DifferingPixels(const QImage& shot, const QRect& logical, const QImage& expected,
                    QPoint from = {}) {
    int differing = 0;
    for (int y = 0; y < logical.height() * 2; ++y) {
        for (int x = 0; x < logical.width() * 2; ++x) {
            const QPoint at(logical.x() * 2 + x, logical.y() * 2 + y);
            if (shot.pixel(at) != expected.pixel(from + QPoint(x, y))) {
                ++differing;
            }
        }
    }
    return differing;
}

class HiDpiWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        ASSERT_EQ(window_.devicePixelRatioF(), 2.0);
    }
    MainWindow window_;
};

TEST_F(HiDpiWindow, PaintedPicturesHaveTheScreensResolution) {
    const QImage shot = Rgb(window_.grab().toImage());
    ASSERT_EQ(shot.size(), QSize(1670, 1038));
    const QImage background = Rgb(PaintBackgroundPicture(2.0));
    ASSERT_EQ(background.size(), QSize(1670, 1038));
    const QImage button = Rgb(PaintMergeButtonPicture(2.0));

    // Where no control paints anything of its own: the footnote and the painted buttons with
    // their captions and the 或 between them.
    const QRect painted[] = {{28, 497, 780, 20}, {28, 203, 256, 38}, {28, 440, 256, 38}};
    for (const QRect& area : painted) {
        EXPECT_EQ(DifferingPixels(shot, area, background, area.topLeft() * 2), 0)
            << area.x() << "," << area.y();
    }
    EXPECT_EQ(DifferingPixels(shot, {520, 424, 100, 38}, button), 0);

    // The check tells the two apart: a picture painted for ratio 1 and enlarged differs there.
    const QImage enlarged = Rgb(PaintBackgroundPicture(1.0)).scaled(1670, 1038);
    for (const QRect& area : painted) {
        EXPECT_GT(DifferingPixels(shot, area, enlarged, area.topLeft() * 2), 100);
    }
}

// The thin border of a picture box covers whole pixels of the screen: nothing of what lies
// beneath shows between it and the box's ground.
TEST_F(HiDpiWindow, PictureBoxBorderIsWholeOnTheScreen) {
    PictureBoxWidget* box = window_.Picture(PictureBox::Target);
    const QImage shot = Rgb(box->grab().toImage());
    ASSERT_EQ(shot.size(), box->size() * 2);
    const QRgb frame = box->FrameColor().rgb();
    const QRgb ground = box->palette().color(QPalette::Button).rgb();
    int wrong = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const bool edge = x < 2 || y < 2 || x >= shot.width() - 2 || y >= shot.height() - 2;
            wrong += shot.pixel(x, y) != (edge ? frame : ground);
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(HiDpiWindow, LargePhotosKeepTheDetailTheScreenCanShow) {
    // Columns two pixels wide, alternately black and white: scaled to a quarter for the slot
    // box it is a uniform grey at ratio 1, but at ratio 2 the columns still alternate.
    QImage stripes(1020, 648, QImage::Format_RGB32);
    for (int x = 0; x < stripes.width(); ++x) {
        for (int y = 0; y < stripes.height(); ++y) {
            stripes.setPixel(x, y, (x / 2) % 2 == 0 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(stripes.save(&buffer, "PNG"));
    window_.SetPicture(PictureBox::Template, Bytes(png.begin(), png.end()));
    PictureBoxWidget* box = window_.Picture(PictureBox::Template);
    const QImage shot = Rgb(box->grab().toImage());
    ASSERT_EQ(shot.size(), box->size() * 2);
    int contrast = 0;
    const int y = shot.height() / 2;
    for (int x = 20; x < 200; ++x) {
        contrast =
            std::max(contrast, std::abs(qGray(shot.pixel(x, y)) - qGray(shot.pixel(x + 1, y))));
    }
    EXPECT_GT(contrast, 150);
}

// At 100% one pixel of the picture is one pixel of the screen, so at ratio 2 the picture takes
// half its size in the window's (logical) units and shows every pixel as it is.
TEST(HiDpiViewer, OwnSizeShowsEachPicturePixelOnOneScreenPixel) {
    QImage checks(120, 80, QImage::Format_RGB32);
    for (int y = 0; y < checks.height(); ++y) {
        for (int x = 0; x < checks.width(); ++x) {
            checks.setPixel(x, y, (x + y) % 2 == 0 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        }
    }
    QWidget owner;
    PictureViewer viewer(&owner);
    viewer.SetPicture(checks, QStringLiteral("checks"));
    viewer.resize(300, 200);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    ASSERT_EQ(viewer.devicePixelRatioF(), 2.0);
    viewer.ActualSize();
    EXPECT_DOUBLE_EQ(viewer.Zoom(), 1.0);
    const QRectF area = viewer.PictureArea();
    ASSERT_EQ(area.size(), QSizeF(60, 40));
    const QImage shot = Rgb(viewer.viewport()->grab().toImage());
    EXPECT_EQ(DifferingPixels(shot, area.toRect(), checks), 0);
}

}  // namespace
}  // namespace quill

int main(int argc, char** argv) {
    qputenv("QT_SCALE_FACTOR", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
