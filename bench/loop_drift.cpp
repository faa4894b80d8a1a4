// vela-audio-loop against alsaloop (-S 4 and -S 1) on identical pairs of
// paced test devices with skewed clocks, all three at the same time. The
// capture devices write a time code, the playback devices decode it: the
// latency series (play time - capture time) gives the residual drift after
// settling, the settle time, and the plugin's stats the xruns after settling.
//
//   loop_drift [--minutes N] [--cases c0,c+200,c-100p+100,c-500]
//
// SIGTERM or SIGINT ends the run: the loops are stopped and the run's folder
// under /tmp removed, as after a run that ended or failed.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void stopSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
}

// Waits up to `seconds` for a stop signal: its number, or 0.
int waitForStop(double seconds) {
    sigset_t stops;
    stopSignals(&stops);
    const auto ns = static_cast<long long>(seconds * 1e9);
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    for (;;) {
        const int stop = ::sigtimedwait(&stops, nullptr, &timeout);
        if (stop > 0) {
            return stop;
        }
        if (errno != EINTR) {
            return 0; // EAGAIN: the time is up
        }
        // Interrupted: the wait starts over, which only lengthens it.
    }
}

constexpr double kRate = 48000;
// Capture and playback buffers of all three loops, and their period. The
// 2048 frames (42 ms) the comparison was meant for overran ours on a loaded
// machine; alsaloop picks a larger buffer than the one it is given anyway.
constexpr int kBufferFrames = 8192;
constexpr int kPeriodFrames = 512;
// Ours reads its capture in periods of this size: the FIFO level, taken at
// each read, then shows the queued audio (as in the loop's tests).
constexpr int kCapturePeriodFrames = 64;

struct Case {
    std::string name;
    double capturePpm = 0;
    double playbackPpm = 0;
};

