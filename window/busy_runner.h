// Runs a piece of work off the window's thread while the window keeps painting, shows a busy
// cursor, and takes no input: presses, keys and drops made meanwhile are dropped, not queued, so
// nothing starts when the work ends. Closing the window is not lost: the window closes at once,
// the work's web requests are ended, and the run throws ActionAbandoned once the work returns.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QWidget;

namespace quill {

class TransferCancel;

class BusyRunner : public QObject {
    Q_OBJECT
  public:
    // `window` is the top-level window whose input is held off; other windows (modal boxes the
    // work opens) stay usable.
    explicit BusyRunner(QWidget* window);
    ~BusyRunner() override;

    // Runs `work` to its end before returning; an exception it throws comes out here, unless
    // the window was closed meanwhile: then ActionAbandoned does. Called from the work itself
    // (on its thread), the nested work simply runs.
    void Run(const std::function<void()>& work);
    bool Busy() const { return depth_ > 0; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool HeldOff(QObject* watched) const;
    void Abandon();

    QPointer<QWidget> window_;
    int depth_ = 0;
    bool abandoned_ = false;
    // The web requests of the runs under way, innermost last.
    std::vector<TransferCancel*> cancels_;
};

}  // namespace quill
