#pragma once

#include <cstddef>
#include <string>

namespace sonarc::test {

/// A tmpfs of `kib` KiB mounted on the folder `at` (made when missing) for
/// one test, unmounted when destroyed. Needs root: mounted() says whether
/// it is, and why not (for GTEST_SKIP).
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& at, std::size_t kib);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return isMounted; }
    const std::string& whyNot() const { return reason; }
    /// Writes a filler file until the file system is full.
    void fill() const;
    /// Removes the filler.
    void freeSpace() const;

private:
    std::string folder;
    bool isMounted = false;
    std::string reason;
};

} // namespace sonarc::test
