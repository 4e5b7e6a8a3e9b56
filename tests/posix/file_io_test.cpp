// Reading to the end under a limit, and replacing a file whole with the mode asked for.
#include "posix/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace quill::posix {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder from mkdtemp, removed with all its contents afterwards; removal
// errors are ignored.
class FileIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quill-posix-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside the buffer, so pattern then holds the created
        // folder's path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // Reads back the bytes exactly as stored, to compare with what WriteFileWhole was given.
    std::string Read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder_;
};

// The size hint is only a starting guess: too small, too large or zero, ReadAll must still return
// every byte. More than limit bytes gives EFBIG, for example 4097 bytes against a limit of 4096.
TEST_F(FileIoTest, ReadAllTakesTheWholeFileUpToItsLimit) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t limit;
        std::size_t expected;  // the size hint given
        int error;
    };
    const Case cases[] = {
        {"empty file", 0, 100, 0, 0},
        {"hint right", 5000, 10000, 5000, 0},
        {"hint too small: the buffer grows", 20000, 100000, 10, 0},
        {"hint too large: the buffer shrinks", 300, 100000, 90000, 0},
        {"exactly the limit", 4096, 4096, 4096, 0},
        {"one byte past the limit", 4097, 4096, 4096, EFBIG},
        {"far past the limit with a small hint", 100000, 5000, 0, EFBIG},
    };
    for (const Case& c : cases) {
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>('a' + i % 26);
        }
        const fs::path path = folder_ / "in";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        // Starts non-empty to show ReadAll replaces the output and leaves it empty on EFBIG.
        std::string read = "stale";
        EXPECT_EQ(ReadAll(fd.get(), c.limit, c.expected, read), c.error) << c.name;
        EXPECT_EQ(read, c.error == 0 ? content : std::string()) << c.name;
    }
}

// A pipe has no size to learn in advance. With a hint of 0, ReadAll must keep reading across both
// writes until the closed write end gives end of file.
TEST_F(FileIoTest, ReadAllOfAPipeGathersEveryPiece) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    ASSERT_EQ(WriteAll(writer.get(), "first,", 6), 0);
    ASSERT_EQ(WriteAll(writer.get(), "second", 6), 0);
    ASSERT_EQ(writer.Close(), 0);
    std::vector<unsigned char> read;
    EXPECT_EQ(ReadAll(reader.get(), 1000, 0, read), 0);
    EXPECT_EQ(std::string(read.begin(), read.end()), "first,second");
}

TEST_F(FileIoTest, WriteFileWholeGivesTheModeAskedForAndLeavesNothingElse) {
    // Under umask 022 the Umask rule turns 0666 into 0644, while Exact must give 0666 regardless;
    // the old mask is restored after the cases.
    const mode_t oldMask = ::umask(022);
    struct Case {
        const char* name;
        mode_t mode;
        ModeRule rule;
        mode_t result;
    };
    const Case cases[] = {
        {"private key, exactly", 0600, ModeRule::Exact, 0600},
        {"exact mode beyond the umask", 0666, ModeRule::Exact, 0666},
        {"umask applies", 0666, ModeRule::Umask, 0644},
        {"a replaced file's own mode", 0640, ModeRule::BestEffort, 0640},
    };
    for (const Case& c : cases) {
        const fs::path path = folder_ / "out";
        EXPECT_EQ(WriteFileWhole(path, c.name, c.mode, c.rule), 0) << c.name;
        EXPECT_EQ(Read(path), c.name);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.result) << c.name;
        // Exactly one entry in the folder means no temporary file is left beside the written one.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
            << c.name;
    }
    ::umask(oldMask);
    // A missing parent folder makes the write fail with ENOENT.
    EXPECT_EQ(WriteFileWhole((folder_ / "missing" / "out").string(), "x", 0600, ModeRule::Exact),
              ENOENT);
}

}  // namespace
}  // namespace quill::posix
