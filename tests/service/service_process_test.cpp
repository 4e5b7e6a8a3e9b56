// The service as the launcher runs it: its own process, watching the windows' lock file. Once the
// last window lets go of the file, the process ends at once, whatever it was doing.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/raw_client.h"
#include "tests/service/service_client.h"
#include "tests/support/loopback_socket.h"

namespace quill::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The service executable with its standard error read here, killed if the test leaves it.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::string& usersLock) {
        // A socket pair rather than a pipe, so that the loopback helpers can read it.
        int pipeFds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], STDERR_FILENO);
            const char* argv[] = {QUILL_SERVICE_EXECUTABLE, "--port",   "0",
                                  "--cert",                 QUILL_TEST_SERVICE_CERT,
                                  "--key",                  QUILL_TEST_SERVICE_KEY,
                                  "--assets",               QUILL_SAMPLES_DIR,
                                  "--until-unused",         usersLock.c_str(),
                                  nullptr};
            execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        close(pipeFds[1]);
        errors_ = pipeFds[0];
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (errors_ >= 0) {
            close(errors_);
        }
    }

    // The port from the service's "listening on" line; 0 when it never came.
    int WaitForPort(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        const std::string marker = "listening on https://127.0.0.1:";
        while (Clock::now() < deadline) {
            ReadErrors(100ms);
            const std::size_t at = log_.find(marker);
            if (at != std::string::npos && log_.find(' ', at + marker.size()) != std::string::npos) {
                return std::atoi(log_.c_str() + at + marker.size());
            }
        }
        return 0;
    }

    // True once the process has ended within `wait`.
    bool WaitForExit(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    const std::string& log() {
        ReadErrors(0ms);
        return log_;
    }

  private:
    void ReadErrors(std::chrono::milliseconds wait) {
        test::Socket borrowed(errors_);
        std::string more;
        test::ReceiveSome(borrowed, more, wait);
        borrowed.Release();
        log_ += more;
    }

    pid_t pid_ = -1;
    int errors_ = -1;
    std::string log_;
};

TEST(ServiceProcessTest, StopsAtOnceWhenItsLastWindowGoesThoughADownloadStalls) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string lockPath = std::string(tmp ? tmp : "/tmp") + "/quill-users-" +
                                 std::to_string(getpid()) + ".lock";
    const int window = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(window, 0);
    ASSERT_EQ(flock(window, LOCK_SH), 0);
    ServiceProcess service(lockPath);
    const int port = service.WaitForPort(60s);
    ASSERT_GT(port, 0) << service.log();

    int sitePort = 0;
    test::Socket site = test::ListenOnLoopback(sitePort);
    ASSERT_TRUE(site.Valid());
    const std::string body = testing::FaceCheckUrlBody("http://127.0.0.1:" +
                                                       std::to_string(sitePort) + "/x.png");
    testing::RawClient client(port);
    ASSERT_TRUE(client.StartTls());
    ASSERT_TRUE(client.Send("POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    // The download has begun and hangs.
    test::Socket download = test::AcceptFor(site, 30s);
    ASSERT_TRUE(download.Valid()) << service.log();

    const auto closed = Clock::now();
    close(window);
    const bool ended = service.WaitForExit(5s);
    const auto took = Clock::now() - closed;
    unlink(lockPath.c_str());
    ASSERT_TRUE(ended) << "still running 5 s after its last window; " << service.log();
    EXPECT_LT(took, 1s) << Seconds(took) << " s; " << service.log();
    std::printf("the service ended %.3f s after its last window\n", Seconds(took));
}

}  // namespace
}  // namespace quill::service
