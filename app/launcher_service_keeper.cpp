#include "app/launcher_service_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "http/transfer_cancel.h"

namespace quill {
namespace {

// A whole positive number, else 0.
pid_t PidFromText(const char* text) {
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > 0x3FFFFFFF) {
        return 0;
    }
    return static_cast<pid_t>(value);
}

// Whether the process still runs. One that has ended but waits, a zombie, for whoever adopted it
// to reap it is not running: some inits leave that for seconds, while kill() still finds it.
bool Running(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ...": the name may hold anything, so the state follows the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return true;  // cannot tell: the process was there a moment ago
    }
    return line[close + 2] != 'Z';
}

}  // namespace

LauncherServiceKeeper::LauncherServiceKeeper(std::string launcher, pid_t servicePid)
    : launcher_(std::move(launcher)), servicePid_(servicePid) {}

bool LauncherServiceKeeper::Starting() {
    // The launcher started it apart from itself, so it is not our child: it lives as long as the
    // process runs.
    return servicePid_ > 0 && Running(servicePid_);
}

bool LauncherServiceKeeper::Start() {
    servicePid_ = 0;
    const char* argv[] = {launcher_.c_str(), "--start-service", nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls here: the window has threads.
        const int nothing = ::open("/dev/null", O_RDWR);
        if (nothing >= 0) {
            ::dup2(nothing, 0);
            ::dup2(nothing, 1);
        }
        // None of the window's descriptors goes on; stderr stays, for the launcher's words.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (TransferCancelled()) {
            // The window is closing: the launcher's wait ends, the service it started stays
            // for whoever comes next, and the launcher is reaped here all the same.
            ::kill(child, SIGTERM);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::shared_ptr<ServiceKeeper> ServiceKeeperFromEnvironment() {
    const char* launcher = std::getenv("QUILLMERE_LAUNCHER");
    if (launcher == nullptr || launcher[0] != '/' || ::access(launcher, X_OK) != 0) {
        return nullptr;
    }
    return std::make_shared<LauncherServiceKeeper>(
        launcher, PidFromText(std::getenv("QUILLMERE_SERVICE_PID")));
}

}  // namespace quill
