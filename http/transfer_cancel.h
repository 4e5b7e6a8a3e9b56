// Lets one thread end the web requests that another thread is making: the window uses it when
// the user closes it while a request is still under way.
#pragma once

#include <atomic>

namespace quill {

class TransferCancel {
  public:
    void Cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> cancelled_{false};
};

// While a scope lives on a thread, every transfer made on that thread fails soon after its
// TransferCancel is set (libcurl looks at it at least about once a second), and a transfer that
// has not started yet does not start. Scopes nest; the innermost one counts.
class TransferCancelScope {
  public:
    explicit TransferCancelScope(const TransferCancel& cancel) noexcept;
    ~TransferCancelScope();
    TransferCancelScope(const TransferCancelScope&) = delete;
    TransferCancelScope& operator=(const TransferCancelScope&) = delete;

  private:
    const TransferCancel* previous_;
};

// True when this thread's transfers have been told to end.
bool TransferCancelled() noexcept;

}  // namespace quill
