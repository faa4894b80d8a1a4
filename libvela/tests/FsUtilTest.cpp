// ctest-labels: portable
#include "FsUtil.h"
#include "Sanitizers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

// Checks directory listing and whole-file reading against real files, FIFOs, links and devices.
// Each test works in a fresh directory that SetUp() creates and TearDown() deletes, and fills it
// through write(). Failures are expected as empty results rather than exceptions, so the tests
// compare content or sizes. The memory test runs its read in a child process and gets the verdict
// back through the exit code.
class FsUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fsutil-XXXXXX";
        // mkdtemp() replaces the X characters in place, which is why the pattern is a writable
        // array and is copied to dir only afterwards. A failed assertion in SetUp() keeps the test
        // body from running.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the test reads it. Binary mode rules out any newline translation.
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }

    std::string dir;
};

TEST_F(FsUtilTest, ListDirGivesOnlyRegularFiles) {
    write("a.mp3", "x");
    write(".hidden", "");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    // The link points to a regular file and is still expected to be left out: the entry's own type
    // counts, not its target's.
    ASSERT_EQ(::symlink((dir + "/a.mp3").c_str(), (dir + "/link.mp3").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);

    const auto names = FsUtil::listDir(dir);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.mp3", ".hidden"}));
    // The set above ignores the order of the entries but would also hide a name listed twice; the
    // size catches that.
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(FsUtilTest, UnreadablePathsGiveEmptyResults) {
    write("file", "x");
    EXPECT_TRUE(FsUtil::listDir(dir + "/missing").empty());
    EXPECT_TRUE(FsUtil::listDir(dir + "/file").empty());
    EXPECT_TRUE(FsUtil::listDir("").empty());
    EXPECT_EQ(FsUtil::readWholeFile(dir + "/missing"), "");
    // A missing file, a directory and an empty file all give the same "", so a caller cannot tell
    // them apart by the result.
    EXPECT_EQ(FsUtil::readWholeFile(dir), "");
}

TEST_F(FsUtilTest, ReadWholeFileKeepsEveryByte) {
    std::string content("line1\r\nline2\n", 13);
    // The explicit length matters: without it the string would end at the leading zero byte and
    // nothing would be appended. The whole content is 13 + 3 + 100000 = 100016 bytes.
    content += std::string("\0\xff\x01", 3);
    content += std::string(100000, 'z');
    write("data.bin", content);
    write("empty", "");
    EXPECT_EQ(FsUtil::readWholeFile(dir + "/data.bin"), content);
    EXPECT_EQ(FsUtil::readWholeFile(dir + "/empty"), "");
}

// Only a regular file has an end: a FIFO without a writer, a device that
// never ends and a directory give "" at once.
TEST_F(FsUtilTest, ReadWholeFileRefusesWhatIsNoRegularFile) {
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);
    for (const std::string& path : {dir + "/pipe", std::string("/dev/zero"), dir}) {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FsUtil::readWholeFile(path), "");
        // Catches a slow refusal. A read that blocks on the FIFO would hang above and not get this
        // far.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(FsUtilTest, ReadWholeFileStopsAtItsCap) {
    const std::size_t defaultCap = FsUtil::DEFAULT_MAX_FILE_BYTES;
    write("at-cap", std::string(defaultCap, 'c'));
    write("past-cap", std::string(defaultCap + 1, 'c'));
    write("small", std::string(1000, 's'));
    // The cap is inclusive and does not truncate: 1000 bytes pass with a cap of 1000, while a cap
    // of 999 gives nothing rather than the first 999 bytes.
    const struct {
        const char* name;
        std::size_t cap;  ///< 0: the default
        std::size_t size; ///< of the content returned
    } cases[] = {
        {"at-cap", 0, defaultCap},
        {"past-cap", 0, 0},
        {"small", 1000, 1000},
        {"small", 999, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cap));
        const std::string path = dir + "/" + c.name;
        const std::string content = c.cap == 0 ? FsUtil::readWholeFile(path) : FsUtil::readWholeFile(path, c.cap);
        EXPECT_EQ(content.size(), c.size);
    }
}

// The content is the whole file or nothing: a read that cannot have the
// memory for it is a failure, not a part of the file.
TEST_F(FsUtilTest, ReadWholeFileWithoutMemoryForTheContentFails) {
    // Differs from the child's 0 (read refused) and 1 (content returned), so the parent can skip
    // instead of passing or failing.
    constexpr int kLimitNotEnforced = 2;
    if (vela::test::kSanitized) {
        GTEST_SKIP() << "the sanitizer's allocator ends the process rather than failing an allocation";
    }
    write("big", std::string(64 << 20, 'b'));
    // The limit is set in a child so that it ends with that process and does not starve the tests
    // that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the program as it is and 16 MiB more, not for 64 MiB.
        std::ifstream statm("/proc/self/statm");
        // The first field of statm is the total program size in pages, hence the multiplication by
        // the page size: 10000 pages of 4096 bytes give 40960000 + 16777216 = 57737216 bytes.
        long pages = 0;
        statm >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (16 << 20);
        const rlimit space{limit, limit};
        ::setrlimit(RLIMIT_AS, &space);
        // An emulator keeps the limit for itself: then there is nothing to see.
        void* volatile probe = std::malloc(64 << 20);
        // The pointer is volatile so that the compiler cannot drop the allocation. The child
        // leaves through _exit(), which skips the exit handlers and stream buffers inherited from
        // the parent.
        if (probe != nullptr) {
            ::_exit(kLimitNotEnforced);
        }
        ::_exit(FsUtil::readWholeFile(dir + "/big", std::size_t(1) << 30).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Fails if a signal ended the child, as the abort after an uncaught std::bad_alloc would.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kLimitNotEnforced) {
        GTEST_SKIP() << "the address-space limit is not enforced here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
