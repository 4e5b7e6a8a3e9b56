// The installed service's default configuration and the users lock that a launcher hands it.
#include "service/installed_data.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/users_lock.h"

namespace quill::service {
namespace {

namespace fs = std::filesystem;

fs::path TempFile(const std::string& name, const std::string& text) {
    // The process id in the name keeps test processes that run at once from sharing a file.
    const fs::path path =
        fs::path(::testing::TempDir()) / ("quill_" + std::to_string(getpid()) + "_" + name);
    std::ofstream(path, std::ios::trunc) << text;
    return path;
}

TEST(ServiceConfTest, SettingsBecomeOptions) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> options;
    };
    // Blank lines and comments are skipped, and spaces, trailing comments and a carriage return
    // are stripped. A relative model path is resolved against the data directory, a repeated key
    // is kept in order, and a key with no value gives an empty value. The cert and assets keys are
    // refused.
    const Case cases[] = {
        {"", true, {}},
        {"# only a comment\n\n   \n", true, {}},
        {"port=47815\n", true, {"--port", "47815"}},
        {" workers = 3 # fewer\r\nmodel=/m/shape.dat\n",
         true,
         {"--workers", "3", "--model", "/m/shape.dat"}},
        {"model=models/shape.dat\n", true, {"--model", "/data/models/shape.dat"}},
        {"port=1\nport=2\n", true, {"--port", "1", "--port", "2"}},
        {"cert=/tmp/evil.crt\n", false, {}},
        {"port\n", true, {"--port", ""}},
        {"assets=/x\n", false, {}},
    };
    for (const Case& c : cases) {
        const fs::path conf = TempFile("service.conf", c.text);
        std::vector<std::string> options;
        const std::optional<std::string> error = ReadServiceConf(conf, "/data", options);
        EXPECT_EQ(!error, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(options, c.options) << c.text;
        } else if (error) {
            // An error starts with, or at least contains, the file's path followed by a colon.
            EXPECT_NE(error->find(conf.string() + ":"), std::string::npos) << *error;
        }
        fs::remove(conf);
    }
    std::vector<std::string> options;
    // A file that cannot be opened is an error, and the message is not empty.
    const auto error = ReadServiceConf("/nonexistent/service.conf", "/data", options);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
}

TEST(UsersLockTest, UnusedOnceTheLastWindowLetsGo) {
    const fs::path file = TempFile("users", "");
    auto window = [&] {
        // Each window holds a shared, non-blocking flock on its own descriptor, and closing that
        // descriptor lets go.
        const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
        return fd;
    };
    UsersLock lock;
    const auto error = lock.Open(file);
    ASSERT_FALSE(error) << *error;
    const int first = window();
    const int second = window();
    EXPECT_FALSE(lock.Unused());
    close(first);
    EXPECT_FALSE(lock.Unused()) << "the second window still uses the service";
    close(second);
    EXPECT_TRUE(lock.Unused());
    // While it stops, a launcher that arrives waits instead of taking it for a running service.
    const int late = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Once Unused has returned true, a shared lock can no longer be taken, so the lock is left
    // held exclusively.
    EXPECT_NE(flock(late, LOCK_SH | LOCK_NB), 0);
    close(late);

    UsersLock missing;
    // Open reports an error when the file's directory does not exist.
    EXPECT_TRUE(missing.Open("/nonexistent/users"));
    fs::remove(file);
}

}  // namespace
}  // namespace quill::service
