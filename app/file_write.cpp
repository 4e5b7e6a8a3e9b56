#include "app/file_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "posix/file_io.h"

namespace quill {

int WriteWholeFile(const std::string& requested, const Bytes& bytes) {
    if (requested.empty()) {
        return ENOENT;
    }
    if (requested.find('\0') != std::string::npos) {
        return EINVAL;
    }
    std::string path = requested;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // Write to the file the link names, not over the link.
        std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr),
                                                           &std::free);
        if (target) {
            path = target.get();
        }
    }
    bool replacing = false;
    mode_t keptMode = 0;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return EISDIR;
        }
        if (!S_ISREG(info.st_mode)) {
            return EINVAL;
        }
        replacing = true;
        keptMode = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        return errno;
    }

    if (path.back() == '/') {
        return EISDIR;
    }

    // A new file gets 0666 less the umask, as any new file the user makes; a replaced one keeps
    // its mode where the file system keeps modes at all.
    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const int error =
        posix::WriteFileWhole(path, content, replacing ? keptMode : 0666,
                              replacing ? posix::ModeRule::BestEffort : posix::ModeRule::Umask);
    // Some folders that exist take no new files and say ENOENT (/proc/sys): the user must not be
    // told that the folder is missing.
    if (error == ENOENT) {
        const std::string::size_type slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : path.substr(0, slash);
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return EOPNOTSUPP;
        }
    }
    return error;
}

}  // namespace quill
