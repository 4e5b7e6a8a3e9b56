// The main window, offscreen: its frame, controls, presses, drops and pictures, and a screenshot.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <string>
#include <vector>

#include "app/texts.h"
#include "tests/window/window_fixture.h"
#include "window/message_box.h"
#include "window/picture_box.h"
#include "tests/support/screenshot_path.h"

namespace quill {
namespace {

using testing::Encoded;
using testing::Gbk;
using testing::MakePcx;
using testing::Solid;
using testing::U;
using testing::WhenModal;
using testing::WindowTest;

// A GIF of 2 x 2 pixels, one frame per colour index; LZW codes are sent with a clear before
// each pixel, so every code stays 3 bits wide.
Bytes MakeGif(const std::vector<int>& frameColours, int delayHundredths) {
    // The signature is followed by the screen description and a colour table of two entries, which
    // are named in the comment beside them.
    Bytes gif = ToBytes("GIF89a");
    gif.insert(gif.end(), {2, 0, 2, 0, 0x80, 0, 0});
    gif.insert(gif.end(), {255, 0, 0, 0, 0, 255});  // index 0 red, 1 blue
    // Only GIFs with more than one frame get the looping block held in `loop`, so a single-colour
    // call produces a still picture.
    if (frameColours.size() > 1) {
        const std::string loop = "\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00";
        gif.insert(gif.end(), loop.begin(), loop.end());
    }
    for (int colour : frameColours) {
        // One control block per frame. The delay takes a single byte here, so only values from 0
        // to 255 fit.
        gif.insert(gif.end(),
                   {0x21, 0xF9, 4, 0, static_cast<std::uint8_t>(delayHundredths), 0, 0, 0});
        gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2});
        std::vector<int> codes;
        // Each frame has nine codes: a clear and a pixel for each of the four pixels, then the end
        // code pushed after the loop.
        for (int i = 0; i < 4; ++i) {
            codes.push_back(4);
            codes.push_back(colour);
        }
        codes.push_back(5);
        Bytes packed;
        unsigned bits = 0;
        int count = 0;
        // Packs the codes three bits at a time, lowest bits first. Nine codes make 27 bits, so
        // three full bytes leave the loop with `count` at 3. The check below adds a fourth byte
        // for those three bits.
        for (int code : codes) {
            bits |= static_cast<unsigned>(code) << count;
            count += 3;
            while (count >= 8) {
                packed.push_back(static_cast<std::uint8_t>(bits & 0xFF));
                bits >>= 8;
                count -= 8;
            }
        }
        if (count > 0) {
            packed.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        }
        // The packed data goes into one sub-block: its length (4) first, then the bytes, then a
        // zero byte that ends the frame's data.
        gif.push_back(static_cast<std::uint8_t>(packed.size()));
        gif.insert(gif.end(), packed.begin(), packed.end());
        gif.push_back(0);
    }
    // The final byte, once after all frames.
    gif.push_back(0x3B);
    return gif;
}

TEST_F(WindowTest, WindowHasItsCaptionSizeAndFrame) {
    // The caption is compared as Unicode text.
    EXPECT_EQ(window_->windowTitle(), U("Quillmere1.1"));
    // The client area is the background picture, and fixed, as window managers understand it.
    EXPECT_EQ(window_->size(), QSize(835, 519));
    EXPECT_EQ(window_->minimumSize(), QSize(835, 519));
    EXPECT_EQ(window_->maximumSize(), QSize(835, 519));
    // The window keeps its minimise button and system menu but has no maximise button, which
    // matches the fixed size.
    const Qt::WindowFlags flags = window_->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
}

// Should a window manager make the window larger all the same, what the picture does not cover
// shows the design's dark colour, not the light default of the platform.
TEST_F(WindowTest, NothingBeyondThePictureShowsTheLightDefault) {
    // Lifting the fixed size lets the window grow to 1000 x 700. That leaves a 165-pixel strip on
    // the right and 181 rows at the bottom that the 835 x 519 picture does not cover.
    window_->setMinimumSize(0, 0);
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window_->resize(1000, 700);
    QCoreApplication::processEvents();
    const QImage shot = window_->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(1000, 700));
    int off = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // Counts every pixel right of column 834 or below row 518 that is not the dark (52,
            // 52, 52).
            if ((x >= 835 || y >= 519) && shot.pixelColor(x, y) != QColor(52, 52, 52)) {
                ++off;
            }
        }
    }
    EXPECT_EQ(off, 0);
}

