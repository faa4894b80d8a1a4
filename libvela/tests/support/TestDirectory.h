#pragma once

#include <string>

namespace vela::test {

/// A fresh 0755 directory under /tmp for one test (servers that drop to
/// "nobody" must reach it), removed with everything in it when destroyed.
/// Entries of a directory other than "." and "..", 0 when it cannot be read;
/// /proc/<pid>/fd and /proc/<pid>/task count open descriptors (but epoll
/// ones, which Poco's polls open and close) and threads.
int countEntries(const std::string& dir);

class TestDirectory {
public:
    TestDirectory();
    ~TestDirectory();
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    const std::string& path() const { return dirPath; }
    /// path() + "/" + name.
    std::string file(const std::string& name) const { return dirPath + "/" + name; }
    /// Creates a subdirectory (and its parents) with the given mode; returns its path.
    std::string makeDirectory(const std::string& name, unsigned mode = 0755) const;

private:
    std::string dirPath;
};

} // namespace vela::test