// "c+200" or "c-100p+100": capture and playback skews in ppm.
Case parseCase(const std::string& name) {
    if (name.size() < 2 || name[0] != 'c') {
        throw std::invalid_argument(name);
    }
    Case c{name};
    const auto p = name.find('p');
    c.capturePpm = std::stod(name.substr(1, p == std::string::npos ? std::string::npos : p - 1));
    if (p != std::string::npos) {
        c.playbackPpm = std::stod(name.substr(p + 1));
    }
    return c;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The stop signals are blocked here (main waits for them): the loops get
    // them unblocked and at their default action.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, stops;
    sigemptyset(&none);
    stopSignals(&stops);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// Ends the loops: SIGTERM, then SIGKILL to one still running after 5 s.
void stopChildren(std::vector<pid_t>& children) {
    for (const pid_t pid : children) {
        ::kill(pid, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const pid_t pid : children) {
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    children.clear();
}

struct Result {
    double driftPpm = NAN;
    double settleS = NAN;
    double xruns = NAN;
};

// Latency series of one decode log: (seconds since `startNs`, latency s).
// Only the count's low 15 bits are used: they ride a ramp that a resampler
// passes to within a few LSB, while the high bits, a level, come out of its
// filter a few LSB off (one LSB is 32768 frames). The low bits tell the
// capture time modulo 32768 frames (0.68 s), enough for any latency from
// -0.1 s to 0.58 s.
std::vector<std::pair<double, double>> latencies(const std::string& decodePath, double capturePpm,
                                                 std::int64_t startNs) {
    const double captureRate = kRate * (1 + capturePpm / 1e6);
    const double lapS = 32768 / captureRate;
    std::ifstream in(decodePath);
    std::vector<std::pair<double, double>> series;
    std::int64_t playNs = 0;
    std::int64_t index = 0;
    while (in >> playNs >> index) {
        const double sincePlay = static_cast<double>(playNs - startNs) * 1e-9;
        // Both terms modulo a lap first: the play time's seconds since boot
        // are large against the frames' resolution.
        const double playInLap = std::fmod(static_cast<double>(playNs) * 1e-9, lapS);
        const double capturedInLap = static_cast<double>(index & 0x7fff) / captureRate;
        double latency = std::fmod(playInLap - capturedInLap + lapS, lapS);
        if (latency >= lapS - 0.1) {
            latency -= lapS;
        }
        series.emplace_back(sincePlay, latency);
    }
    return series;
}

// xruns a device's stats file reports after `afterNs`: per open, the last
// count less the count before that time.
double xrunsAfter(const std::string& statsPath, std::int64_t afterNs) {
    std::ifstream in(statsPath);
    std::string line;
    double before = 0, last = 0;
    while (std::getline(in, line)) {
        long long time = 0, start = 0, device = 0, client = 0, xruns = 0;
        double ppm = 0;
        if (std::sscanf(line.c_str(), "time=%lld start=%lld ppm=%lf device=%lld client=%lld xruns=%lld", &time, &start,
                        &ppm, &device, &client, &xruns) == 6) {
            if (time <= afterNs) {
                before = static_cast<double>(xruns);
            }
            last = static_cast<double>(xruns);
        }
    }
    return std::max(0.0, last - before);
}

double medianOf(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

Result analyse(const std::string& dir, const std::string& pair, double capturePpm, std::int64_t startNs) {
    Result r;
    const auto series = latencies(dir + "/" + pair + ".decode", capturePpm, startNs);
    if (series.size() < 8) {
        return r;
    }
    std::vector<double> lastQuarter;
    for (std::size_t i = series.size() * 3 / 4; i < series.size(); ++i) {
        lastQuarter.push_back(series[i].second);
    }
    const double median = medianOf(lastQuarter);
    // A sample's latency also depends on where in its capture period it was
    // taken (up to a period, over 10 ms at 512 frames): the settle test looks
    // at the median of each second.
    std::vector<double> smoothed(series.size());
    for (std::size_t i = 0, from = 0; i < series.size(); ++i) {
        while (series[i].first - series[from].first > 1.0) {
            ++from;
        }
        std::vector<double> window;
        for (std::size_t j = from; j <= i; ++j) {
            window.push_back(series[j].second);
        }
        smoothed[i] = medianOf(window);
    }
    std::size_t settled = series.size();
    for (std::size_t i = series.size(); i-- > 0;) {
        if (std::fabs(smoothed[i] - median) > 0.001) {
            break;
        }
        settled = i;
    }
    // A loop that never settles: its drift over the second half.
    if (settled < series.size()) {
        r.settleS = series[settled].first;
    } else {
        settled = series.size() / 2;
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = static_cast<double>(series.size() - settled);
    for (std::size_t i = settled; i < series.size(); ++i) {
        sx += series[i].first;
        sy += series[i].second;
        sxx += series[i].first * series[i].first;
        sxy += series[i].first * series[i].second;
    }
    const double denominator = n * sxx - sx * sx;
    r.driftPpm = denominator > 0 ? (n * sxy - sx * sy) / denominator * 1e6 : 0;
    const auto settleNs = startNs + static_cast<std::int64_t>(series[settled].first * 1e9);
    r.xruns =
        xrunsAfter(dir + "/" + pair + ".cap.stats", settleNs) + xrunsAfter(dir + "/" + pair + ".play.stats", settleNs);
    return r;
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return std::isnan(v) ? "nan" : text;
}

void printResult(const std::string& name, double ours, double ref) {
    std::string ratio = "n/a";
    if (ref != 0 && !std::isnan(ref) && !std::isnan(ours)) {
        ratio = number(ours / ref);
    }
    std::printf("RESULT %s ours=%s ref=%s ratio=%s\n", name.c_str(), number(ours).c_str(), number(ref).c_str(),
                ratio.c_str());
}

// The CPU seconds a child has used so far (user and system), from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nan("");
    }
    // The fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    std::istringstream fields(line.substr(nameEnd + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A run's folder and the loops it started; both go when it ends, however.
struct Run {
    std::string root;
    std::vector<pid_t> children;

    Run() {
        char path[] = "/tmp/loop_drift.XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            throw std::runtime_error("cannot make a folder under /tmp");
        }
        root = path;
    }
    ~Run() {
        stopChildren(children);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
};

// One case; returns the stop signal that ended it early, or 0.
int runCase(const Case& c, double minutes, Run& run) {
    const std::string dir = run.root + "/" + c.name;
    std::filesystem::create_directories(dir);
    const std::vector<std::string> pairs = {"ours", "s4", "s1"};
    std::ostringstream rc;
    rc << "pcm_type.paced { lib \"" VELA_PACED_PCM_PATH "\" }\n";
    for (const auto& pair : pairs) {
        rc << "pcm.cap_" << pair << " { type paced source \"timecode\" ppm \"" << c.capturePpm << "\" stats \"" << dir
           << "/" << pair << ".cap.stats\" lockfile \"" << dir << "/cap_" << pair << ".lock\" }\n";
        rc << "pcm.play_" << pair << " { type paced decode \"" << dir << "/" << pair << ".decode\" ppm \""
           << c.playbackPpm << "\" stats \"" << dir << "/" << pair << ".play.stats\" lockfile \"" << dir << "/play_"
           << pair << ".lock\" }\n";
    }
    std::ofstream(dir + "/asoundrc") << rc.str();
    ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + dir + "/asoundrc").c_str(), 1);

    std::uint16_t port = 0;
    {
        Poco::Net::ServerSocket probe(0);
        port = probe.address().port();
    }
    const std::int64_t startNs = monotonicNs();
    auto& children = run.children;
    children.push_back(
        spawn({VELA_AUDIO_LOOP_PATH, "--output", "play_ours", "--rate", "48000", "--vol", "100", "--buffer-size",
               std::to_string(kBufferFrames), "--period-size", std::to_string(kPeriodFrames), "--listen",
               std::to_string(port), "--log-file", dir + "/ours.log"},
              dir + "/ours.out"));
    // Long forms: alsaloop's short -B and -E are refused as unknown options.
    const std::vector<std::string> common = {"-f",       "S16_LE",
                                             "-c",       "2",
                                             "-r",       "48000",
                                             "--buffer", std::to_string(kBufferFrames),
                                             "--period", std::to_string(kPeriodFrames),
                                             "-l",       "1024"};
    std::vector<std::string> s4 = {"alsaloop", "-C", "cap_s4", "-P", "play_s4", "-S", "4", "-A", "2"};
    std::vector<std::string> s1 = {"alsaloop", "-C", "cap_s1", "-P", "play_s1", "-S", "1"};
    s4.insert(s4.end(), common.begin(), common.end());
    s1.insert(s1.end(), common.begin(), common.end());
    children.push_back(spawn(s4, dir + "/s4.out"));
    children.push_back(spawn(s1, dir + "/s1.out"));

    // Small dispatched frames: the FIFO level then shows the queued audio.
    const std::string body = R"({"mode":"LOOP","parameters":{"device":"cap_ours","sampleRate":48000,"bufferSize":)" +
                             std::to_string(kBufferFrames) + R"(,"periodSize":)" +
                             std::to_string(kCapturePeriodFrames) + R"(,"dispatchSize":64,"fifoDelay":1024}})";
    for (int attempt = 0; attempt < 50; ++attempt) {
        try {
            Poco::Net::HTTPClientSession session("127.0.0.1", port);
            session.setTimeout(Poco::Timespan(2, 0));
            Poco::Net::HTTPRequest request("PUT", "/api/v1/input/config", Poco::Net::HTTPMessage::HTTP_1_1);
            request.setContentLength(static_cast<std::streamsize>(body.size()));
            session.sendRequest(request) << body;
            Poco::Net::HTTPResponse response;
            session.receiveResponse(response);
            break;
        } catch (const Poco::Exception&) {
            if (const int stop = waitForStop(0.1)) {
                return stop;
            }
        }
    }
    const int stop = waitForStop(minutes * 60);
    const double loopCpu = cpuSeconds(children[children.size() - 3]);
    const double s4Cpu = cpuSeconds(children[children.size() - 2]);
    stopChildren(children);
    if (stop != 0) {
        return stop;
    }

    const Result ours = analyse(dir, "ours", c.capturePpm, startNs);
    const Result s4r = analyse(dir, "s4", c.capturePpm, startNs);
    const Result s1r = analyse(dir, "s1", c.capturePpm, startNs);
    const std::string base = "loop_" + c.name;
    printResult(base + "_drift_ppm", std::fabs(ours.driftPpm), std::fabs(s4r.driftPpm));
    printResult(base + "_settle_s", ours.settleS, s4r.settleS);
    printResult(base + "_xruns", ours.xruns, s4r.xruns);
    printResult(base + "_drift_ppm_s1", std::fabs(ours.driftPpm), std::fabs(s1r.driftPpm));
    printResult(base + "_settle_s_s1", ours.settleS, s1r.settleS);
    printResult(base + "_xruns_s1", ours.xruns, s1r.xruns);
    printResult(base + "_cpu_s_per_min", loopCpu / minutes, s4Cpu / minutes);
    std::fflush(stdout);
    return 0;
}

} // namespace

constexpr const char* kUsage = "usage: loop_drift [--minutes N] [--cases LIST]\n"
                               "  --minutes N   minutes each case runs (default 20)\n"
                               "  --cases LIST  cases separated by commas, each c<capture ppm>[p<playback ppm>]\n"
                               "                (default c0,c+200,c-100p+100,c-500)\n";

int main(int argc, char** argv) {
    double minutes = 20;
    std::vector<Case> cases;
    std::string argument; // the one being read, for the complaint
    try {
        std::string names = "c0,c+200,c-100p+100,c-500";
        for (int i = 1; i < argc; ++i) {
            argument = argv[i];
            if (argument == "--help" || argument == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (i + 1 >= argc || (argument != "--minutes" && argument != "--cases")) {
                throw std::invalid_argument(argument);
            }
            const std::string option = argument;
            argument = argv[++i];
            if (option == "--minutes") {
                std::size_t used = 0;
                minutes = std::stod(argument, &used);
                if (used != argument.size() || !(minutes > 0)) {
                    throw std::invalid_argument(argument);
                }
            } else {
                names = argument;
            }
        }
        std::stringstream list(names);
        for (std::string name; std::getline(list, name, ',');) {
            argument = name;
            cases.push_back(parseCase(name));
        }
    } catch (const std::exception&) {
        std::cerr << "loop_drift: cannot read '" << argument << "'\n" << kUsage;
        return 2;
    }

    // The stop signals wait for the run to end it in order (waitForStop);
    // blocked before any thread starts, so that every thread leaves them to it.
    sigset_t stops;
    stopSignals(&stops);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    int stop = 0;
    try {
        Run run;
        for (const auto& c : cases) {
            stop = runCase(c, minutes, run);
            if (stop != 0) {
                break;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "loop_drift: " << e.what() << "\n";
        return 1;
    }
    if (stop != 0) {
        // Ended by the signal, as the caller expects of it.
        ::signal(stop, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        ::raise(stop);
    }
    return 0;
}
