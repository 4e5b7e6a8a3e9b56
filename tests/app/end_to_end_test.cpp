// The real window, offscreen, with the real handlers: two files dropped on the slot boxes, the
// merge label pressed, and the merged picture shown, against a scripted face service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <chrono>

#include "app/app_state.h"
#include "app/handlers.h"
#include "app/main_window.h"
#include "app/picture_actions.h"
#include "app/picture_box.h"
#include "http/base64.h"
#include "http/gbk_codec.h"
#include "http/percent.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "tests/support/qt_test_helpers.h"
#include "tests/support/scripted_face_service.h"

namespace quill {
namespace {

// Encodes a solid picture of the given size as PNG bytes, so the test can later compare both its
// pixels and its exact bytes.
QByteArray Png(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// Sends enter, move and drop to the native window in the order a real drag delivers them. Qt hands
// each event to the widget under `at`.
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

TEST(EndToEnd, DroppedFilesMergeIntoTheShownPicture) {
    test::ScriptedFaceService service;
    // Kept so that the settings can be put back at the end, leaving later tests unaffected.
    const WebSettings saved = CurrentWebSettings();
    WebSettings settings = saved;
    // Trusts the scripted service's self-signed certificate for its host alone, and gives a
    // stalled request three seconds.
    settings.extraCertificatePem = service.Certificate().certificatePem;
    settings.extraCertificateAddress = service.Host();
    settings.stallTime = std::chrono::milliseconds(3000);
    SetWebSettings(settings);

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A name with CJK characters and a space exercises the GBK conversion that is checked below.
    const QString templatePath = folder.filePath(QString::fromUtf8("模板 图.png"));
    const QString targetPath = folder.filePath(QStringLiteral("target.png"));
    for (const auto& [path, colour] :
         {std::pair{templatePath, QColor(200, 0, 0)}, std::pair{targetPath, QColor(0, 0, 200)}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Png(120, 80, colour));
    }
    const QByteArray merged = Png(60, 40, QColor(0, 160, 0));
    // Replies are queued in the order the requests will come: one check for each dropped file,
    // then the merge. The merge reply carries the Base64 of a 60 by 40 green PNG.
    service.ReplyToCheck(test::kAcceptedReply);
    service.ReplyToCheck(test::kAcceptedReply);
    service.ReplyToMerge(test::MergedReply(Base64Encode(Bytes(merged.begin(), merged.end()))));

    AppContext app;
    app.addresses = ServiceAddresses::ForHost(service.Host());
    app.json = std::make_unique<JsonDocument>();
    {
        MainWindow window;
        const std::unique_ptr<WindowEvents> handlers = MakeHandlers(app, window);
        window.SetEvents(handlers.get());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        // Each point is taken to fall on a slot box: the template box first, then the target box.
        // Each wait lasts until that slot's check has come back.
        DropFile(window, {156, 110}, templatePath);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.templateSlot.ready == 1; }, 20000));
        DropFile(window, {156, 347}, targetPath);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.targetSlot.ready == 1; }, 20000));
        EXPECT_EQ(app.templateSlot.source, GbkFromUtf8(templatePath.toStdString()));
        EXPECT_TRUE(window.Picture(PictureBox::Template)->HasPicture());
        EXPECT_TRUE(window.Picture(PictureBox::Target)->HasPicture());
        EXPECT_FALSE(window.Picture(PictureBox::Merged)->HasPicture());

        // The merged picture is awaited before the button is released, so the press alone starts
        // the merge.
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, {570, 440});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.Picture(PictureBox::Merged)->HasPicture(); }, 20000));
        const QImage shown = window.Picture(PictureBox::Merged)->CurrentFrame();
        EXPECT_EQ(shown.size(), QSize(60, 40));
        EXPECT_EQ(shown.pixelColor(30, 20), QColor(0, 160, 0));
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, {570, 440});

        // Kept as it came: saving writes the very bytes the reply carried.
        auto* actions = window.findChild<PictureActions*>();
        ASSERT_NE(actions, nullptr);
        const QString kept = folder.filePath(QStringLiteral("kept.png"));
        // Armed before the trigger, because the save dialog runs modally and would otherwise block
        // the trigger call.
        testing::WhenModal<QFileDialog>(
            [&](QFileDialog* dialog) { testing::TypeFileName(dialog, kept, true); });
        actions->SaveAction()->trigger();
        QFile saved(kept);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), merged);

        const std::vector<test::RecordedRequest> requests = service.Requests();
        // Two checks and one merge; the merge body must send both images as Base64.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[2].body.find(R"("image_type":"BASE64")"), std::string::npos);
        // Detached here, before the handlers are destroyed at the end of the scope. The window is
        // destroyed after them and must not call into freed handlers.
        window.SetEvents(nullptr);
    }
    // Done only after the window scope has closed, when nothing else can use the document.
    app.json->Destroy();
    SetWebSettings(saved);
}

}  // namespace
}  // namespace quill
