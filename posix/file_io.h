// Reading a descriptor to its end and replacing a file whole, with the retries and checks that
// every caller would otherwise repeat.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace quill::posix {

// read(2), retried on EINTR: the count read, 0 at the end, or -1 with errno set.
ssize_t ReadSome(int fd, void* data, std::size_t size);

// Every byte, retried on EINTR and short writes: 0, or the errno of the write that failed.
int WriteAll(int fd, const void* data, std::size_t size);

// Reads `fd` to its end into `out` (any contiguous byte container: std::string, a byte vector).
// `expected` sizes the first read, typically the file's size from fstat; the file may still grow
// or shrink meanwhile. 0, EFBIG once more than `limit` bytes are there, else read's errno.
template <class Buffer>
int ReadAll(int fd, std::size_t limit, std::size_t expected, Buffer& out) {
    out.resize(std::min(std::max<std::size_t>(expected, 4096), limit));
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            // Full: one byte more says whether the file goes on, before any buffer grows.
            unsigned char probe = 0;
            const ssize_t more = ReadSome(fd, &probe, 1);
            if (more == 0) {
                break;
            }
            if (more < 0 || out.size() >= limit) {
                const int error = more < 0 ? errno : EFBIG;
                out.clear();
                return error;
            }
            out.resize(std::min(limit, out.size() * 2));
            out[filled++] = static_cast<typename Buffer::value_type>(probe);
            continue;
        }
        const ssize_t got = ReadSome(fd, out.data() + filled, out.size() - filled);
        if (got < 0) {
            const int error = errno;
            out.clear();
            return error;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    out.resize(filled);
    return 0;
}

// How a file written by WriteFileWhole gets its permissions.
enum class ModeRule {
    Umask,       // `mode` less the process's umask, as for any new file the user makes
    BestEffort,  // exactly `mode` where the file system keeps modes (FAT keeps none)
    Exact,       // exactly `mode`, or the write fails
};

// Replaces the file at `path` (a name in an existing folder, not a link to follow) with `bytes`,
// whole or not at all: they go to a new file beside it that is synced and then renamed over the
// name, and the folder is synced after. A failure leaves the old file as it was and no new file
// behind. 0, or the errno of the step that failed.
int WriteFileWhole(const std::string& path, std::string_view bytes, mode_t mode, ModeRule rule);

}  // namespace quill::posix