// Each geometry is relative to the control's parent. An empty parent name means the window itself.
TEST_F(WindowTest, ControlsSitAtTheirPlacesInStackingOrder) {
    struct Row {
        const char* name;
        const char* parent;
        QRect geometry;
    };
    // Each parent's controls, top of the stack first.
    const Row rows[] = {
        {"选择框_返回信息", "", {408, 32, 312, 32}},
        {"透明标签_本地上传_模板图", "", {184, 200, 104, 40}},
        {"透明标签_本地上传_目标图", "", {184, 440, 104, 40}},
        {"透明标签_url_目标图", "", {24, 440, 104, 40}},
        {"透明标签_url_模板图", "", {24, 200, 104, 40}},
        {"标签_融合图片", "", {520, 424, 101, 39}},
        {"图片框1", "", {0, 0, 864, 624}},
        {"图片框_合成图", "图片框1", {314, 98, 494, 310}},
        {"标签3", "图片框1", {315, 28, 68, 40}},
        {"标签2", "图片框1", {28, 265, 68, 40}},
        {"标签1", "图片框1", {28, 28, 68, 40}},
        {"图片框_模板图", "图片框1", {28, 28, 257, 164}},
        {"图片框_目标图", "图片框1", {28, 265, 257, 164}},
        {"透明标签1", "图片框_合成图", {109, 245, 304, 88}},
    };
    // Resizing the window moves nothing.
    for (QSize size : {window_->size(), QSize(1000, 700), QSize(400, 300)}) {
        // The sizes include one larger and one smaller than the window's own, to show the controls
        // do not follow the size.
        window_->resize(size);
        QCoreApplication::processEvents();
        for (const Row& row : rows) {
            EXPECT_EQ(Control(row.name)->geometry(), row.geometry) << row.name;
        }
    }
    QWidget* previous = nullptr;
    for (const Row& row : rows) {
        QWidget* control = Control(row.name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), row.geometry) << row.name;
        QWidget* parent = control->parentWidget();
        EXPECT_EQ(parent == window_.get() ? QString() : parent->objectName(), U(row.parent))
            << row.name;
        // Stacking is compared only between consecutive rows with the same parent. When the parent
        // changes between rows, the pair is skipped.
        if (previous != nullptr && previous->parentWidget() == parent) {
            const QObjectList& siblings = parent->children();
            // Qt paints later children over earlier ones.
            EXPECT_GT(siblings.indexOf(previous), siblings.indexOf(control))
                << row.name << " should lie beneath " << previous->objectName().toStdString();
        }
        previous = control;
    }
}

