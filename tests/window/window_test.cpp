// The main window, offscreen: its controls, presses, drops, pictures, boxes and busy runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDirIterator>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QMouseEvent>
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
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "http/transfer_cancel.h"
#include "tests/support/qt_test_helpers.h"
#include "text/gbk_codec.h"
#include "window/file_dialog.h"
#include "window/main_window.h"
#include "window/message_box.h"
#include "window/picture_box.h"
#include "window/qt_setup.h"

namespace quill {
namespace {

// Records each WindowEvents callback as one string, in call order, so a test can compare
// everything the window reported against an exact vector; an empty log means the window reported
// nothing.
class RecordingEvents : public WindowEvents {
  public:
    // Tests clear it before each case, so every entry belongs to the last action only.
    std::vector<std::string> log;
    void UrlTemplatePressed() override { log.push_back("url template"); }
    void UrlTargetPressed() override { log.push_back("url target"); }
    void LocalTemplatePressed() override { log.push_back("local template"); }
    void LocalTargetPressed() override { log.push_back("local target"); }
    // The dropped paths arrive as one GBK text; turning it back into UTF-8 lets expectations such
    // as "drop template:/tmp/照片 一.png" be written as ordinary literals.
    void FilesDroppedTemplate(const GbkText& text) override {
        log.push_back("drop template:" + Utf8FromGbk(text));
    }
    void FilesDroppedTarget(const GbkText& text) override {
        log.push_back("drop target:" + Utf8FromGbk(text));
    }
    void MergePressed() override { log.push_back("merge"); }
};

using testing::Encoded;
using testing::Solid;
using testing::ToBytesOf;
using testing::U;
using testing::WhenModal;

// Lets tests write the GBK texts the window takes, such as prompts and messages, as UTF-8
// literals.
GbkText Gbk(const char* utf8) {
    return GbkFromUtf8(utf8);
}

// A GIF of 2 x 2 pixels, one frame per colour index; LZW codes are sent with a clear before
// each pixel, so every code stays 3 bits wide.
Bytes MakeGif(const std::vector<int>& frameColours, int delayHundredths) {
    // The header is followed by the logical screen descriptor: 2 by 2, a flag byte of 0x80 for a
    // global colour table whose size field 0 means two entries, then the background index and the
    // aspect ratio.
    Bytes gif = ToBytes("GIF89a");
    gif.insert(gif.end(), {2, 0, 2, 0, 0x80, 0, 0});
    gif.insert(gif.end(), {255, 0, 0, 0, 0, 255});  // index 0 red, 1 blue
    // The looping application extension is added only for more than one frame, so a single frame
    // gives a still picture; AnimatedGifAdvances relies on this when it expects IsAnimated to turn
    // false.
    if (frameColours.size() > 1) {
        const std::string loop = "\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00";
        gif.insert(gif.end(), loop.begin(), loop.end());
    }
    for (int colour : frameColours) {
        // A graphic control extension before each frame carries the delay in hundredths of a
        // second; only the low byte of the delay is written, so values above 255 wrap.
        gif.insert(gif.end(),
                   {0x21, 0xF9, 4, 0, static_cast<std::uint8_t>(delayHundredths), 0, 0, 0});
        // Image descriptor for the whole 2 by 2 area without a local colour table, then an LZW
        // minimum code size of 2, which makes 4 the clear code and 5 the end code.
        gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2});
        std::vector<int> codes;
        // Each of the four pixels follows a clear code, which resets the code table, so no entry
        // is ever added that would widen the codes past 3 bits.
        for (int i = 0; i < 4; ++i) {
            codes.push_back(4);
            codes.push_back(colour);
        }
        // End-of-information code; the frame is 9 codes of 3 bits, 27 bits in all, packed into 4
        // bytes.
        codes.push_back(5);
        Bytes packed;
        unsigned bits = 0;
        int count = 0;
        // Codes are packed least significant bit first. For colour 1: code 4 gives bits 4, count
        // 3; code 1 gives 4|8 = 12, count 6; code 4 gives 12|256 = 268, count 9, so byte 0x0C is
        // emitted and 1 carries over with count 1.
        for (int code : codes) {
            bits |= static_cast<unsigned>(code) << count;
            count += 3;
            while (count >= 8) {
                packed.push_back(static_cast<std::uint8_t>(bits & 0xFF));
                bits >>= 8;
                count -= 8;
            }
        }
        // The leftover bits of the last code fill a final, partly used byte.
        if (count > 0) {
            packed.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        }
        // One data sub-block: its length byte (4 here), the bytes, then a zero-length block that
        // ends the frame's data.
        gif.push_back(static_cast<std::uint8_t>(packed.size()));
        gif.insert(gif.end(), packed.begin(), packed.end());
        gif.push_back(0);
    }
    // Trailer byte that ends the file.
    gif.push_back(0x3B);
    return gif;
}

