#include "TestDirectory.h"

#include <Poco/File.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace vela::test {

int countEntries(const std::string& dir) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        return 0;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        char target[32] = {};
        // Poco creates an epoll descriptor for each poll and closes it after:
        // counted, they would flicker with the polls of a server's threads.
        const bool poll = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1) > 0 &&
                          std::string(target) == "anon_inode:[eventpoll]";
        if (name != "." && name != ".." && !poll) {
            ++count;
        }
    }
    ::closedir(handle);
    return count;
}

TestDirectory::TestDirectory() {
    std::vector<char> pattern{'/', 't', 'm', 'p', '/', 'v', 'e', 'l', 'a', '-', 'X', 'X', 'X', 'X', 'X', 'X', '\0'};
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.data(), 0755) != 0) {
        throw std::runtime_error("cannot make a test directory");
    }
    dirPath = pattern.data();
}

TestDirectory::~TestDirectory() {
    try {
        Poco::File(dirPath).remove(true);
    } catch (...) {
        // A leftover directory in /tmp must not fail the test.
    }
}

std::string TestDirectory::makeDirectory(const std::string& name, unsigned mode) const {
    const std::string path = file(name);
    Poco::File(path).createDirectories();
    ::chmod(path.c_str(), mode);
    return path;
}

} // namespace vela::test
