#include "window/window_cascade.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace quill {
namespace {

// More windows than this share the last place.
constexpr int kPlaces = 10;

}  // namespace

// Each place is a name in the abstract socket namespace: the kernel frees it with its process,
// so a crashed window never keeps its place, and nothing is written to disk.
WindowCascade::WindowCascade() {
    for (int place = 0; place < kPlaces; ++place) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        const std::string name =
            "quillmere-window-" + std::to_string(::getuid()) + "-" + std::to_string(place);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path[0] stays NUL: the abstract namespace.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            socket_ = fd;
            place_ = place;
            return;
        }
        ::close(fd);
    }
    place_ = kPlaces;
}

WindowCascade::~WindowCascade() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

}  // namespace quill
