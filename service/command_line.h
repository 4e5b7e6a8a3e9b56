// The executable's options.
#pragma once

#include <string>
#include <vector>

#include "service/face_service.h"

namespace quill::service {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    ServiceConfig config;
    // Stop once no process holds a shared lock on this file; empty: run until stopped.
    std::string usersLock;
    std::string message;  // usage or version text, or what was wrong
};

// `defaults` supplies every value an option leaves out.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const ServiceConfig& defaults);

}  // namespace quill::service