// An uncompressed 24-bit PCX of one colour.
Bytes MakePcx(int width, int height, QColor colour) {
    // The 128-byte header starts all zero, so fields not set below, such as the window origin and
    // the header palette, stay 0.
    Bytes pcx(128, 0);
    // Manufacturer byte, version 5, encoding 0 for no run-length compression, and 8 bits per pixel
    // in each plane.
    pcx[0] = 0x0A;
    pcx[1] = 5;
    pcx[2] = 0;
    pcx[3] = 8;
    // The window's end is the size minus one, and only its low byte is written, as for bytes per
    // line below, so width must lie between 1 and 255 and height between 1 and 256.
    pcx[8] = static_cast<std::uint8_t>(width - 1);
    pcx[10] = static_cast<std::uint8_t>(height - 1);
    // Three planes, each with `width` bytes per line, give 24-bit colour.
    pcx[65] = 3;
    pcx[66] = static_cast<std::uint8_t>(width);
    // Each scan line holds the whole red row, then the green row, then the blue row; MakePcx(6, 4,
    // ...) gives 128 + 4 * 3 * 6 = 200 bytes.
    for (int y = 0; y < height; ++y) {
        for (int value : {colour.red(), colour.green(), colour.blue()}) {
            pcx.insert(pcx.end(), static_cast<std::size_t>(width),
                       static_cast<std::uint8_t>(value));
        }
    }
    return pcx;
}

// Each test gets a new, shown MainWindow wired to the recorder; TearDown detaches the recorder
// before the window is destroyed, and events_, declared first, outlives window_.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<MainWindow>();
        window_->SetEvents(&events_);
        window_->show();
        // Clicks and grabs need a mapped window; the ASSERT ends the test at once if it never
        // appears.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        window_->SetEvents(nullptr);
        window_.reset();
    }

    // Looks the control up by object name among all descendants of the window; a missing name is
    // reported as a failure, and nullptr is still returned.
    template <typename T = QWidget>
    T* Control(const char* name) const {
        T* found = window_->findChild<T*>(U(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Sending to the QWindow rather than to a widget lets Qt pick the receiving child by position,
    // as with a real click; processEvents then runs whatever the press queued before the log is
    // read.
    void Click(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(window_->windowHandle(), button, {}, at);
        QCoreApplication::processEvents();
    }

    // Drags `mime` over the window at `at` and drops it, the way a window system delivers a
    // drag; true when some control accepted the drop.
    bool Drop(QPoint at, QMimeData* mime) {
        QWindow* handle = window_->windowHandle();
        QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &drop);
        QCoreApplication::processEvents();
        return drop.isAccepted();
    }

    // The caller owns the returned QMimeData; each path becomes a local file URL.
    static QMimeData* Files(const QStringList& paths) {
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& path : paths) {
            urls.append(QUrl::fromLocalFile(path));
        }
        mime->setUrls(urls);
        return mime;
    }

    RecordingEvents events_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, WindowHasItsCaptionSizeAndFrame) {
    EXPECT_EQ(window_->windowTitle(), U("Quillmere1.1"));
    // The client area is the background picture, and fixed, as window managers understand it.
    EXPECT_EQ(window_->size(), QSize(835, 519));
    EXPECT_EQ(window_->minimumSize(), QSize(835, 519));
    EXPECT_EQ(window_->maximumSize(), QSize(835, 519));
    // Minimize and the system menu are offered, maximize is not, matching the fixed size checked
    // above.
    const Qt::WindowFlags flags = window_->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
}

// Should a window manager make the window larger all the same, what the picture does not cover
// shows the design's dark colour, not the light default of the platform.
TEST_F(WindowTest, NothingBeyondThePictureShowsTheLightDefault) {
    // Lifting both limits lets the resize below take effect beyond the picture's 835 by 519.
    window_->setMinimumSize(0, 0);
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window_->resize(1000, 700);
    QCoreApplication::processEvents();
    const QImage shot = window_->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(1000, 700));
    // Counts pixels right of x 834 or below y 518 that differ from the dark colour; a single such
    // pixel fails the test.
    int off = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if ((x >= 835 || y >= 519) && shot.pixelColor(x, y) != QColor(52, 52, 52)) {
                ++off;
            }
        }
    }
    EXPECT_EQ(off, 0);
}