TEST_F(WindowTest, CaptionsNoticeAndCheckBoxLookAsDescribed) {
    // The check box starts unchecked and is reached by Tab.
    auto* check = Control<QCheckBox>("选择框_返回信息");
    EXPECT_EQ(check->text(), U("开启返回信息(返回内容过长时不会弹出提示)"));
    EXPECT_FALSE(check->isChecked());
    EXPECT_TRUE(check->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(check->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(check->palette().color(QPalette::Window), QColor(68, 68, 68));
    // CheckBoxState reports the box as 0 for unchecked and 1 for checked.
    EXPECT_EQ(window_->CheckBoxState(), 0);
    check->setChecked(true);
    EXPECT_EQ(window_->CheckBoxState(), 1);

    // The three caption labels share colours and centring and differ only in text.
    for (auto [name, caption] : {std::pair{"标签1", "模板图"}, std::pair{"标签2", "目标图"},
                                 std::pair{"标签3", "合成图"}}) {
        auto* label = Control<QLabel>(name);
        EXPECT_EQ(label->text(), U(caption));
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 255, 255));
        EXPECT_EQ(label->palette().color(QPalette::Window), QColor(109, 109, 109));
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    }

    auto* notice = Control<QLabel>("透明标签1");
    EXPECT_EQ(notice->text(), U("图片由Quillmere生成\n请勿用于非法用途!"));
    // The notice's font size is fixed in pixels.
    EXPECT_EQ(notice->font().pixelSize(), 21);
    EXPECT_EQ(notice->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    // Presses on the notice pass through to whatever lies beneath it.
    EXPECT_TRUE(notice->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// The click areas are inclusive of their last pixel. The url template area (24, 200, 104, 40)
// covers x 24 to 127 and y 200 to 239, so (127, 239) counts and (128, 220), (23, 220), (76, 199)
// and (76, 240) do not. The merge label covers x 520 to 620 and y 424 to 462, so (621, 440) and
// (570, 463) fall outside.
TEST_F(WindowTest, PressesReachOnlyTheClickAreasAndTheMergeLabel) {
    struct Case {
        QPoint at;
        const char* expected;  // "" for none
    };
    const Case cases[] = {
        {{24, 200}, "url template"},
        {{127, 239}, "url template"},
        {{76, 220}, "url template"},
        {{24, 440}, "url target"},
        {{127, 479}, "url target"},
        {{184, 200}, "local template"},
        {{287, 239}, "local template"},
        {{184, 440}, "local target"},
        {{287, 479}, "local target"},
        {{520, 424}, "merge"},
        {{620, 462}, "merge"},
        // The painted 或, the footnote, the image areas and just outside the areas.
        {{156, 222}, ""},
        {{156, 460}, ""},
        {{100, 505}, ""},
        {{400, 505}, ""},
        {{150, 100}, ""},
        {{150, 340}, ""},
        {{560, 250}, ""},
        {{23, 220}, ""},
        {{128, 220}, ""},
        {{76, 199}, ""},
        {{76, 240}, ""},
        {{621, 440}, ""},
        {{570, 463}, ""},
    };
    for (const Case& c : cases) {
        // The log is cleared before each click, so each case is checked on its own.
        events_.log.clear();
        Click(c.at);
        const std::vector<std::string> expected =
            *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
        EXPECT_EQ(events_.log, expected) << c.at.x() << "," << c.at.y();
    }
    events_.log.clear();
    // Right-button clicks on a click area and on the merge label raise no events.
    Click({76, 220}, Qt::RightButton);
    Click({570, 440}, Qt::RightButton);
    EXPECT_TRUE(events_.log.empty());
}

TEST_F(WindowTest, PressRunsBeforeTheButtonIsReleased) {
    // Only the press is sent, and the merge must already be logged. The release that follows
    // leaves no button held down for later tests.
    QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
    QCoreApplication::processEvents();
    EXPECT_EQ(events_.log, std::vector<std::string>{"merge"});
    QTest::mouseRelease(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
}

// Only the template and target boxes take files. The merged box, the background, the click areas
// and the gaps between panels refuse them. With two files, the event's text holds both paths, each
// followed by "\r\n".
TEST_F(WindowTest, FilesDropOnlyOnTheTwoSlotBoxes) {
    const QString one = U("/tmp/照片 一.png");
    const QString two = U("/tmp/second.jpg");
    struct Case {
        QPoint at;
        QStringList paths;
        bool accepted;
        const char* expected;
    };
    const Case cases[] = {
        {{150, 100}, {one}, true, "drop template:/tmp/照片 一.png"},
        {{30, 30}, {one}, true, "drop template:/tmp/照片 一.png"},  // beneath 标签1's corner
        {{150, 340}, {one, two}, true, "drop target:/tmp/照片 一.png\r\n/tmp/second.jpg\r\n"},
        {{560, 200}, {one}, false, ""},  // merged box
        {{600, 495}, {one}, false, ""},  // background
        {{76, 220}, {one}, false, ""},   // a click area
        {{300, 150}, {one}, false, ""},  // between the panels
    };
    for (const Case& c : cases) {
        events_.log.clear();
        // The unique_ptr frees the mime data that Files allocated.
        std::unique_ptr<QMimeData> mime(Files(c.paths));
        EXPECT_EQ(Drop(c.at, mime.get()), c.accepted) << c.at.x() << "," << c.at.y();
        const std::vector<std::string> expected =
            *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
        EXPECT_EQ(events_.log, expected) << c.at.x() << "," << c.at.y();
    }

    // Text, and web addresses, are no files.
    events_.log.clear();
    // Plain text that looks like a path, and web addresses, are refused, and no event is raised
    // for either.
    QMimeData text;
    text.setText(QStringLiteral("/tmp/a.png"));
    EXPECT_FALSE(Drop({150, 100}, &text));
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.invalid/a.png"))});
    EXPECT_FALSE(Drop({150, 100}, &web));
    EXPECT_TRUE(events_.log.empty());
}

// One path without a GBK form refuses the whole drop. No event is raised, not even for the good
// path, yet the drop still counts as accepted. A style-16 box shows the path error text.
TEST_F(WindowTest, DroppedPathWithoutAnExactGbkFormIsRefusedWithAnErrorBox) {
    QString shown;
    int style = 0;
    WhenModal<MessageDialog>([&](MessageDialog* box) {
        shown = box->Text();
        style = box->Style();
        box->OkButton()->click();
    });
    // U+1F600 has no GBK form.
    std::unique_ptr<QMimeData> mime(Files({U("/tmp/ok.png"), U("/tmp/\U0001F600.png")}));
    EXPECT_TRUE(Drop({150, 100}, mime.get()));
    EXPECT_TRUE(events_.log.empty());
    EXPECT_EQ(shown, U(kPathErrorText));
    EXPECT_EQ(style, 16);
}

// Slot boxes draw inside a 255 x 162 area and the merged box inside 492 x 308, within the
// one-pixel border. For example, 1020 x 324 is scaled by 255 / 1020 = 0.25 to 255 x 81 and centred
// at y (162 - 81) / 2 = 40. 100 x 80 is kept as it is, at ((255 - 100) / 2, (162 - 80) / 2) = (77,
// 41). 1000 x 1000 becomes 308 x 308 at x (492 - 308) / 2 = 92.
TEST_F(WindowTest, PicturesAreFittedCentredAndNeverEnlarged) {
    const QColor colour(200, 30, 40);
    struct Case {
        PictureBox box;
        QSize picture;
        QRect drawn;  // in the client area, inside the one-pixel border
    };
    const Case cases[] = {
        {PictureBox::Template, {1020, 324}, {0, 40, 255, 81}},
        {PictureBox::Target, {100, 80}, {77, 41, 100, 80}},
        {PictureBox::Template, {255, 162}, {0, 0, 255, 162}},
        {PictureBox::Merged, {300, 200}, {96, 54, 300, 200}},
        {PictureBox::Merged, {1000, 1000}, {92, 0, 308, 308}},
    };
    for (const Case& c : cases) {
        PictureBoxWidget* box = window_->Picture(c.box);
        window_->SetPicture(c.box,
                            Encoded(Solid(c.picture.width(), c.picture.height(), colour), "PNG"));
        const QImage shot = box->grab().toImage();
        const QColor face = box->palette().color(QPalette::Button);
        // The expected rectangles are given inside the border, so they are moved by one pixel into
        // the grab's coordinates.
        const QRect r = c.drawn.translated(1, 1);
        const auto at = [&shot](int x, int y) { return shot.pixelColor(x, y); };
        const std::string what =
            std::to_string(c.picture.width()) + "x" + std::to_string(c.picture.height());
        // The picture's corners and the pixels just below its top corners must be the picture's
        // colour.
        for (QPoint inside : {r.topLeft(), r.topRight(), QPoint(r.left(), r.top() + 1),
                              QPoint(r.right(), r.top() + 1)}) {
            EXPECT_EQ(at(inside.x(), inside.y()), colour) << what;
        }
        // Each neighbour just outside the picture must show the box's face colour. The check is
        // skipped on a side where the picture reaches the border.
        if (r.top() > 1) {
            EXPECT_EQ(at(r.left(), r.top() - 1), face) << what;
        }
        if (r.left() > 1) {
            EXPECT_EQ(at(r.left() - 1, r.top()), face) << what;
        }
        if (r.right() < box->width() - 2) {
            EXPECT_EQ(at(r.right() + 1, r.top()), face) << what;
        }
        if (c.box != PictureBox::Merged && r.bottom() < box->height() - 2) {
            EXPECT_EQ(at(r.left(), r.bottom()), colour) << what;
            EXPECT_EQ(at(r.left(), r.bottom() + 1), face) << what;
        }
        // The thin border in the frame colour of the window's scheme.
        EXPECT_EQ(at(0, 0), QColor(198, 197, 215)) << what;
    }
}

TEST_F(WindowTest, EveryPictureKindShowsAndBadBytesLeaveTheBoxEmpty) {
    const QColor green(20, 180, 60);
    // The `cursor` bytes are the icon's with one header byte changed, and the test expects them to
    // show as well.
    Bytes cursor = Encoded(Solid(16, 16, green), "ICO");
    cursor[2] = 2;
    Bytes truncatedPng = Encoded(Solid(40, 40, green), "PNG");
    // Only the first half of a valid PNG is kept, so the decode must fail.
    truncatedPng.resize(truncatedPng.size() / 2);
    struct Case {
        const char* name;
        Bytes bytes;
        bool shows;
        QColor colour;
    };
    const Case cases[] = {
        {"png", Encoded(Solid(30, 20, green), "PNG"), true, green},
        {"jpeg", Encoded(Solid(30, 20, green), "JPG"), true, green},
        {"bmp", Encoded(Solid(30, 20, green), "BMP"), true, green},
        {"icon", Encoded(Solid(16, 16, green), "ICO"), true, green},
        {"cursor", cursor, true, green},
        {"gif", MakeGif({1}, 0), true, QColor(0, 0, 255)},
        {"pcx", MakePcx(6, 4, green), true, green},
        {"html", ToBytes("<!DOCTYPE html><html><body>404</body></html>"), false, {}},
        {"truncated png", truncatedPng, false, {}},
        {"five bytes", ToBytes("\x89PNG\r"), false, {}},
        {"jpeg signature, no picture", ToBytes("\xFF\xD8 not really a jpeg"), false, {}},
    };
    PictureBoxWidget* box = window_->Picture(PictureBox::Target);
    for (const Case& c : cases) {
        // A picture first, so that a failed decode must also drop it.
        window_->SetPicture(PictureBox::Target, MakePcx(4, 4, Qt::white));
        ASSERT_TRUE(box->HasPicture());
        window_->SetPicture(PictureBox::Target, c.bytes);
        // Each case first loads a white picture, so a bad case must clear it and a good case must
        // replace it.
        EXPECT_EQ(box->HasPicture(), c.shows) << c.name;
        if (c.shows) {
            const QColor centre =
                box->grab().toImage().pixelColor(box->width() / 2, box->height() / 2);
            // A tolerance of 8 per channel allows for the lossy JPEG case.
            EXPECT_NEAR(centre.red(), c.colour.red(), 8) << c.name;
            EXPECT_NEAR(centre.green(), c.colour.green(), 8) << c.name;
            EXPECT_NEAR(centre.blue(), c.colour.blue(), 8) << c.name;
        }
    }
    // Empty bytes clear the box, and its centre then shows the face colour.
    window_->SetPicture(PictureBox::Target, {});
    EXPECT_FALSE(box->HasPicture());
    const QImage empty = box->grab().toImage();
    EXPECT_EQ(empty.pixelColor(box->width() / 2, box->height() / 2),
              box->palette().color(QPalette::Button));
}

TEST_F(WindowTest, AnimatedGifAdvances) {
    PictureBoxWidget* box = window_->Picture(PictureBox::Merged);
    // Two frames, red then blue, each with a delay of 2 hundredths of a second.
    window_->SetPicture(PictureBox::Merged, MakeGif({0, 1}, 2));
    ASSERT_TRUE(box->IsAnimated());
    const QRgb first = box->CurrentFrame().pixel(0, 0);
    bool advanced = false;
    // Polls every 10 ms, up to 100 times, about one second in all, until the first pixel of the
    // current frame changes.
    for (int i = 0; i < 100 && !advanced; ++i) {
        QTest::qWait(10);
        advanced = box->CurrentFrame().pixel(0, 0) != first;
    }
    EXPECT_TRUE(advanced);
    // Replacing the animation with a single-frame GIF stops the animation but still shows a
    // picture.
    window_->SetPicture(PictureBox::Merged, MakeGif({0}, 0));
    EXPECT_FALSE(box->IsAnimated());
    EXPECT_TRUE(box->HasPicture());
}

TEST_F(WindowTest, ScreenshotShowsThePaintedPicturesAndControls) {
    // Real photographs, read the way the handlers read a chosen file.
    const std::string samples = GbkFromUtf8(QUILL_SAMPLES_DIR).bytes();
    for (auto [box, name] : {std::pair{PictureBox::Template, "/astronaut.png"},
                             std::pair{PictureBox::Target, "/grace_hopper.png"},
                             std::pair{PictureBox::Merged, "/rocket.jpg"}}) {
        // An empty result means the file could not be read, and the ASSERT stops the test before
        // the box is checked.
        const Bytes bytes = window_->ReadWholeFile(GbkText(samples + name));
        ASSERT_FALSE(bytes.empty()) << name;
        window_->SetPicture(box, bytes);
        EXPECT_TRUE(window_->Picture(box)->HasPicture()) << name;
    }
    const QImage shot = window_->grab().toImage();
    // The screenshot must cover at least 825 x 513 pixels.
    ASSERT_GE(shot.width(), 825);
    ASSERT_GE(shot.height(), 513);
    // The grab is also saved as a file, so it can be looked at outside the test.
    const QString path = testing::ScreenshotPath("window_screenshot.png");
    EXPECT_TRUE(shot.save(path)) << path.toStdString();

    struct Probe {
        QPoint at;
        QColor colour;
    };
    // Spot colours of the painted background, the painted button frames and fills, the panels and
    // the merged box's border.
    const Probe probes[] = {
        {{5, 5}, {52, 52, 52}},        // background
        {{28, 203}, {102, 102, 102}},  // button frame
        {{32, 207}, {14, 13, 14}},     // button fill
        {{187, 476}, {14, 13, 14}},
        {{520, 424}, {102, 103, 102}},  // merge button's frame
        {{522, 426}, {14, 13, 14}},
        {{621, 463}, {68, 68, 68}},  // beyond the merge label, on the panel
        {{410, 34}, {68, 68, 68}},   // check box on the panel's band
        {{715, 60}, {68, 68, 68}},
        {{312, 60}, {52, 52, 52}},
        {{800, 60}, {68, 68, 68}},  // right panel
        {{800, 470}, {68, 68, 68}},
        {{30, 30}, {109, 109, 109}},   // 标签1
        {{314, 98}, {198, 197, 215}},  // merged box's border
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(shot.pixelColor(p.at), p.colour) << p.at.x() << "," << p.at.y();
    }
    // Captions are drawn: the 或, the footnote and the notice show more than their ground.
    const auto differs = [&shot](QRect area, QColor ground) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (shot.pixelColor(x, y) != ground) {
                    return true;
                }
            }
        }
        return false;
    };
    // The areas are the 或 between the template buttons and the footnote on the background colour,
    // then the url template button's caption and the merge button's caption on the button fill.
    EXPECT_TRUE(differs({130, 205, 52, 34}, {52, 52, 52}));
    EXPECT_TRUE(differs({28, 498, 400, 18}, {52, 52, 52}));
    EXPECT_TRUE(differs({40, 210, 80, 25}, {14, 13, 14}));
    EXPECT_TRUE(differs({530, 430, 80, 25}, {14, 13, 14}));
}

}  // namespace
}  // namespace quill
