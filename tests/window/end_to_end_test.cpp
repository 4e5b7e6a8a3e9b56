// The real window, offscreen, with the real handlers: two files dropped on the slot boxes, the
// merge label pressed, and the merged picture shown, against a scripted face service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <functional>

#include "app/app_state.h"
#include "app/handlers.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "tests/support/local_http_server.h"
#include "tests/support/qt_test_helpers.h"
#include "tests/support/scripted_face_service.h"
#include "text/base64.h"
#include "text/gbk_codec.h"
#include "text/percent.h"
#include "window/main_window.h"
#include "window/message_box.h"
#include "window/picture_actions.h"
#include "window/picture_box.h"

namespace quill {
namespace {

// Encodes a solid-colour image as PNG bytes in memory: QBuffer writes into `data` through its
// pointer, so the array returned holds exactly what `save` wrote. For example, Png(120, 80, red)
// gives the bytes of a 120 x 80 all-red PNG.
QByteArray Png(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// Sends enter, move and drop to the native window handle, in the order a real drag delivers them,
// so that Qt routes each one to the widget under `at`, given in window coordinates. The mime data
// stays on the stack for all three events because each event only points at it.
void DropFile(MainWindow& window, QPoint at, const QString& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    QWindow* handle = window.windowHandle();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(handle, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(handle, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(handle, &drop);
}

// A scripted face service the window trusts, a folder for the pictures, and the application's
// state, for one test.
class EndToEnd : public ::testing::Test {
  protected:
    // Starts from the settings saved at construction, then adds the scripted service's certificate
    // and host so the window's web client accepts that local service. The settings must be in
    // place before a test builds its handlers.
    void SetUp() override {
        WebSettings settings = saved_;
        settings.extraCertificatePem = service.Certificate().certificatePem;
        settings.extraCertificateAddress = service.Host();
        settings.stallTime = std::chrono::milliseconds(3000);
        SetWebSettings(settings);
        // An ASSERT here stops the test before its body runs when the temporary folder could not
        // be made.
        ASSERT_TRUE(folder.isValid());
        // Points every service address at the scripted service, so each request the handlers send
        // is answered from its script.
        app.addresses = ServiceAddresses::ForHost(service.Host());
        // A fresh JSON document for each test; TearDown destroys it.
        app.json = std::make_unique<JsonDocument>();
    }
    // Restores the settings captured before SetUp, so later tests see the global web settings
    // unchanged.
    void TearDown() override {
        app.json->Destroy();
        SetWebSettings(saved_);
    }

    test::ScriptedFaceService service;
    QTemporaryDir folder;
    // The application state the handlers read and write; the tests poll its slots to know when
    // asynchronous work has finished.
    AppContext app;

  private:
    // Initialised when the fixture is constructed, which is before SetUp changes anything, so it
    // holds the settings that were in force before this test.
    const WebSettings saved_ = CurrentWebSettings();
};

TEST_F(EndToEnd, DroppedFilesMergeIntoTheShownPicture) {
    // A name with a space and non-ASCII characters, so the path conversion checked further down is
    // exercised.
    const QString templatePath = folder.filePath(QString::fromUtf8("模板 图.png"));
    const QString targetPath = folder.filePath(QStringLiteral("target.png"));
    for (const auto& [path, colour] :
         {std::pair{templatePath, QColor(200, 0, 0)}, std::pair{targetPath, QColor(0, 0, 200)}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Png(120, 80, colour));
    }
    const QByteArray merged = Png(60, 40, QColor(0, 160, 0));
    // One accepted check reply for each dropped picture, used in order; the single merge reply
    // carries `merged` in base64.
    service.ReplyToCheck(test::kAcceptedReply);
    service.ReplyToCheck(test::kAcceptedReply);
    service.ReplyToMerge(test::MergedReply(Base64Encode(Bytes(merged.begin(), merged.end()))));
    {
        // The window lives in its own block. `handlers` is declared after it, so the handlers are
        // destroyed first and the window outlives them.
        MainWindow window;
        // The window holds only the raw pointer passed to SetEvents; ownership stays with
        // `handlers`.
        const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, window);
        window.SetEvents(handlers.get());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        // The two points fall in the template and target boxes, in window coordinates.
        DropFile(window, {156, 110}, templatePath);
        // Upload and check finish asynchronously, so the test waits up to 20 s for the slot to
        // report ready.
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.templateSlot.ready == 1; }, 20000));
        DropFile(window, {156, 347}, targetPath);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.targetSlot.ready == 1; }, 20000));
        // The slot keeps the path as the GBK form of its UTF-8 text, not as the UTF-8 text itself.
        EXPECT_EQ(app.templateSlot.source, GbkFromUtf8(templatePath.toStdString()).bytes());
        EXPECT_TRUE(window.Picture(PictureBox::Template)->HasPicture());
        EXPECT_TRUE(window.Picture(PictureBox::Target)->HasPicture());
        EXPECT_FALSE(window.Picture(PictureBox::Merged)->HasPicture());

        // A press on the merge label starts the merge; the merged picture is awaited before the
        // release below, so the press alone must be enough.
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, {570, 440});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.Picture(PictureBox::Merged)->HasPicture(); }, 20000));
        const QImage shown = window.Picture(PictureBox::Merged)->CurrentFrame();
        // The shown frame has the reply's own size (60 x 40) and colour, so the picture was shown
        // as received, not rescaled.
        EXPECT_EQ(shown.size(), QSize(60, 40));
        EXPECT_EQ(shown.pixelColor(30, 20), QColor(0, 160, 0));
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, {570, 440});

        // Kept as it came: saving writes the very bytes the reply carried.
        auto* actions = window.findChild<PictureActions*>();
        ASSERT_NE(actions, nullptr);
        const QString kept = folder.filePath(QStringLiteral("kept.png"));
        // Registered before the trigger, because the save dialog runs modally and the trigger does
        // not return until it closes.
        testing::WhenModal<QFileDialog>(
            [&](QFileDialog* dialog) { testing::TypeFileName(dialog, kept, true); });
        actions->SaveAction()->trigger();
        QFile saved(kept);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        // The saved file matches the reply's bytes byte for byte, not a re-encoding of the shown
        // frame.
        EXPECT_EQ(saved.readAll(), merged);

        const std::vector<test::RecordedRequest> requests = service.Requests();
        // Three requests: one check for each of the two drops, then the merge as the third, whose
        // body sends its images as BASE64.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[2].body.find(R"("image_type":"BASE64")"), std::string::npos);
        // Detaches the handlers before the block ends and they are destroyed, so the window cannot
        // call into freed handlers while it is torn down.
        window.SetEvents(nullptr);
    }
}