TEST_F(WindowTest, ControlsSitAtTheirPlacesInStackingOrder) {
    // An empty parent means the window itself, since the parent check below maps the window to an
    // empty name.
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
        window_->resize(size);
        QCoreApplication::processEvents();
        for (const Row& row : rows) {
            EXPECT_EQ(Control(row.name)->geometry(), row.geometry) << row.name;
        }
    }
    // Consecutive rows with the same parent must appear in reverse order among that parent's
    // children: 图片框_合成图 is listed before 标签3, so its index in 图片框1's children must be the greater.
    // A row whose parent differs from the previous row's is not compared.
    QWidget* previous = nullptr;
    for (const Row& row : rows) {
        QWidget* control = Control(row.name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), row.geometry) << row.name;
        QWidget* parent = control->parentWidget();
        EXPECT_EQ(parent == window_.get() ? QString() : parent->objectName(), U(row.parent))
            << row.name;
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
    auto* check = Control<QCheckBox>("选择框_返回信息");
    EXPECT_EQ(check->text(), U("开启返回信息(返回内容过长时不会弹出提示)"));
    EXPECT_FALSE(check->isChecked());
    EXPECT_TRUE(check->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(check->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(check->palette().color(QPalette::Window), QColor(68, 68, 68));
    // CheckBoxState follows the check box: 0 while unchecked, 1 once checked.
    EXPECT_EQ(window_->CheckBoxState(), 0);
    check->setChecked(true);
    EXPECT_EQ(window_->CheckBoxState(), 1);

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
    EXPECT_EQ(notice->font().pixelSize(), 21);
    // Besides its colour, the notice is transparent for the mouse, so presses over it go to
    // whatever lies beneath in the merged box.
    EXPECT_EQ(notice->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_TRUE(notice->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(WindowTest, PressesReachOnlyTheClickAreasAndTheMergeLabel) {
    struct Case {
        QPoint at;
        const char* expected;  // "" for none
    };
    // Each click area is 104 by 40, so (24, 200) and (127, 239) are its first and last pixels, and
    // (23, 220), (128, 220), (76, 199) and (76, 240) lie one pixel outside; the merge label's last
    // pixel is (620, 462).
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
    // Each case starts from an empty log, and an empty expected string becomes an empty vector, so
    // a click that reaches nothing must record nothing at all.
    for (const Case& c : cases) {
        events_.log.clear();
        Click(c.at);
        const std::vector<std::string> expected =
            *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
        EXPECT_EQ(events_.log, expected) << c.at.x() << "," << c.at.y();
    }
    events_.log.clear();
    // Right-button clicks on a click area and on the merge label report nothing.
    Click({76, 220}, Qt::RightButton);
    Click({570, 440}, Qt::RightButton);
    EXPECT_TRUE(events_.log.empty());
}

TEST_F(WindowTest, PressRunsBeforeTheButtonIsReleased) {
    // Only the press is sent before the log is checked, so the merge entry can come only from the
    // press; the release follows afterwards.
    QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
    QCoreApplication::processEvents();
    EXPECT_EQ(events_.log, std::vector<std::string>{"merge"});
    QTest::mouseRelease(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
}

TEST_F(WindowTest, FilesDropOnlyOnTheTwoSlotBoxes) {
    const QString one = U("/tmp/照片 一.png");
    const QString two = U("/tmp/second.jpg");
    struct Case {
        QPoint at;
        QStringList paths;
        bool accepted;
        const char* expected;
    };
    // Several paths are joined with each one followed by CRLF, while a single path gets no
    // separator. (30, 30) lies inside 标签1, which covers the template box's corner, yet the drop
    // still goes to the template box.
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
        std::unique_ptr<QMimeData> mime(Files(c.paths));
        EXPECT_EQ(Drop(c.at, mime.get()), c.accepted) << c.at.x() << "," << c.at.y();
        const std::vector<std::string> expected =
            *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
        EXPECT_EQ(events_.log, expected) << c.at.x() << "," << c.at.y();
    }

    // Text, and web addresses, are no files.
    events_.log.clear();
    // A plain text and a web address are both refused: only local file URLs count as files.
    QMimeData text;
    text.setText(QStringLiteral("/tmp/a.png"));
    EXPECT_FALSE(Drop({150, 100}, &text));
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.invalid/a.png"))});
    EXPECT_FALSE(Drop({150, 100}, &web));
    EXPECT_TRUE(events_.log.empty());
}

TEST_F(WindowTest, DroppedPathWithoutAnExactGbkFormIsRefusedWithAnErrorBox) {
    QString shown;
    int style = 0;
    // The callback reads the error box's text and style and presses OK, so the drop handling can
    // return.
    WhenModal<MessageDialog>([&](MessageDialog* box) {
        shown = box->Text();
        style = box->Style();
        box->OkButton()->click();
    });
    // U+1F600 has no GBK form.
    std::unique_ptr<QMimeData> mime(Files({U("/tmp/ok.png"), U("/tmp/\U0001F600.png")}));
    // The drop is still accepted, yet nothing is reported: one path without a GBK form refuses the
    // whole drop, the valid first path included.
    EXPECT_TRUE(Drop({150, 100}, mime.get()));
    EXPECT_TRUE(events_.log.empty());
    EXPECT_EQ(shown, U(kPathErrorText));
    // Style 16 is the one the message box test pairs with the critical icon.
    EXPECT_EQ(style, 16);
}

TEST_F(WindowTest, PicturesAreFittedCentredAndNeverEnlarged) {
    const QColor colour(200, 30, 40);
    struct Case {
        PictureBox box;
        QSize picture;
        QRect drawn;  // in the client area, inside the one-pixel border
    };
    // Each box draws inside a one-pixel border: the template and target boxes have 255 by 162
    // inside, the merged box 492 by 308. 1020x324 is scaled by 0.25 to 255x81 and centred at y
    // (162 - 81) / 2 = 40; 100x80 is not enlarged and sits at (77, 41); 1000x1000 shrinks to
    // 308x308 at x (492 - 308) / 2 = 92.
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
        // Shifts the expected rectangle past the one-pixel border into the grabbed image's
        // coordinates.
        const QRect r = c.drawn.translated(1, 1);
        const auto at = [&shot](int x, int y) { return shot.pixelColor(x, y); };
        const std::string what =
            std::to_string(c.picture.width()) + "x" + std::to_string(c.picture.height());
        // The top corners and the row under them must carry the picture's colour.
        for (QPoint inside : {r.topLeft(), r.topRight(), QPoint(r.left(), r.top() + 1),
                              QPoint(r.right(), r.top() + 1)}) {
            EXPECT_EQ(at(inside.x(), inside.y()), colour) << what;
        }
        // The pixel just outside each edge must show the empty face colour; each check is skipped
        // where that edge touches the border.
        if (r.top() > 1) {
            EXPECT_EQ(at(r.left(), r.top() - 1), face) << what;
        }
        if (r.left() > 1) {
            EXPECT_EQ(at(r.left() - 1, r.top()), face) << what;
        }
        if (r.right() < box->width() - 2) {
            EXPECT_EQ(at(r.right() + 1, r.top()), face) << what;
        }
        // The bottom edge is checked only for the template and target boxes.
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
    // Byte 2 of an icon file's header is its type, 1 for an icon and 2 for a cursor, so this turns
    // the icon into a cursor file.
    Bytes cursor = Encoded(Solid(16, 16, green), "ICO");
    cursor[2] = 2;
    Bytes truncatedPng = Encoded(Solid(40, 40, green), "PNG");
    // Keeps the PNG signature but cuts the file in half.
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
        EXPECT_EQ(box->HasPicture(), c.shows) << c.name;
        if (c.shows) {
            // The centre pixel is compared with a tolerance of 8 per channel, which leaves room
            // for JPEG's lossy colour; the GIF's expected colour is blue, its palette index 1.
            const QColor centre =
                box->grab().toImage().pixelColor(box->width() / 2, box->height() / 2);
            EXPECT_NEAR(centre.red(), c.colour.red(), 8) << c.name;
            EXPECT_NEAR(centre.green(), c.colour.green(), 8) << c.name;
            EXPECT_NEAR(centre.blue(), c.colour.blue(), 8) << c.name;
        }
    }
    // Empty bytes clear the box, which then shows only its face colour.
    window_->SetPicture(PictureBox::Target, {});
    EXPECT_FALSE(box->HasPicture());
    const QImage empty = box->grab().toImage();
    EXPECT_EQ(empty.pixelColor(box->width() / 2, box->height() / 2),
              box->palette().color(QPalette::Button));
}

TEST_F(WindowTest, AnimatedGifAdvances) {
    PictureBoxWidget* box = window_->Picture(PictureBox::Merged);
    // Two frames, red then blue, each shown for 2 hundredths of a second; polling every 10 ms for
    // up to 100 rounds gives the frame about a second to change.
    window_->SetPicture(PictureBox::Merged, MakeGif({0, 1}, 2));
    ASSERT_TRUE(box->IsAnimated());
    const QRgb first = box->CurrentFrame().pixel(0, 0);
    bool advanced = false;
    for (int i = 0; i < 100 && !advanced; ++i) {
        QTest::qWait(10);
        advanced = box->CurrentFrame().pixel(0, 0) != first;
    }
    EXPECT_TRUE(advanced);
    // A one-frame GIF replaces the animation: the box keeps a picture but stops animating.
    window_->SetPicture(PictureBox::Merged, MakeGif({0}, 0));
    EXPECT_FALSE(box->IsAnimated());
    EXPECT_TRUE(box->HasPicture());
}

TEST_F(WindowTest, MessageBoxHasItsCaptionOneButtonAndTheStyleIcon) {
    // Both styles the window uses are checked; the handler closes each box with the Return key.
    for (int style : {16, 64}) {
        QString title, text;
        QStringList buttons;
        QImage icon;
        WhenModal<MessageDialog>([&](MessageDialog* box) {
            title = box->windowTitle();
            text = box->Text();
            for (QPushButton* button : box->findChildren<QPushButton*>()) {
                buttons.append(button->text());
            }
            // The label named "icon" must hold exactly the style's standard pixmap at the
            // message-box icon size: critical for 16, information for 64.
            icon = box->findChild<QLabel*>(QStringLiteral("icon"))->pixmap().toImage();
            QTest::keyClick(box, Qt::Key_Return);
        });
        window_->MessageBox(Gbk("请设置好目标图和模板图之后再融合！！"), style);
        EXPECT_EQ(title, U("信息："));
        EXPECT_EQ(text, U("请设置好目标图和模板图之后再融合！！"));
        EXPECT_EQ(buttons, QStringList{U("确定")});
        const QStyle::StandardPixmap expected =
            style == 16 ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxInformation;
        const int side = window_->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
        EXPECT_EQ(icon, window_->style()->standardIcon(expected).pixmap(side, side).toImage())
            << style;
    }
}

// Error texts of a few lines, wrapped at words, show whole: no scroll bar, the last line inside
// the box, and no more than a line of room to spare.
TEST_F(WindowTest, MessagesOfAFewLinesShowWholeWithoutAScrollBar) {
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
    // Every value is read inside the modal box, since it is gone once MessageBox returns.
    for (const char* utf8 : texts) {
        int scrollMaximum = -1;
        bool scrollShown = true;
        int lastLineBottom = 0, firstLineTop = -1, viewportHeight = 0, lineHeight = 0;
        WhenModal<MessageDialog>([&](MessageDialog* box) {
            auto* text = box->findChild<QPlainTextEdit*>(QStringLiteral("text"));
            ASSERT_NE(text, nullptr);
            // Lets the text edit lay out the text before the scroll bar's range and the line
            // positions are read.
            QCoreApplication::processEvents();
            scrollMaximum = text->verticalScrollBar()->maximum();
            scrollShown = text->verticalScrollBar()->isVisible();
            QTextCursor cursor(text->document());
            firstLineTop = text->cursorRect(cursor).top();
            cursor.movePosition(QTextCursor::End);
            lastLineBottom = text->cursorRect(cursor).bottom();
            viewportHeight = text->viewport()->height();
            lineHeight = QFontMetrics(text->font()).lineSpacing();
            box->OkButton()->click();
        });
        window_->MessageBox(Gbk(utf8), 16);
        EXPECT_EQ(scrollMaximum, 0) << utf8;
        EXPECT_FALSE(scrollShown) << utf8;
        EXPECT_GE(firstLineTop, 0) << utf8;
        EXPECT_LT(lastLineBottom, viewportHeight) << utf8;
        EXPECT_LT(viewportHeight - lastLineBottom, 2 * lineHeight) << utf8;
    }
}

TEST_F(WindowTest, VeryLongMessageStaysWithinTheScreen) {
    // About 300 000 characters with no space to wrap at; the box height must stay within the
    // screen's available height while the shown text keeps every one of the 300011 characters.
    std::string reply = "{\"data\":\"";
    reply += std::string(300000, 'A');
    reply += "\"}";
    int height = 0;
    qsizetype length = 0;
    WhenModal<MessageDialog>([&](MessageDialog* box) {
        height = box->frameGeometry().height();
        length = box->Text().size();
        box->OkButton()->click();
    });
    // The reply is plain ASCII, so its bytes are the same in GBK and UTF-8 and the lengths can be
    // compared directly.
    window_->MessageBox(GbkText(reply), 64);
    EXPECT_GT(height, 0);
    EXPECT_LE(height, window_->screen()->availableGeometry().height());
    EXPECT_EQ(length, static_cast<qsizetype>(reply.size()));
}

TEST_F(WindowTest, InputBoxConfirmsCancelsAndKeepsGbkExact) {
    struct Case {
        const char* typed;  // nullptr: cancel
        bool confirmed;
        const char* result;
    };
    // A URL with Chinese characters survives the round trip through GBK; an empty line and a line
    // of spaces come back as typed, not trimmed; cancelling returns false.
    const Case cases[] = {
        {"https://example.invalid/照片.png", true, "https://example.invalid/照片.png"},
        {"", true, ""},
        {"   ", true, "   "},
        {nullptr, false, "untouched"},
    };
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
            if (c.typed == nullptr) {
                box->CancelButton()->click();
            } else {
                box->Line()->setText(U(c.typed));
                box->ConfirmButton()->click();
            }
        });
        // Starts as "untouched" so the cancel case proves the output is left alone.
        GbkText text("untouched");
        const bool confirmed = window_->InputBox(Gbk("请输入人脸图片的地址url!"),
                                                 GbkText("https://host/tpl2.png"), text);
        EXPECT_EQ(confirmed, c.confirmed);
        EXPECT_EQ(text, Gbk(c.result));
        EXPECT_EQ(title, U("请输入："));
        EXPECT_EQ(prompt, U("请输入人脸图片的地址url!"));
        EXPECT_EQ(initial, U("https://host/tpl2.png"));
        // The & in each caption marks the following letter as the button's keyboard mnemonic.
        EXPECT_EQ(buttons, (QStringList{U("确认输入(&O)"), U("取消(&C)")}));
    }
}

