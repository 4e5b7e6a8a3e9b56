#include "app/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace quill {
namespace {

int WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

// A file of our own beside the target; O_EXCL so that nothing already there is touched.
int CreateBeside(const std::string& folder, std::string& temp) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "%012llx",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        temp = folder + "/.quillmere-" + suffix;
        // Mode 0666 lets the umask decide, as for any new file the user makes.
        const int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd >= 0 ? fd : -errno;
        }
    }
    return -EEXIST;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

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

    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (slash != std::string::npos && slash + 1 == path.size()) {
        return EISDIR;
    }

    std::string temp;
    const int fd = CreateBeside(folder, temp);
    if (fd < 0) {
        // Some folders that exist take no new files and say ENOENT (/proc/sys): the user must
        // not be told that the folder is missing.
        if (-fd == ENOENT && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return EOPNOTSUPP;
        }
        return -fd;
    }
    int error = WriteAll(fd, bytes);
    if (error == 0 && replacing) {
        // Best effort: some file systems (FAT) keep no modes at all.
        ::fchmod(fd, keptMode);
    }
    // A failed flush is a failed save; EINVAL only says the file system cannot flush.
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncFolder(folder);
    return 0;
}

}  // namespace quill