// Each of the four buttons and both drop targets fills its own slot and box, in the real window
// with the real handlers.
TEST_F(EndToEnd, EachButtonAndDropTargetFillsItsOwnSlot) {
    const QByteArray png = Png(30, 20, QColor(200, 0, 0));
    // A local HTTP server that serves the same PNG for the two cases that upload by address.
    test::LocalHttpServer pictures([&](httplib::Server& server) {
        server.Get("/face.png", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(png.toStdString(), "image/png");
        });
    });
    ASSERT_TRUE(pictures.Running());
    const QString path = folder.filePath(QStringLiteral("face.png"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    const std::string address = pictures.Url("/face.png");
    // Answers the address input dialog with the server's URL and confirms it.
    const auto typeAddress = [&] {
        testing::WhenModal<InputDialog>([&](InputDialog* box) {
            box->Line()->setText(QString::fromStdString(address));
            box->ConfirmButton()->click();
        });
    };
    // Types the path into the file dialog's name field and accepts. The cast reaches QDialog's
    // public virtual accept(), which dispatches to the file dialog's own override.
    const auto choosePath = [&] {
        testing::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
            static_cast<QDialog*>(dialog)->accept();
        });
    };
    struct Case {
        const char* name;
        std::function<void()> answer;  // the dialog the action opens
        QPoint press;                  // or, when null, a drop at `drop`
        QPoint drop;
        SlotId filled;
        std::string source;
    };
    // Local-file and drop cases expect the GBK form of the path as the slot's source, as in the
    // first test.
    const std::string gbkPath = GbkFromUtf8(path.toStdString()).bytes();
    // The four press points are the address and local-file buttons above each box; drop cases
    // leave `press` at the null QPoint.
    const Case cases[] = {
        {"address, template", typeAddress, {76, 220}, {}, SlotId::Template, address},
        {"address, target", typeAddress, {76, 460}, {}, SlotId::Target, address},
        {"local file, template", choosePath, {236, 220}, {}, SlotId::Template, gbkPath},
        {"local file, target", choosePath, {236, 460}, {}, SlotId::Target, gbkPath},
        {"drop, template", [] {}, {}, {156, 110}, SlotId::Template, gbkPath},
        {"drop, target", [] {}, {}, {156, 347}, SlotId::Target, gbkPath},
    };

    {
        MainWindow window;
        const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, window);
        window.SetEvents(handlers.get());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        // Each case starts with both slots and both boxes empty, so a case that filled the wrong
        // slot, or left something behind, shows up.
        for (const Case& c : cases) {
            app.templateSlot = {};
            app.targetSlot = {};
            window.SetPicture(PictureBox::Template, {});
            window.SetPicture(PictureBox::Target, {});
            // Each case uploads one picture, so it needs exactly one check reply.
            service.ReplyToCheck(test::kAcceptedReply);
            // The answer is registered before the click, because the dialog it handles is modal
            // and would otherwise block the click. Drop cases pass a lambda that does nothing.
            c.answer();
            if (c.press.isNull()) {
                DropFile(window, c.drop, path);
            } else {
                QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, c.press);
            }
            // Looks up the slot and box the case should fill, and the ones it must leave alone.
            ImageSlot& filled = c.filled == SlotId::Template ? app.templateSlot : app.targetSlot;
            const ImageSlot& other =
                c.filled == SlotId::Template ? app.targetSlot : app.templateSlot;
            const PictureBox box =
                c.filled == SlotId::Template ? PictureBox::Template : PictureBox::Target;
            const PictureBox otherBox =
                c.filled == SlotId::Template ? PictureBox::Target : PictureBox::Template;
            ASSERT_TRUE(QTest::qWaitFor([&] { return filled.ready == 1; }, 20000)) << c.name;
            EXPECT_EQ(filled.source, c.source) << c.name;
            // The other slot keeps its reset state: not ready and with an empty source.
            EXPECT_EQ(other.ready, 0) << c.name;
            EXPECT_EQ(other.source, "") << c.name;
            EXPECT_TRUE(window.Picture(box)->HasPicture()) << c.name;
            EXPECT_FALSE(window.Picture(otherBox)->HasPicture()) << c.name;
        }
        // Detaches the handlers before they are destroyed, as in the first test.
        window.SetEvents(nullptr);
    }
}