TEST_F(WindowTest, InputWithoutAGbkFormIsNotConfirmed) {
    QString error;
    // Confirming a line without a GBK form opens an error box; its handler closes it and queues
    // the correction with singleShot(0, box), which runs once the error box's modal loop has
    // returned, back inside the still open input box. Tied to box, the queued call is dropped if
    // the box is destroyed first.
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
    // True only after the corrected line was confirmed; the output holds that second line, not the
    // first.
    EXPECT_TRUE(window_->InputBox(GbkText("?"), GbkText(), text));
    EXPECT_EQ(error, U(kInputErrorText));
    EXPECT_EQ(text, GbkText("http://a/b.png"));
}

// Types the path into the file-name line and confirms it, as a user would. (selectFile leaves the
// line alone once it has the focus, which an open dialog gets at an unknown moment.)
void ConfirmInDialog(QFileDialog* dialog, const QString& path) {
    // Relies on the file-name line of Qt's widget-based dialog being named fileNameEdit; the
    // ASSERT ends the handler if it is not found.
    auto* line = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(line, nullptr);
    line->setText(path);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, which checks the file
}

TEST(NameFilters, DescriptionsKeepTheirTextAndGetQtPatterns) {
    // Descriptions and patterns alternate, separated by '|'; each pair becomes the description,
    // kept word for word even with its own pattern list, followed by its ';'-separated patterns,
    // space-separated in parentheses.
    EXPECT_EQ(NameFiltersFromFilterText(
                  U("图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.bmp;*.png|任意文件（*.*）|*.*")),
              (QStringList{U("图片文件(*.jpg;*.bmp;*.png;*.gif) (*.jpg *.bmp *.png)"),
                           U("任意文件（*.*） (*.*)")}));
    // A description without a pattern gives no filter, and a trailing pair with an empty pattern
    // is dropped, as "a|*.x|b|" shows.
    EXPECT_EQ(NameFiltersFromFilterText(U("only a description")), QStringList{});
    EXPECT_EQ(NameFiltersFromFilterText(U("a|*.x|b|")), QStringList{U("a (*.x)")});
}

