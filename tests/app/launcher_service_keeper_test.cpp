// The keeper that starts the face service again through the launcher: the launcher's answer is
// the outcome, the launcher is always reaped, and the environment tells whether the service is
// ours at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/launcher_service_keeper.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

class LauncherKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/keeper-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A launcher that notes its arguments and exits with `status`.
    std::string Launcher(int status) {
        const fs::path path = dir_ / ("launch-" + std::to_string(status));
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >>'" << (dir_ / "calls").string()
                            << "'\nexit " << status << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    std::string Calls() {
        std::ifstream in(dir_ / "calls");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(LauncherKeeperTest, StartsThroughTheLauncherAndReapsIt) {
    for (const int status : {0, 1}) {
        LauncherServiceKeeper keeper(Launcher(status), 0);
        EXPECT_EQ(keeper.Start(), status == 0);
        // No child is left behind, not even a finished one.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_EQ(Calls(), "--start-service\n--start-service\n");
    LauncherServiceKeeper missing((dir_ / "nothing").string(), 0);
    EXPECT_FALSE(missing.Start());
}

TEST_F(LauncherKeeperTest, AServiceIsStartingWhileItsProcessLives) {
    EXPECT_TRUE(LauncherServiceKeeper(Launcher(0), ::getpid()).Starting());
    EXPECT_FALSE(LauncherServiceKeeper(Launcher(0), 0).Starting());
    // A pid that no process has: the highest the kernel would give is far below this one.
    EXPECT_FALSE(LauncherServiceKeeper(Launcher(0), 0x3FFFFFF0).Starting());
    // A service that failed at once and waits, unreaped, for whoever adopted it has ended too.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        ::_exit(1);
    }
    siginfo_t info{};
    for (int i = 0; i < 500; ++i) {
        // Waits for its end without reaping it.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        if (info.si_pid == ended) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(info.si_pid, ended);
    EXPECT_FALSE(LauncherServiceKeeper(Launcher(0), ended).Starting());
    ::waitpid(ended, nullptr, 0);
}

TEST_F(LauncherKeeperTest, OnlyAWindowOpenedByTheLauncherKeepsTheService) {
    const std::string launcher = Launcher(0);
    struct Case {
        const char* launcher;
        const char* pid;
        bool ours;
        bool starting;
    };
    const std::string self = std::to_string(::getpid());
    const Case cases[] = {
        {nullptr, nullptr, false, false},
        {"relative/launch", nullptr, false, false},
        {"/nonexistent/quillmere-launch", self.c_str(), false, false},
        {launcher.c_str(), "", true, false},
        {launcher.c_str(), self.c_str(), true, true},
        {launcher.c_str(), "12x", true, false},
        {launcher.c_str(), "-5", true, false},
    };
    for (const Case& c : cases) {
        if (c.launcher != nullptr) {
            ::setenv("QUILLMERE_LAUNCHER", c.launcher, 1);
        } else {
            ::unsetenv("QUILLMERE_LAUNCHER");
        }
        if (c.pid != nullptr) {
            ::setenv("QUILLMERE_SERVICE_PID", c.pid, 1);
        } else {
            ::unsetenv("QUILLMERE_SERVICE_PID");
        }
        const auto keeper = ServiceKeeperFromEnvironment();
        EXPECT_EQ(keeper != nullptr, c.ours) << (c.launcher ? c.launcher : "(none)");
        if (keeper != nullptr) {
            EXPECT_EQ(keeper->Starting(), c.starting) << (c.pid ? c.pid : "(none)");
        }
    }
    ::unsetenv("QUILLMERE_LAUNCHER");
    ::unsetenv("QUILLMERE_SERVICE_PID");
}

}  // namespace
}  // namespace quill
