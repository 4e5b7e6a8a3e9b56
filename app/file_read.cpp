#include "app/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "posix/file_io.h"
#include "posix/unique_fd.h"
#include "text/gbk_codec.h"

namespace quill {
bool FileSystemPath(const std::string& gbkPath, std::string& utf8Path) {
    if (gbkPath.empty() || gbkPath.find('\0') != std::string::npos) {
        return false;
    }
    bool exact = false;
    std::string converted = Utf8FromGbk(GbkText(gbkPath), &exact);
    if (!exact || converted.empty() || converted.find('\0') != std::string::npos) {
        return false;
    }
    utf8Path = std::move(converted);
    return true;
}

Bytes ReadWholeFile(const std::string& gbkPath, std::size_t maxBytes) {
    std::string path;
    if (!FileSystemPath(gbkPath, path)) {
        return {};
    }
    // Non-blocking so that a FIFO or device given as a path cannot stall the window.
    posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        return {};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<unsigned long long>(info.st_size) > maxBytes) {
        return {};
    }
    // The file may change size while we read: stop at its end, refuse it when it outgrows the cap.
    Bytes bytes;
    if (posix::ReadAll(file.get(), maxBytes, static_cast<std::size_t>(info.st_size), bytes) != 0) {
        return {};
    }
    return bytes;
}

}  // namespace quill