TEST_F(WindowTest, FileDialogOpensExistingFilesAndOffersTheLastPathAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString chosen = dir.filePath(U("目标 图.png"));
    // Each temporary QFile closes at the end of its statement, leaving an empty file on disk.
    QFile(chosen).open(QIODevice::WriteOnly);
    const QString second = dir.filePath(U("PHOTO.JPG"));
    QFile(second).open(QIODevice::WriteOnly);

    window_->SetFileDialogFilter(
        Gbk("图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.bmp;*.png|任意文件（*.*）|*.*"));
    QStringList filters;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    // Records the offered filters and file mode, then types the chosen path and accepts.
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        filters = dialog->nameFilters();
        mode = dialog->fileMode();
        ConfirmInDialog(dialog, chosen);
    });
    ASSERT_TRUE(window_->OpenFileDialog());
    EXPECT_EQ(window_->FileDialogFileName(), GbkFromUtf8(chosen.toStdString()));
    EXPECT_EQ(mode, QFileDialog::ExistingFile);
    EXPECT_EQ(filters.size(), 2);

    // The next opening, from either button, offers that path; cancelling keeps it.
    QStringList offered;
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
    QStringList listed;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        // Only enabled items of the list view are collected, so entries the filter excludes are
        // not counted; sorting makes the order of loading irrelevant.
        auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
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
        // The dialog's file model fills in the folder in the background, so the names are polled
        // for up to 3000 ms.
        EXPECT_TRUE(QTest::qWaitFor([&] { return names().size() >= 2; }, 3000));
        listed = names();
        dialog->reject();
    });
    EXPECT_FALSE(window_->OpenFileDialog());
    // notes.txt is absent; PHOTO.JPG sorts first because its ASCII letters come before the Chinese
    // characters.
    EXPECT_EQ(listed, (QStringList{QStringLiteral("PHOTO.JPG"), U("目标 图.png")}));
}

