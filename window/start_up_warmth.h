// The first use of many parts costs more than every later one: the TLS library, the trust in the
// face service's certificate, the code-page converter, the JSON engine's first heap, Qt's picture
// readers. This does each once at start-up on a thread of its own, so that the user's first
// action is as quick as the rest.
#pragma once

#include <atomic>
#include <thread>

#include "app/app_state.h"
#include "http/transfer_cancel.h"

namespace quill {

class StartUpWarmth {
  public:
    // Starts at once; the work reads only `app.addresses` and `app.serviceStartWait`.
    explicit StartUpWarmth(const AppContext& app);
    // Ends the work early (a request under way is cut short) and waits for it.
    ~StartUpWarmth();
    StartUpWarmth(const StartUpWarmth&) = delete;
    StartUpWarmth& operator=(const StartUpWarmth&) = delete;

  private:
    void Run(std::string serviceAddress, std::chrono::milliseconds serviceWait);

    TransferCancel cancel_;
    std::thread thread_;
};

}  // namespace quill
