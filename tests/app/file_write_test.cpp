// Whole-file writes: the bytes land whole or not at all, nothing else in the folder changes, and
// each failure names its cause.
#include "app/file_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace quill {
namespace {

namespace fs = std::filesystem;

class FileWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quill-write-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(folder_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(folder_, ignored);
    }

    static Bytes Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void Put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Every name under the folder, so a stray temporary file shows.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
            names.insert(fs::relative(entry.path(), folder_).string());
        }
        return names;
    }

    fs::path folder_;
    const Bytes picture_{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xFF, 0xD9};
};

TEST_F(FileWriteTest, WritesNewFilesWithTheUmaskAndReplacesKeepingTheMode) {
    const fs::path path = folder_ / "合成图-20261212-153000.jpg";
    const mode_t mask = ::umask(022);
    EXPECT_EQ(WriteWholeFile(path, picture_), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(Read(path), picture_);

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const Bytes other(100000, 0x5A);
    EXPECT_EQ(WriteWholeFile(path, other), 0);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Read(path), other);
    ::umask(mask);
    EXPECT_EQ(Names(), std::set<std::string>{path.filename().string()});
}

TEST_F(FileWriteTest, ALinkKeepsNamingTheFileItPointsAt) {
    Put(folder_ / "real.jpg", "old");
    fs::create_symlink("real.jpg", folder_ / "link.jpg");
    EXPECT_EQ(WriteWholeFile(folder_ / "link.jpg", picture_), 0);
    EXPECT_TRUE(fs::is_symlink(folder_ / "link.jpg"));
    EXPECT_EQ(Read(folder_ / "real.jpg"), picture_);
}

TEST_F(FileWriteTest, FailuresNameTheirCauseAndLeaveEverythingAsItWas) {
    Put(folder_ / "plain", "a regular file");
    fs::create_directory(folder_ / "taken.jpg");
    const std::set<std::string> before = Names();
    struct Case {
        fs::path path;
        int error;
    };
    const Case cases[] = {
        {folder_ / "plain" / "x.jpg", ENOTDIR},  // a path under a regular file
        {folder_ / "missing" / "x.jpg", ENOENT},
        {folder_ / "taken.jpg", EISDIR},
        {folder_ / "taken.jpg" / "", EISDIR},
        {"/dev/null", EINVAL},  // not a regular file: never replaced, whoever runs this
        {"", ENOENT},
        {std::string("a\0b", 3), EINVAL},
        {folder_ / (std::string(300, 'n') + ".jpg"), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WriteWholeFile(c.path, picture_), c.error) << c.path;
    }
    EXPECT_EQ(Names(), before);
    // A folder that exists but takes no new files (even from root) is not reported missing.
    if (fs::is_directory("/proc/sys")) {
        const int error = WriteWholeFile("/proc/sys/quillmere.jpg", picture_);
        EXPECT_TRUE(error == EOPNOTSUPP || error == EACCES) << error;
    }
    EXPECT_EQ(Read(folder_ / "plain"),
              Bytes({'a', ' ', 'r', 'e', 'g', 'u', 'l', 'a', 'r', ' ', 'f', 'i', 'l', 'e'}));
}

TEST_F(FileWriteTest, AFolderWithoutWritePermissionRefusesAndKeepsItsFile) {
    const fs::path locked = folder_ / "locked";
    fs::create_directory(locked);
    Put(locked / "kept.jpg", "kept");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(locked.c_str(), W_OK) == 0) {
        GTEST_SKIP() << "permission bits do not bind this user (root); the folder is writable";
    }
    EXPECT_EQ(WriteWholeFile(locked / "new.jpg", picture_), EACCES);
    EXPECT_EQ(WriteWholeFile(locked / "kept.jpg", picture_), EACCES);
    EXPECT_EQ(Read(locked / "kept.jpg"), Bytes({'k', 'e', 'p', 't'}));
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(Names(), (std::set<std::string>{"locked", "locked/kept.jpg"}));
}

// The errno of a write made in a child whose files may grow to `limit` bytes at most. The limit
// binds every user, root too, so the write fails half way wherever the tests run.
int WriteWithSizeLimit(const fs::path& path, const Bytes& bytes, rlim_t limit) {
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const rlimit cap{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) {
            ::_exit(255);
        }
        ::_exit(WriteWholeFile(path, bytes));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(FileWriteTest, AWriteThatFailsHalfWayKeepsTheOldFileAndLeavesNoPart) {
    const Bytes large(64 * 1024, 0x5A);
    Put(folder_ / "kept.jpg", "the picture saved before");
    const std::set<std::string> before = Names();
    for (const char* name : {"kept.jpg", "new.jpg"}) {
        EXPECT_EQ(WriteWithSizeLimit(folder_ / name, large, 4096), EFBIG) << name;
    }
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(Read(folder_ / "kept.jpg"), ToBytes("the picture saved before"));
}

}  // namespace
}  // namespace quill