// A picture of two faces: both outlined with the service's choice marked, a click in an outline
// picks that face, Tab and the arrow keys go round the faces, and 融合程度 merges again at once
// with the degree and the picked face; a merge with neither sends the plain body.
TEST_F(EndToEnd, FacesArePickedByClickOrKeysAndTheDegreeFromTheMenu) {
    // Both pictures are 400 x 200, the size that the check reply below reports.
    const QString templatePath = folder.filePath(QStringLiteral("two.png"));
    const QString targetPath = folder.filePath(QStringLiteral("one.png"));
    for (const QString& path : {templatePath, targetPath}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Png(400, 200, QColor(200, 180, 160)));
    }
    // Faces at the left and the right of a 400 x 200 picture; the service takes the right one.
    service.ReplyToCheck(
        R"({"errno":0,"msg":"SUCCESS","data":{"result":{"image_width":400,"image_height":200,)"
        R"("face_list":[{"location":{"left":260,"top":40,"width":100,"height":100}},)"
        R"({"location":{"left":40,"top":50,"width":80,"height":80}}],"merge_face_index":0}}})");
    // The target picture's check is answered with the plain accepted reply, so the target box gets
    // no faces.
    service.ReplyToCheck(test::kAcceptedReply);
    const QByteArray merged = Png(40, 20, QColor(0, 160, 0));
    const std::string mergedReply =
        test::MergedReply(Base64Encode(Bytes(merged.begin(), merged.end())));
    // Three merges follow: the plain one, the one at 70%, and the one at 100%.
    for (int i = 0; i < 3; ++i) {
        service.ReplyToMerge(mergedReply);
    }
    MainWindow window;
    const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, window);
    window.SetEvents(handlers.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    DropFile(window, {156, 110}, templatePath);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.templateSlot.ready == 1; }, 20000));
    DropFile(window, {156, 347}, targetPath);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.targetSlot.ready == 1; }, 20000));

    PictureBoxWidget* box = window.Picture(PictureBox::Template);
    // Both faces from the reply become outlines, and merge_face_index 0 becomes the marked face.
    ASSERT_EQ(box->Faces().size(), 2);
    EXPECT_EQ(box->MarkedFace(), 0);
    EXPECT_TRUE(window.Picture(PictureBox::Target)->Faces().isEmpty());
    // The outlines lie over the fitted picture: 255 x 127 at (1, 19) in a 257 x 164 box.
    const QRect left = box->FaceOutlineRect(1);
    EXPECT_NEAR(left.x(), 1 + 40 * 255 / 400, 1);
    EXPECT_NEAR(left.width(), 80 * 255 / 400, 1);
    // Ten pixels right of the top-left corner of face 0's outline, the pixel is red, so the marked
    // face's outline is drawn there.
    const QImage shown = box->grab().toImage();
    EXPECT_EQ(shown.pixelColor(box->FaceOutlineRect(0).topLeft() + QPoint(10, 0)),
              QColor(255, 0, 0));

    // The plain body first.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, {570, 440});
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.Requests().size() == 3; }, 20000));
    EXPECT_EQ(service.Requests()[2].body.find("face_rect"), std::string::npos);
    EXPECT_EQ(service.Requests()[2].body.find("merge_degree"), std::string::npos);

    // FaceOutlineRect is in the box's own coordinates, so the click goes to the box widget, not to
    // the window.
    QTest::mouseClick(box, Qt::LeftButton, {}, left.center());
    EXPECT_EQ(app.templateFaces.picked, 1);
    EXPECT_EQ(box->MarkedFace(), 1);
    // Outside every outline a click picks nothing.
    QTest::mouseClick(box, Qt::LeftButton, {}, {200, 10});
    EXPECT_EQ(app.templateFaces.picked, 1);

    // Focus is needed for the keys to reach the box; the wait lets the focus change be processed.
    box->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, 5000));
    // With two faces each key moves to the other face, wrapping around: 1 → 0 → 1 → 0 → 1.
    QTest::keyClick(box, Qt::Key_Right);
    EXPECT_EQ(app.templateFaces.picked, 0);
    QTest::keyClick(box, Qt::Key_Right);
    EXPECT_EQ(app.templateFaces.picked, 1);
    QTest::keyClick(box, Qt::Key_Up);
    EXPECT_EQ(app.templateFaces.picked, 0);
    QTest::keyClick(box, Qt::Key_Left);
    EXPECT_EQ(app.templateFaces.picked, 1);

    auto* actions = window.findChild<PictureActions*>();
    ASSERT_NE(actions, nullptr);
    QMenu* degrees = actions->MergeDegreeMenu();
    ASSERT_NE(degrees, nullptr);
    EXPECT_EQ(degrees->title(), QString::fromUtf8("融合程度"));
    QStringList steps;
    for (QAction* step : degrees->actions()) {
        steps.append(step->text() + (step->isChecked() ? QStringLiteral("*") : QString()));
    }
    // Five steps, with 100% checked before any choice is made.
    EXPECT_EQ(steps, (QStringList{"30%", "50%", "70%", "85%", "100%*"}));
    // Choosing 70% merges at once, which becomes the fourth request.
    degrees->actions()[2]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.Requests().size() == 4; }, 20000));
    EXPECT_TRUE(degrees->actions()[2]->isChecked());
    const std::string body = service.Requests()[3].body;
    // The template's face_rect is the picked face 1 in picture pixels (40, 50, 80, 80), not in
    // outline coordinates.
    EXPECT_NE(body.find(R"("image_type":"BASE64","face_rect":{"left":40,"top":50,"width":80,)"
                        R"("height":80}},"image_target")"),
              std::string::npos);
    EXPECT_NE(body.find(R"("version":"2.0","merge_degree":70})"), std::string::npos);
    // Going back to 100% merges again, and that body leaves merge_degree out.
    degrees->actions()[4]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.Requests().size() == 5; }, 20000));
    EXPECT_EQ(service.Requests()[4].body.find("merge_degree"), std::string::npos);
    window.SetEvents(nullptr);
}

}  // namespace
}  // namespace quill
