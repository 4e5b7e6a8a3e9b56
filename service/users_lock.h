// Windows hold a shared lock on one file while they use a service. A service that a launcher
// started watches that file and stops once it can take the lock alone.
#pragma once

#include <optional>
#include <string>

#include "posix/unique_fd.h"

namespace quill::service {

class UsersLock {
  public:
    UsersLock() = default;

    // A message when the file cannot be opened.
    std::optional<std::string> Open(const std::string& path);
    // True once no other holder is left. From then on this process holds the lock alone until
    // it exits, so that a launcher arriving meanwhile waits until this service is gone and then
    // starts a new one, never taking a service that is stopping for a running one.
    bool Unused();

  private:
    posix::UniqueFd fd_;
};

}  // namespace quill::service
