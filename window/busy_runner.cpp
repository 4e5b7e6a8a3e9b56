#include "window/busy_runner.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <exception>
#include <thread>

#include "app/ui_port.h"
#include "http/transfer_cancel.h"

namespace quill {
namespace {

bool IsUserInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::InputMethod:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::NativeGesture:
        case QEvent::Gesture:
            return true;
        default:
            return false;
    }
}

}  // namespace

BusyRunner::BusyRunner(QWidget* window) : window_(window) {}

BusyRunner::~BusyRunner() = default;

bool BusyRunner::HeldOff(QObject* watched) const {
    // Widgets only: the window-level handling still sees every event, so Qt's own record of
    // pressed buttons and drags stays right while the widgets get nothing.
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget != nullptr && window_ != nullptr && widget->window() == window_;
}

void BusyRunner::Abandon() {
    abandoned_ = true;
    for (TransferCancel* cancel : cancels_) {
        cancel->Cancel();
    }
}

bool BusyRunner::eventFilter(QObject* watched, QEvent* event) {
    if (depth_ > 0 && event->type() == QEvent::Close && watched == window_) {
        // The window closes now, as asked; the work is told to stop and its action ends once
        // it has returned.
        Abandon();
        return QObject::eventFilter(watched, event);
    }
    if (depth_ > 0 && IsUserInput(event->type()) && HeldOff(watched)) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void BusyRunner::Run(const std::function<void()>& work) {
    if (QThread::currentThread() != thread()) {
        work();
        return;
    }
    QApplication* app = qApp;
    if (depth_++ == 0 && app != nullptr) {
        app->installEventFilter(this);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }

    QEventLoop loop;
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
    TransferCancel cancel;
    if (abandoned_) {
        cancel.Cancel();
    }
    cancels_.push_back(&cancel);
    std::thread worker([&] {
        const TransferCancelScope scope(cancel);
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        // Queued: safe from this thread, and delivered even if it comes before exec starts.
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    // The application's quit (the window was closed) ends every event loop at once, this one
    // too, and lets no new one start; the work may still need this thread for the window, so
    // events are handled here until it is done. It posts an event when it ends.
    while (!finished) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    worker.join();
    cancels_.pop_back();

    if (--depth_ == 0 && app != nullptr) {
        // Input that reached us before the work ended is still waiting: it meets the filter
        // now, not the controls afterwards.
        ++depth_;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        --depth_;
        QApplication::restoreOverrideCursor();
        app->removeEventFilter(this);
    }
    if (abandoned_) {
        if (depth_ == 0) {
            abandoned_ = false;
        }
        throw ActionAbandoned();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quill
