/*
 * Opens the users file read-only; Unused tries a non-blocking exclusive flock, which succeeds only
 * when no other open file keeps a lock.
 */
#include "service/users_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace quill::service {

std::optional<std::string> UsersLock::Open(const std::string& path) {
    fd_.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) {
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

bool UsersLock::Unused() {
    return fd_.valid() && flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace quill::service