bool HasChinese(const QString& text) {
    // Only the CJK Unified Ideographs block, U+4E00 to U+9FFF, counts; Chinese punctuation alone
    // does not.
    for (QChar c : text) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) {
            return true;
        }
    }
    return false;
}

// Every file below `folder`, with its contents.
std::map<std::string, std::string> FilesBelow(const QString& folder) {
    // Maps each file's path to its contents, walking subfolders and including hidden and system
    // files; a file that cannot be opened maps to empty contents.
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
    // HOME and XDG_CONFIG_HOME point into empty temporary folders, so any settings Qt writes or
    // reads there can be seen.
    QTemporaryDir home, config, remembered, visited;
    ASSERT_TRUE(home.isValid() && config.isValid() && remembered.isValid() && visited.isValid());
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Where Qt keeps a user's settings when nobody says otherwise.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    {
        // Settings left behind under the file dialog's group, pointing at `remembered`; the
        // QSettings object writes them out when it goes at the end of the block, and the ASSERT
        // below confirms that exactly one file exists.
        QSettings left(config.filePath(QStringLiteral("QtProject.conf")), QSettings::IniFormat);
        left.beginGroup(QStringLiteral("FileDialog"));
        left.setValue(QStringLiteral("lastVisited"), QUrl::fromLocalFile(remembered.path()));
        left.setValue(QStringLiteral("history"),
                      QStringList{QUrl::fromLocalFile(remembered.path()).toString()});
    }
    const std::map<std::string, std::string> before = FilesBelow(config.path());
    ASSERT_EQ(before.size(), 1u);

    QString firstFolder;
    QStringList firstHistory;
    // The first opening records where it starts and its history, then moves to `visited` and
    // cancels; the second opening must start there.
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        firstFolder = dialog->directory().absolutePath();
        firstHistory = dialog->history();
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

    // Neither the start folder nor the history may come from the file left behind; the config
    // folder must be byte for byte as before, and HOME must stay empty.
    EXPECT_NE(firstFolder, remembered.path());
    EXPECT_FALSE(firstHistory.contains(remembered.path()));
    EXPECT_EQ(secondFolder, visited.path());
    EXPECT_EQ(FilesBelow(config.path()), before);
    EXPECT_TRUE(FilesBelow(home.path()).empty());

    // Puts back both variables, then calls KeepQtSettingsInMemory again, since the settings path
    // was changed above.
    qputenv("HOME", savedHome);
    qputenv("XDG_CONFIG_HOME", savedConfig);
    KeepQtSettingsInMemory();
}

