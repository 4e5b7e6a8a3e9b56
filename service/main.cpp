// quillmere-service: the reference face service. Stops cleanly on SIGINT, SIGTERM and SIGHUP, and
// with --until-unused once no window uses it any more.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "service/command_line.h"
#include "service/face_service.h"
#include "service/installed_data.h"
#include "service/service_certificate.h"
#include "service/users_lock.h"
#include "trust/user_folders.h"

namespace {

using quill::service::CommandLine;

// Once no window is left, a launcher that starts a new one waits for this process to end, so the
// process ends within this time even if a merge step under way would run on.
constexpr auto kAbandonGrace = std::chrono::milliseconds(600);

int Fail(const std::string& message) {
    std::fprintf(stderr, "quillmere-service: %s\n", message.c_str());
    return 1;
}

// The compiled-in defaults, then an install's own data folder and default configuration.
std::optional<std::string> InstalledDefaults(quill::service::ServiceConfig& defaults) {
    const std::string data = quill::service::InstalledDataFolder();
    if (data.empty()) {
        return std::nullopt;
    }
    defaults.assetsDir = data + "/samples";
    const std::string conf = data + "/service.conf";
    std::vector<std::string> options;
    if (auto error = quill::service::ReadServiceConf(conf, data, options)) {
        return error;
    }
    const CommandLine fromConf = quill::service::ParseCommandLine(options, defaults);
    if (fromConf.action != CommandLine::Action::Run) {
        return conf + ": " + fromConf.message.substr(0, fromConf.message.find('\n'));
    }
    defaults = fromConf.config;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    quill::service::ServiceConfig defaults = quill::service::ServiceConfig::Defaults();
    if (auto error = InstalledDefaults(defaults)) {
        return Fail(*error);
    }
    CommandLine command =
        quill::service::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), defaults);
    if (command.action == CommandLine::Action::Help ||
        command.action == CommandLine::Action::Version) {
        std::fputs(command.message.c_str(), stdout);
        return 0;
    }
    if (command.action == CommandLine::Action::Error) {
        std::fputs(command.message.c_str(), stderr);
        return 2;
    }
    quill::service::ServiceConfig& config = command.config;
    if (config.assetsDir.empty()) {
        return Fail("no sample photographs: this is no installed service; give --assets");
    }
    if (config.certPath.empty()) {
        quill::service::CertificateFiles files;
        if (auto error = quill::service::EnsureServiceCertificate(quill::UserDataFolder(), files)) {
            return Fail(*error);
        }
        config.certPath = files.certPath;
        config.keyPath = files.keyPath;
    }
    std::optional<quill::service::UsersLock> users;
    if (!command.usersLock.empty()) {
        if (auto error = users.emplace().Open(command.usersLock)) {
            return Fail(*error);
        }
    }

    // Signals go to one waiting thread, never into the middle of a request.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    quill::service::FaceService service(config);
    if (auto error = service.Start()) {
        return Fail(*error);
    }
    std::atomic<bool> serving{true};
    std::thread waiter([&service, &serving, &users, signals] {
        const timespec tick{0, 100'000'000};
        bool unused = false;
        while (serving) {
            if (sigtimedwait(&signals, nullptr, &tick) > 0) {
                break;
            }
            if (users && users->Unused()) {
                std::fputs("quillmere-service: no window uses the service any more\n", stderr);
                unused = true;
                break;
            }
        }
        if (!serving) {
            return;
        }
        if (!unused) {
            service.Stop();
            return;
        }
        // Nobody is left to answer: downloads and jobs are dropped, not waited for.
        service.Abandon();
        std::thread([] {
            std::this_thread::sleep_for(kAbandonGrace);
            std::fputs("quillmere-service: stopped with work still under way\n", stderr);
            std::_Exit(0);
        }).detach();
    });
    std::fprintf(stderr, "quillmere-service: listening on https://127.0.0.1:%d with %d workers\n",
                 service.Port(), config.workers);
    service.Serve();
    // Wake the waiter if the service ended on its own, so it can be joined.
    serving = false;
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::fprintf(stderr, "quillmere-service: stopped\n");
    return 0;
}
