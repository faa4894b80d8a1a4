#include "StreamerRun.h"

#include "Eventually.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vela::test {

StreamerRun::StreamerRun(const TestDirectory& dir, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{VELA_STREAMER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child = PeerProcess::launch(argv, dir.file(name + ".out"), dir.file(name + ".err"));
}

int StreamerRun::countOutputLines(const std::string& prefix) const {
    std::istringstream lines(standardOutput());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

bool StreamerRun::waitForOutputLines(const std::string& prefix, int count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return countOutputLines(prefix) >= count; }, timeout);
}

std::string StreamerRun::describe() const {
    return "--- stdout:\n" + standardOutput() + "--- stderr:\n" + standardError();
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: count fields after it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace vela::test