// Qt's own texts are Chinese like the rest of the window.
TEST_F(WindowTest, FileDialogSpeaksChinese) {
    // The ASSERT message names the translation file needed when InstallChineseQtTexts fails.
    ASSERT_TRUE(InstallChineseQtTexts()) << "qtbase_zh_CN.qm is not installed";
    QStringList buttons, english;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            buttons.append(button->text());
            if (!HasChinese(button->text())) {
                english.append(button->text());
            }
        }
        // Labels with empty text are ignored; any other text without a single CJK ideograph counts
        // as English.
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (!label->text().isEmpty() && !HasChinese(label->text())) {
                english.append(label->text());
            }
        }
        dialog->reject();
    });
    EXPECT_FALSE(window_->OpenFileDialog());
    EXPECT_GE(buttons.size(), 2);
    EXPECT_TRUE(buttons.contains(QStringLiteral("取消"))) << buttons.join(u'|').toStdString();
    EXPECT_TRUE(english.isEmpty()) << english.join(u'|').toStdString();
}

TEST_F(WindowTest, FileDialogRefusesAPathWithoutAnExactGbkForm) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file exists, so the dialog itself accepts it, but its name has no GBK form.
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
    // The refused path does not become the dialog's file name, which stays empty.
    EXPECT_EQ(window_->FileDialogFileName(), GbkText());
}

TEST_F(WindowTest, BusyRunKeepsPaintingButDropsAllInputMadeMeanwhile) {
    // Atomic because the work's loop reads it while the timer's callback sets it.
    std::atomic<bool> injected{false};
    int ticks = 0;
    bool waitCursor = false;
    // Ticks every 5 ms; a positive count shows that timers still fire while the busy work runs.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    // At 30 ms, with the work under way, records whether the wait cursor is set and sends two
    // clicks and a key press, all of which must be dropped.
    QTimer::singleShot(30, [&] {
        waitCursor = QApplication::overrideCursor() != nullptr &&
                     QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, {76, 220});
        QTest::keyClick(window_.get(), Qt::Key_Space);
        injected = true;
    });
    auto* merge = Control("标签_融合图片");
    window_->RunWhileBusy([&] {
        // Waits up to 500 × 10 ms for the injection, so the input arrives while the work still
        // runs.
        for (int i = 0; i < 500 && !injected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Input still queued when the work ends must not replay afterwards.
        QCoreApplication::postEvent(
            merge, new QMouseEvent(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(525, 429),
                                   Qt::LeftButton, Qt::LeftButton, {}));
    });
    // Delivers anything still queued; the log must stay empty, so the press posted at the end is
    // dropped too. That press is at (5, 5) in the merge label, which sits at (520, 424), hence
    // global (525, 429).
    QCoreApplication::processEvents();
    EXPECT_TRUE(injected);
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(waitCursor);
    EXPECT_TRUE(events_.log.empty());
    // The override cursor is gone once the run has ended.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Input after the work reaches the controls again.
    Click({570, 440});
    EXPECT_EQ(events_.log, std::vector<std::string>{"merge"});
}

// Counts Close events reaching the watched object; returning false lets each event go on to that
// object.
class CloseCounter : public QObject {
  public:
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::Close ? 1 : 0;
        return false;
    }
};

