// Whether anything listens at an address: a refused connection tells a server that has not
// started (yet) from one that answered badly or not at all.
#pragma once

#include <chrono>
#include <string_view>

namespace quill {

// True when every address the host resolves to refuses a TCP connection to the address's port.
// False once one accepts, or on any other outcome (a name that does not resolve, no answer within
// `wait`), so that only a server plainly not there yet counts as refusing.
bool ConnectionRefused(std::string_view address,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) noexcept;

}  // namespace quill
