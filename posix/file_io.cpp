/*
 * Wraps read and write with EINTR retries, and replaces a file whole. A temporary file is made
 * exclusively in the target's folder, given its mode, written, synced, closed and renamed over the
 * path. On any failure the temporary file is unlinked; after success the folder is synced. Results
 * are 0 or an errno value.
 */
#include "posix/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "posix/unique_fd.h"

namespace quill::posix {
namespace {

// A file of our own beside the target; O_EXCL so that nothing already there is touched.
int CreateBeside(const std::string& folder, mode_t mode, std::string& temp, UniqueFd& fd) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Up to 64 names are tried. Only EEXIST moves on to the next name; any other error ends the
    // search.
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[20];
        // The mask keeps 48 bits, at most 12 hex digits, which fit in the 20-byte buffer with the
        // NUL.
        std::snprintf(suffix, sizeof suffix, "%012llx",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        temp = folder + "/.quillmere-" + suffix;
        fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.valid()) {
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

void SyncFolder(const std::string& folder) {
    // Failure to open or sync the folder is ignored, because the rename has already happened.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

}  // namespace

ssize_t ReadSome(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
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

int WriteFileWhole(const std::string& path, std::string_view bytes, mode_t mode, ModeRule rule) {
    const std::size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/", "x/y/a.txt" gives "x/y".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temp;
    UniqueFd fd;
    if (const int error = CreateBeside(folder, mode, temp, fd); error != 0) {
        return error;
    }
    int error = 0;
    // Umask skips fchmod. BestEffort ignores its failure; only Exact turns it into an error.
    if (rule != ModeRule::Umask && ::fchmod(fd.get(), mode) != 0 && rule == ModeRule::Exact) {
        error = errno;
    }
    if (error == 0) {
        error = WriteAll(fd.get(), bytes.data(), bytes.size());
    }
    // A failed flush is a failed write; EINVAL only says the file system cannot flush.
    if (error == 0 && ::fsync(fd.get()) != 0 && errno != EINVAL) {
        error = errno;
    }
    // The file is always closed, but a close error is reported only when no earlier step failed.
    if (const int closed = fd.Close(); error == 0) {
        error = closed;
    }
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // The temporary file is removed after any failure, including a failed rename, so nothing is
    // left behind.
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncFolder(folder);
    return 0;
}

}  // namespace quill::posix