// A merge that waits on its request, as the handlers run one.
class WaitingEvents : public RecordingEvents {
  public:
    // Keeps only a reference, so the UiPort must outlive this object.
    explicit WaitingEvents(UiPort& ui) : ui_(ui) {}
    void MergePressed() override {
        log.push_back("merge");
        ui_.RunWhileBusy([] {
            // Stands for a request to a service that does not answer: only a cancel ends it.
            for (int i = 0; i < 3000 && !TransferCancelled(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        log.push_back("after the wait");
    }

  private:
    UiPort& ui_;
};

// Closing the window during a wait is not lost: the window goes at once, the request is ended,
// and the action stops without showing anything more.
TEST_F(WindowTest, CloseDuringAWaitClosesTheWindowAndAbandonsTheAction) {
    // A local handler replaces the fixture's recorder for this test only; the last line puts the
    // recorder back before `events` is destroyed.
    WaitingEvents events(*window_);
    window_->SetEvents(&events);
    // Close requests that get past the busy run to the window itself.
    CloseCounter closes;
    window_->installEventFilter(&closes);
    bool hiddenAtOnce = false;
    // After 50 ms, while the merge handler is blocked in its wait, sends a close to the window
    // handle and checks straight away that the window is hidden.
    QTimer::singleShot(50, [&] {
        // The way the window system reports the title bar's close button.
        QCloseEvent close;
        QCoreApplication::sendEvent(window_->windowHandle(), &close);
        hiddenAtOnce = !window_->isVisible();
    });
    const auto start = std::chrono::steady_clock::now();
    // The press returns only after the merge handler and its wait are over, so `took` measures the
    // whole wait.
    QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, {570, 440});
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(hiddenAtOnce);
    // "after the wait" is missing: the handler does not continue past the cancelled run.
    EXPECT_EQ(events.log, std::vector<std::string>{"merge"});
    // Far below the half minute the stand-in request would wait.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(window_->isVisible());
    // Once the wait is over the window is really closed, as the title bar asked.
    EXPECT_EQ(closes.count, 1);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    window_->SetEvents(&events_);
}

TEST_F(WindowTest, BusyWorkMayUseTheWindowAndItsFailureComesOut) {
    // The work may read controls and set pictures through the window, and both effects remain
    // after the run.
    window_->CheckBox()->setChecked(true);
    int state = -1;
    window_->RunWhileBusy([&] {
        state = window_->CheckBoxState();
        window_->SetPicture(PictureBox::Template, MakePcx(3, 3, Qt::red));
    });
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(window_->Picture(PictureBox::Template)->HasPicture());

    // An exception thrown by the work comes out of RunWhileBusy; the wait cursor is still removed
    // and the next click reaches the controls again.
    EXPECT_THROW(window_->RunWhileBusy([] { throw std::runtime_error("lost connection"); }),
                 std::runtime_error);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    Click({76, 220});
    EXPECT_EQ(events_.log, std::vector<std::string>{"url template"});
}

TEST_F(WindowTest, ScreenshotShowsThePaintedPicturesAndControls) {
    // Real photographs, read the way the handlers read a chosen file.
    const std::string samples = GbkFromUtf8(QUILL_SAMPLES_DIR).bytes();
    for (auto [box, name] : {std::pair{PictureBox::Template, "/astronaut.png"},
                             std::pair{PictureBox::Target, "/grace_hopper.png"},
                             std::pair{PictureBox::Merged, "/rocket.jpg"}}) {
        const Bytes bytes = window_->ReadWholeFile(GbkText(samples + name));
        ASSERT_FALSE(bytes.empty()) << name;
        window_->SetPicture(box, bytes);
        EXPECT_TRUE(window_->Picture(box)->HasPicture()) << name;
    }
    const QImage shot = window_->grab().toImage();
    ASSERT_GE(shot.width(), 825);
    ASSERT_GE(shot.height(), 513);
    // The screenshot is saved to the artifact folder, and saving must succeed.
    const QString path = QStringLiteral(QUILL_TEST_ARTIFACT_DIR "/window_screenshot.png");
    EXPECT_TRUE(shot.save(path)) << path.toStdString();

    struct Probe {
        QPoint at;
        QColor colour;
    };
    // Fixed points of the design with their exact colours: the background, button frames and
    // fills, the panel and its band, the caption label and the merged box's border.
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
    // The first two areas lie on the dark ground, by the click areas and along the bottom; the
    // other two lie inside a click area's fill and the merge label's fill.
    EXPECT_TRUE(differs({130, 205, 52, 34}, {52, 52, 52}));
    EXPECT_TRUE(differs({28, 498, 400, 18}, {52, 52, 52}));
    EXPECT_TRUE(differs({40, 210, 80, 25}, {14, 13, 14}));
    EXPECT_TRUE(differs({530, 430, 80, 25}, {14, 13, 14}));
}

}  // namespace
}  // namespace quill
