#include "PeerProcess.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vela::test {

namespace {

using Clock = std::chrono::steady_clock;

int openForAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    return fd;
}

// Forks and execs argv with stdout and stderr appended to their files. Everything
// the child needs is prepared before fork: only async-signal-safe calls follow.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
            const std::string& workDir) {
    if (argv.empty()) {
        throw std::invalid_argument("empty argv");
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const int outFd = openForAppend(outPath);
    const int errFd = errPath == outPath ? ::fcntl(outFd, F_DUPFD_CLOEXEC, 0) : openForAppend(errPath);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (errFd < 0 || nullFd < 0) {
        throw std::runtime_error("cannot open " + errPath + " or /dev/null");
    }
    // Closed in the child once it has dropped our file descriptors: until
    // then it still holds the test's own sockets.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Sockets of the test process (Poco does not mark them close-on-exec)
        // must not live on in the peer.
        ::close_range(3, ~0U, 0);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
            ::_exit(127);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
    ::close(started[1]);
    if (pid > 0) {
        char byte;
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(started[0]);
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

// Inodes of the sockets among the open files of `pid`.
std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (dir == nullptr) {
        return inodes;
    }
    while (const dirent* entry = ::readdir(dir)) {
        char target[256];
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            const std::string text(target, static_cast<std::size_t>(n));
            if (text.rfind("socket:[", 0) == 0) {
                inodes.insert(text.substr(8, text.size() - 9));
            }
        }
    }
    ::closedir(dir);
    return inodes;
}

// True when `pid` itself holds a socket listening on `port`: an open port
// alone could belong to another test's peer that won the race for it.
bool listensOn(pid_t pid, std::uint16_t port) {
    const std::set<std::string> inodes = socketInodes(pid);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(readTextFile(table));
        std::string line;
        std::getline(lines, line); // header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode) != 0) {
                return true;
            }
        }
    }
    return false;
}

// A port chosen here goes to one test for ten minutes, across the test
// processes of a run: a test that has chosen its port but not yet started the
// program that binds it keeps it from the peers of the tests beside it. A
// lease is a file named by the pair's even port; an old one is taken over.
bool leasePair(int port) {
    constexpr int kLeaseSeconds = 600;
    static const std::string folder = [] {
        const std::string path = "/tmp/vela-test-ports-" + std::to_string(::getuid());
        ::mkdir(path.c_str(), 0700);
        return path;
    }();
    const std::string lease = folder + "/" + std::to_string(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(lease.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST) {
            return true; // no lease folder: the bind checks alone
        }
        struct stat taken {};
        if (::stat(lease.c_str(), &taken) == 0 && ::time(nullptr) - taken.st_mtime < kLeaseSeconds) {
            return false;
        }
        ::unlink(lease.c_str());
    }
    return false;
}

} // namespace

std::uint16_t portBelowEphemeralRange() {
    // The outgoing connections and datagrams of the tests running beside this
    // one take their ports from the ephemeral range: one of them could take a
    // port chosen there before its program binds it.
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int low = 10000;
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(low / 2, (std::max(low + 1000, ephemeralLow) - 2) / 2);
    int port = 0;
    // With nearly every pair leased, a shared pair rather than none.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        port = 2 * pick(random);
        if (leasePair(port)) {
            break;
        }
    }
    return static_cast<std::uint16_t>(port);
}

std::uint16_t freePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::uint16_t port = portBelowEphemeralRange();
        try {
            Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
            return port;
        } catch (const Poco::Net::NetException&) {
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

int runProgram(const std::vector<std::string>& argv, const std::string& logPath) {
    const pid_t pid = spawn(argv, logPath, logPath, "");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool processRunning(int pid) {
    const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const auto fields = stat.rfind(')');
    char state = 'Z';
    return fields != std::string::npos && std::sscanf(stat.c_str() + fields + 1, " %c", &state) == 1 && state != 'Z';
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::unique_ptr<PeerProcess> PeerProcess::start(const std::string& logPath, std::size_t portCount,
                                                const ArgvMaker& makeArgv, const std::string& workDir) {
    const int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        std::vector<std::uint16_t> ports;
        for (std::size_t i = 0; i < portCount; ++i) {
            ports.push_back(freePort());
        }
        const std::vector<std::string> argv = makeArgv(ports);
        std::unique_ptr<PeerProcess> peer(
            new PeerProcess(spawn(argv, logPath, logPath, workDir), ports, logPath, logPath));
        // Only the peer's start, which a loaded machine can stretch to seconds.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        bool died = false;
        while (Clock::now() < deadline) {
            if (peer->reap()) {
                died = true;
                break;
            }
            bool ready = true;
            for (std::uint16_t port : ports) {
                ready = ready && listensOn(peer->childPid, port);
            }
            if (ready) {
                return peer;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!died || attempt == attempts) {
            throw std::runtime_error("peer " + argv[0] + (died ? " died" : " did not listen within 30 s") +
                                     "; its log:\n" + peer->log());
        }
    }
    throw std::logic_error("unreachable");
}

std::unique_ptr<PeerProcess> PeerProcess::launch(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                                 const std::string& stderrPath, const std::string& workDir) {
    return std::unique_ptr<PeerProcess>(
        new PeerProcess(spawn(argv, stdoutPath, stderrPath, workDir), {}, stdoutPath, stderrPath));
}

PeerProcess::PeerProcess(pid_t pid, std::vector<std::uint16_t> ports, std::string outPath, std::string errPath)
    : childPid(pid),
      ports(std::move(ports)),
      outPath(std::move(outPath)),
      errPath(std::move(errPath)) {}

std::string ExitStatus::describe() const {
    if (!ended) {
        return "still running";
    }
    if (signal == 0) {
        return "exit " + std::to_string(exitCode);
    }
    return "signal " + std::to_string(signal) + (coreDumped ? " (core dumped)" : "");
}

std::string PeerProcess::log() const {
    return errPath == outPath ? standardOutput() : standardOutput() + standardError();
}

bool PeerProcess::reap() {
    if (childPid <= 0) {
        return status.ended;
    }
    int raw = 0;
    if (::waitpid(childPid, &raw, WNOHANG) != childPid) {
        return false;
    }
    childPid = -1;
    status.ended = true;
    if (WIFEXITED(raw)) {
        status.exitCode = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
        status.coreDumped = WCOREDUMP(raw);
    }
    return true;
}

void PeerProcess::sendSignal(int signal) {
    if (childPid > 0) {
        ::kill(childPid, signal);
    }
}

ExitStatus PeerProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reap() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

PeerProcess::~PeerProcess() {
    stop();
}

void PeerProcess::stop() {
    if (childPid <= 0) {
        return;
    }
    ::kill(childPid, SIGTERM);
    if (!waitForExit(std::chrono::seconds(5)).ended) {
        ::kill(childPid, SIGKILL);
        while (!reap()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

} // namespace vela::test
