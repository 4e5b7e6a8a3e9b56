// The service keeper of a window that the launcher opened: the launcher says in the window's
// environment where it is and which service it started, and starts the service again when asked.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "app/app_state.h"

namespace quill {

class LauncherServiceKeeper final : public ServiceKeeper {
  public:
    // `launcher` is run with "--start-service"; `servicePid` is the service it started for the
    // window, 0 when it started none.
    LauncherServiceKeeper(std::string launcher, pid_t servicePid);

    bool Starting() override;
    bool Start() override;

  private:
    std::string launcher_;
    pid_t servicePid_;
};

// The keeper the launcher's environment describes (QUILLMERE_LAUNCHER, QUILLMERE_SERVICE_PID);
// null when the window was not opened by the launcher, so its service is not ours to start.
std::shared_ptr<ServiceKeeper> ServiceKeeperFromEnvironment();

}  // namespace quill
