#include "service/users_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quill::service {

UsersLock::~UsersLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<std::string> UsersLock::Open(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

bool UsersLock::Unused() {
    return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace quill::service
