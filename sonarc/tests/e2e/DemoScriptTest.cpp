// ctest-labels: e2e
// ctest-timeout: 300
// ctest-processors: 3
// ctest-long: DemoScriptTest.PlaysSwitchesBothWaysAndStopsOnCtrlCAtTheDeviceIntervals
// The README's run command as a new user runs it: scripts/run-demo.sh with the
// null output, driven by the two switch commands it prints, then Ctrl-C.
#include "SonarcRun.h"
#include "engine/PacedOutput.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "PeerProcess.h"
#include "SonarcPaths.h"
#include "TestDirectory.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::BandTrace;
using Clock = std::chrono::steady_clock;

namespace {

std::uintmax_t fileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

const int kSlowdown = sonarc::test::kSanitizerSlowdown;

/// Each look of a wait here runs programs (sox, portalctl): ten a second are plenty.
template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    return vela::test::eventually(condition, timeout, 100ms);
}

/// The text after a label ("sonarc log:") on the last line printed with it,
/// trimmed; "" while it is missing.
std::string printed(const std::string& output, const std::string& label) {
    const std::string lines = "\n" + output;
    const auto at = lines.rfind("\n" + label);
    if (at == std::string::npos) {
        return "";
    }
    const auto begin = lines.find_first_not_of(' ', at + 1 + label.size());
    return lines.substr(begin, lines.find('\n', begin) - begin);
}

/// What the printed `portalctl received ...` command shows: each message
/// with its arrival (wall time), of the report kind `kind` ("" for all).
struct Shown {
    double time;
    Poco::JSON::Object::Ptr message;
};
std::vector<Shown> shown(const std::string& command, const std::string& kind = "") {
    std::vector<Shown> found;
    try {
        Poco::JSON::Parser parser;
        const auto entries = parser.parse(vela::test::runCommand(command)).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const Poco::JSON::Object::Ptr entry = entries->getObject(static_cast<unsigned>(i));
            const Poco::JSON::Object::Ptr message = entry->getObject("message");
            const Poco::JSON::Object::Ptr data = message->getObject("data");
            if (kind.empty() || (data && data->optValue<std::string>("reportType", "") == kind)) {
                found.push_back({entry->getValue<double>("time"), message});
            }
        }
    } catch (const std::exception&) {
        // Not up yet, or not JSON: nothing shown.
    }
    return found;
}

/// The lines of `text` that mention any of `fragments`: a long log's part that
/// a failure needs (ctest cuts a long output).
std::string linesMentioning(const std::string& text, const std::vector<std::string>& fragments) {
    std::string found;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        const std::string line = text.substr(begin, end - begin);
        if (std::any_of(fragments.begin(), fragments.end(),
                        [&](const std::string& fragment) { return line.find(fragment) != std::string::npos; })) {
            found += line + "\n";
        }
        begin = end + 1;
    }
    return found;
}

/// Where each label's line is printed first; npos for a missing one.
std::vector<std::size_t> printedAt(const std::string& output, const std::vector<std::string>& labels) {
    std::vector<std::size_t> positions;
    for (const std::string& label : labels) {
        positions.push_back(("\n" + output).find("\n" + label));
    }
    return positions;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// A process, told apart from a later one with its pid by its start time.
struct ProcessId {
    pid_t pid;
    unsigned long long started;
    std::string command;
};

/// The process's parent and start time from /proc; false when it is gone or a zombie.
bool readStat(pid_t pid, pid_t* parent, unsigned long long* started) {
    const std::string stat = vela::test::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const auto fields = stat.rfind(')');
    char state = 'Z';
    int parentPid = 0;
    // After the name: state, ppid, then 17 fields up to the start time.
    if (fields == std::string::npos ||
        std::sscanf(stat.c_str() + fields + 1,
                    " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                    &parentPid, started) != 3 ||
        state == 'Z') {
        return false;
    }
    *parent = parentPid;
    return true;
}

/// Every live process below `root` (its children, theirs, ...).
std::vector<ProcessId> descendants(pid_t root) {
    std::map<pid_t, std::vector<ProcessId>> children;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
        pid_t parent = 0;
        unsigned long long started = 0;
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' &&
            readStat(std::atoi(entry->d_name), &parent, &started)) {
            std::string command = vela::test::readTextFile(std::string("/proc/") + entry->d_name + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            children[parent].push_back({std::atoi(entry->d_name), started, command});
        }
    }
    ::closedir(proc);
    std::vector<ProcessId> found;
    std::vector<pid_t> parents = {root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const ProcessId& child : children[parent]) {
            found.push_back(child);
            parents.push_back(child.pid);
        }
    }
    return found;
}

/// Those of `processes` that still run.
std::vector<std::string> stillRunning(const std::vector<ProcessId>& processes) {
    std::vector<std::string> found;
    for (const ProcessId& process : processes) {
        pid_t parent = 0;
        unsigned long long started = 0;
        if (readStat(process.pid, &parent, &started) && started == process.started) {
            found.push_back(std::to_string(process.pid) + ": " + process.command);
        }
    }
    return found;
}

/// Live processes whose command line mentions `text`, or that are in process group `group`.
std::vector<std::string> processesMentioning(const std::string& text, pid_t group) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        std::string line = vela::test::readTextFile(std::string("/proc/") + entry->d_name + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        const std::string stat = vela::test::readTextFile(std::string("/proc/") + entry->d_name + "/stat");
        char state = 'Z';
        int processGroup = 0;
        const auto fields = stat.rfind(')');
        if (fields == std::string::npos ||
            std::sscanf(stat.c_str() + fields + 1, " %c %*d %d", &state, &processGroup) != 2 || state == 'Z') {
            continue; // gone, or dead and not yet reaped
        }
        if (line.find(text) != std::string::npos || processGroup == group) {
            found.push_back(std::string(entry->d_name) + ": " + line);
        }
    }
    ::closedir(proc);
    return found;
}

class DemoScriptTest : public ::testing::Test {
protected:
    // After a failed test: the peers have sessions of their own, so the
    // script stops them; whatever outlives that is killed.
    ~DemoScriptTest() override {
        if (demo && !demo->waitForExit(0ms).ended) {
            const std::vector<ProcessId> started = descendants(demo->pid());
            ::kill(demo->pid(), SIGTERM);
            if (!demo->waitForExit(40s).ended) {
                for (const ProcessId& process : started) {
                    if (!stillRunning({process}).empty()) {
                        ::kill(process.pid, SIGKILL);
                    }
                }
                ::kill(-demo->pid(), SIGKILL);
            }
        }
        if (!root.empty()) {
            vela::test::runCommand("rm -rf '" + root + "'");
        }
    }

    std::string output() const { return demo->standardOutput(); }
    /// The capture's levels in a band from its start (BandTrace's steps),
    /// converted to 48 kHz stereo first; none while nothing is recorded.
    /// `lastSeconds` > 0: of the capture's end only. Each poll would
    /// otherwise convert and analyse the whole run, seconds on a busy
    /// machine, and miss a short sound between two polls.
    std::vector<double> captureLevels(double lowHz, double highHz, int lastSeconds = 0) const {
        const std::string wav = root + "/capture.wav";
        const std::string raw = work.path() + "/capture.raw";
        std::string input = "--ignore-length '" + wav + "'";
        if (lastSeconds > 0) {
            // The WAV's own format, then its last bytes as raw audio of that format.
            if (captureFormat.empty()) {
                const std::string rate = vela::test::runCommand("soxi -r '" + wav + "' 2>/dev/null");
                const std::string channels = vela::test::runCommand("soxi -c '" + wav + "' 2>/dev/null");
                if (std::atoi(rate.c_str()) <= 0 || std::atoi(channels.c_str()) <= 0) {
                    return {};
                }
                captureFormat = {std::atoi(rate.c_str()), std::atoi(channels.c_str())};
            }
            const std::string tail = work.path() + "/tail.raw";
            vela::test::copyTail(wav, captureFormat[0], captureFormat[1], lastSeconds, tail);
            input = "-t raw -r " + std::to_string(captureFormat[0]) + " -c " + std::to_string(captureFormat[1]) +
                    " -e signed -b 16 '" + tail + "'";
        }
        int status = 0;
        vela::test::runCommand("sox -q " + input + " -t raw -r 48000 -c 2 -e signed -b 16 '" + raw + "' 2>/dev/null",
                               &status);
        if (status != 0) {
            return {};
        }
        return vela::test::bandLevelsDb(raw, 48000, 2, lowHz, highHz, BandTrace::kWindow, BandTrace::kStep);
    }
    /// The capture's level in a band over its last second.
    double captureLevel(double lowHz, double highHz) const {
        const std::vector<double> levels = captureLevels(lowHz, highHz, 3);
        return levels.size() < 20 ? -HUGE_VAL : BandTrace(levels).at((levels.size() - 10) * BandTrace::kStep);
    }
    bool playsDemoA() const { return captureLevel(400, 480) > -25.0; }
    /// The USB tones (1200 to 1600 Hz) and no 440 Hz.
    bool playsUsbTracks() const { return captureLevel(1150, 1650) > -30.0 && captureLevel(400, 480) < -40.0; }
    /// The fallback tracks the portal sent (523 or 659 Hz).
    bool playsFailoverTracks() const { return captureLevel(508, 538) > -30.0 || captureLevel(644, 674) > -30.0; }
    /// Starts the script with the null output and `options`; false when it
    /// prints no Ctrl-C line in time.
    /// `timings` is SONARC_TIMINGS for the sonarc the script starts ("" for none);
    /// `environment` holds further NAME=VALUE settings.
    bool launch(const std::vector<std::string>& options, const std::string& timings = "",
                const std::vector<std::string>& environment = {}) {
        // A session of its own, as a terminal gives the script a process
        // group of its own, which Ctrl-C signals; a free port of its own, as
        // demos of tests side by side would race for the usual one.
        apiPort = vela::test::freePort();
        std::vector<std::string> command = {"/usr/bin/env", "VELA_SKIP_INSTALL=1",
                                            "VELA_SONARC=" + sonarc::test::binary(),
                                            "VELA_DEMO_API_PORT=" + std::to_string(apiPort)};
        if (!timings.empty()) {
            command.push_back("SONARC_TIMINGS=" + timings);
        }
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), {"/usr/bin/setsid", "/bin/bash",
                                       sonarc::test::sourceDir() + "/../scripts/run-demo.sh", "--output=null"});
        command.insert(command.end(), options.begin(), options.end());
        // The child opens the file: a second launch must not read the first one's lines.
        std::remove((work.path() + "/demo.out").c_str());
        std::remove((work.path() + "/demo.err").c_str());
        // A shell in a terminal starts the script with SIGINT at its default;
        // a test runner started in the background may hand down an ignored
        // one, which the script could not trap.
        struct sigaction byDefault {};
        struct sigaction before {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &byDefault, &before);
        demo = vela::test::PeerProcess::launch(command, work.path() + "/demo.out", work.path() + "/demo.err");
        ::sigaction(SIGINT, &before, nullptr);
        if (!eventually([&] { return !printed(output(), "Ctrl-C").empty(); }, 60s * kSlowdown)) {
            return false;
        }
        root = printed(output(), "sonarc demo root:");
        captureFormat.clear();
        return true;
    }
    /// How a stop reaches the script.
    struct Stop {
        const char* name;
        int signal;
        bool toGroup; // Ctrl-C in a terminal signals the whole foreground group
    };
    static constexpr Stop kCtrlC{"Ctrl-C", SIGINT, true};

    /// Stops the script as `stop` says: sonarc stops first and ends with 0,
    /// then the peers; nothing the script started runs on, and no error line
    /// is written from the stop on, neither to the terminal nor to the log;
    /// the script names the demo root it leaves behind.
    void stopWith(const Stop& stop = kCtrlC) {
        const std::vector<ProcessId> started = descendants(demo->pid());
        const std::string log = printed(output(), "sonarc log:");
        const std::size_t outputBefore = output().size();
        const std::size_t errorBefore = demo->standardError().size();
        const std::size_t logBefore = vela::test::readTextFile(log).size();
        ::kill(stop.toGroup ? -demo->pid() : demo->pid(), stop.signal);
        const vela::test::ExitStatus status = demo->waitForExit(40s * kSlowdown);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << output();
        const std::string afterStop = output().substr(std::min(outputBefore, output().size())) +
                                      demo->standardError().substr(std::min(errorBefore, demo->standardError().size()));
        EXPECT_NE(std::string::npos, afterStop.find("sonarc exited with status 0")) << afterStop;
        EXPECT_NE(std::string::npos, afterStop.find(root)) << afterStop;
        EXPECT_TRUE(eventually([&] { return stillRunning(started).empty(); }, 5s))
            << ::testing::PrintToString(stillRunning(started));
        EXPECT_TRUE(eventually([&] { return processesMentioning(root, demo->pid()).empty(); }, 5s))
            << ::testing::PrintToString(processesMentioning(root, demo->pid()));
        const std::vector<std::string> errors = {"ALSA lib", "Connection refused", "(E)"};
        EXPECT_EQ("", linesMentioning(afterStop, errors)) << afterStop;
        const std::string logText = vela::test::readTextFile(log);
        EXPECT_EQ("", linesMentioning(logText.substr(std::min(logBefore, logText.size())), errors));
        vela::test::runCommand("rm -rf '" + root + "'");
    }
    /// Ctrl-C: the script and sonarc end with 0 and leave nothing running.
    void stopWithCtrlC() { stopWith(kCtrlC); }
    /// demo-b's melody (523 to 1047 Hz) and no 440 Hz.
    bool playsDemoB() const { return captureLevel(500, 1100) > -30.0 && captureLevel(400, 480) < -40.0; }

    /// The main road; `timings` shortens the status period and the tarnbox's first pass.
    struct Intervals {
        std::string timings;
        std::chrono::seconds statusPeriod;
    };
    void playsSwitchesBothWays(const Intervals& intervals);

    vela::test::TestDirectory work;
    std::unique_ptr<vela::test::PeerProcess> demo;
    std::string root;
    /// The local API's port the script was given.
    std::uint16_t apiPort = 0;
    /// The capture's sample rate and channels, once known.
    mutable std::vector<int> captureFormat;
};

void DemoScriptTest::playsSwitchesBothWays(const Intervals& intervals) {
    ASSERT_TRUE(launch({}, intervals.timings)) << output() << demo->standardError();
    ASSERT_EQ(0u, root.find("/tmp/sonarc-demo.")) << output();
    const std::string log = printed(output(), "sonarc log:");
    const Clock::time_point started = Clock::now();
    const double startedWall = wallNow();
    const std::string statusReports = printed(output(), "status reports:");
    ASSERT_NE(std::string::npos, statusReports.find("portalctl received STATUS_REPORT")) << output();

    EXPECT_TRUE(eventually(
        [&] {
            return playsDemoA() &&
                   std::abs(vela::test::peakFrequency(work.path() + "/capture.raw", 48000, 2) - 440) <= 15;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(20s * kSlowdown - (Clock::now() - started))))
        << vela::test::readTextFile(log);

    // onConnect follows the ANNOUNCE.
    std::string announces = statusReports;
    announces.replace(announces.find("STATUS_REPORT"), std::string("STATUS_REPORT").size(), "ANNOUNCE");
    ASSERT_TRUE(eventually([&] { return !shown(statusReports, "onConnect").empty(); }, 20s * kSlowdown))
        << vela::test::runCommand(statusReports);
    ASSERT_FALSE(shown(announces).empty());
    EXPECT_LE(shown(statusReports, "onConnect")[0].time - shown(announces)[0].time, 5.0);
    // The steps below, in the order the script prints them: each works after the one before.
    const std::vector<std::string> steps = {
        "title change:", "now playing:", "portal switch:",  "status reports:", "local switch:",
        "firmware:",     "tarnbox set:", "tarnbox status:", "tarnbox play:"};
    const std::vector<std::size_t> at = printedAt(output(), steps);
    EXPECT_TRUE(std::find(at.begin(), at.end(), std::string::npos) == at.end() && std::is_sorted(at.begin(), at.end()))
        << output();

    // A new title of the playing mount, as the portal sees it.
    const std::string nowPlaying = printed(output(), "now playing:");
    ASSERT_NE(std::string::npos, nowPlaying.find("portalctl received METADATA_CHANGED")) << output();
    vela::test::runCommand(printed(output(), "title change:"));
    const auto titled = [&] {
        for (const Shown& entry : shown(nowPlaying)) {
            const Poco::JSON::Object::Ptr data = entry.message->getObject("data");
            if (data->getObject("metadata")->optValue<std::string>("title", "") == "New Title" &&
                data->optValue<std::string>("activeResource", "") == "CHANNEL_STREAM" &&
                data->optValue<std::string>("channelName", "") == "Demo A (440 Hz)") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(eventually(titled, 20s * kSlowdown)) << vela::test::runCommand(nowPlaying);

    const std::size_t changesBefore = shown(statusReports, "onChange").size();
    const std::string portalAnswer = vela::test::runCommand(printed(output(), "portal switch:"));
    EXPECT_NE(std::string::npos, portalAnswer.find("\"response\": {\n    \"result\": \"OK\"\n  }")) << portalAnswer;
    const std::string switchCommand = printed(output(), "portal switch:");
    const std::string demoB = switchCommand.substr(switchCommand.find("--main ") + 7);
    const auto switchReported = [&] {
        const auto changes = shown(statusReports, "onChange");
        for (std::size_t i = changesBefore; i < changes.size(); ++i) {
            if (changes[i].message->getObject("data")->optValue<std::string>("mainStream", "") == demoB) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(eventually(switchReported, 2s * kSlowdown)) << vela::test::runCommand(statusReports);
    EXPECT_TRUE(eventually([&] { return playsDemoB(); }, 20s * kSlowdown)) << vela::test::readTextFile(log);

    EXPECT_EQ("200", vela::test::runCommand(printed(output(), "local switch:") + " -s -o /dev/null -w '%{http_code}'"));
    EXPECT_TRUE(eventually([&] { return playsDemoA(); }, 20s * kSlowdown)) << vela::test::readTextFile(log);
    const std::string received = vela::test::readTextFile(root + "/portal-received.jsonl");
    EXPECT_NE(std::string::npos, received.find("\"reason\": \"LOCAL_API\"")) << received;

    // A firmware image within the first 300 s: installed at once through the
    // stand-in client, whose reboot changes nothing; the device plays on.
    const std::string firmwareAnswer = vela::test::runCommand(printed(output(), "firmware:"));
    EXPECT_NE(std::string::npos, firmwareAnswer.find("\"response\": {\n    \"result\": \"OK\"\n  }")) << firmwareAnswer;
    EXPECT_TRUE(eventually(
        [&] { return vela::test::readTextFile(log).find("successful installlation: '") != std::string::npos; },
        15s * kSlowdown))
        << vela::test::readTextFile(log);
    EXPECT_TRUE(eventually(
        [&] {
            return vela::test::readTextFile(root + "/platform-calls.log").find("\nexec reboot\n") != std::string::npos;
        },
        2s));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(playsDemoA()) << vela::test::readTextFile(log);

    // The first "1min" a status period after the start, with the wired
    // device's empty wireless status.
    ASSERT_TRUE(eventually([&] { return !shown(statusReports, "1min").empty(); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               (intervals.statusPeriod + 20s) * kSlowdown - (Clock::now() - started))))
        << vela::test::runCommand(statusReports);
    EXPECT_NEAR(shown(statusReports, "1min")[0].time - startedWall, intervals.statusPeriod.count(), 3.0 * kSlowdown);
    const Poco::JSON::Object::Ptr wifi =
        shown(statusReports, "1min")[0].message->getObject("data")->getObject("wifiStatus");
    ASSERT_TRUE(wifi);
    EXPECT_EQ(0u, wifi->size());
    EXPECT_EQ("", linesMentioning(vela::test::readTextFile(log), {"fetchingwifi"}));

    // The tarnbox folder, set, looked at and played at once: the device
    // mirrors it at the periodic task's next pass and then plays it.
    const std::string tarnboxAnswer = vela::test::runCommand(printed(output(), "tarnbox set:"));
    EXPECT_NE(std::string::npos, tarnboxAnswer.find("\"message\": \"instance set/replaced\"")) << tarnboxAnswer;
    const std::string statusAnswer = vela::test::runCommand(printed(output(), "tarnbox status:"));
    EXPECT_NE(std::string::npos, statusAnswer.find("\"id\": \"demo-box\"")) << statusAnswer;
    const std::string playAnswer = vela::test::runCommand(printed(output(), "tarnbox play:"));
    EXPECT_NE(std::string::npos, playAnswer.find("\"result\": \"OK\"")) << playAnswer;
    // One of the two tones (587 or 784 Hz, within 15 Hz) in the last second, and no 440 Hz.
    const auto playsATone = [&] {
        return (captureLevel(572, 602) > -30.0 || captureLevel(769, 799) > -30.0) && captureLevel(400, 480) < -40.0;
    };
    EXPECT_TRUE(eventually(playsATone, 120s * kSlowdown)) << vela::test::readTextFile(log);
    EXPECT_NE(std::string::npos,
              vela::test::runCommand(printed(output(), "tarnbox status:")).find("\"name\": \"tone-587\""));

    stopWithCtrlC();
}

// With the status period and the tarnbox's first pass shortened; the next test
// runs the same at the device's values.
TEST_F(DemoScriptTest, PlaysSwitchesBothWaysAndStopsOnCtrlC) {
    playsSwitchesBothWays({"status.period=20s,tarnbox.delay=5s,tarnbox.period=20s", 20s});
}

TEST_F(DemoScriptTest, PlaysSwitchesBothWaysAndStopsOnCtrlCAtTheDeviceIntervals) {
    playsSwitchesBothWays({"", 60s});
}

// SIGINT or SIGTERM sent to the script alone stop sonarc while it plays,
// before the peers it plays from and to, as Ctrl-C in the terminal does at
// the end of every other test here.
TEST_F(DemoScriptTest, StopsSonarcFirstThenItsPeers) {
    const Stop stops[] = {{"SIGINT to the script", SIGINT, false}, {"SIGTERM to the script", SIGTERM, false}};
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        ASSERT_TRUE(launch({})) << output() << demo->standardError();
        const std::string log = printed(output(), "sonarc log:");
        EXPECT_TRUE(eventually([&] { return playsDemoA(); }, 20s * kSlowdown)) << vela::test::readTextFile(log);
        stopWith(stop);
    }
}

// Something takes the local API's port after the script found it free: the
// script starts sonarc once more on another port and prints the lines that
// name it; the local switch then works on the new port.
TEST_F(DemoScriptTest, StartsAgainOnAnotherPortWhenTheLocalApiPortIsTaken) {
    ASSERT_TRUE(launch({}, "", {"VELA_DEMO_TAKE_API_PORT=1"})) << output() << demo->standardError();
    const std::string log = printed(output(), "sonarc log:");
    const std::string taken = "port " + std::to_string(apiPort) + " was taken meanwhile";
    // The new lines follow the notice line by line: the switch comes last.
    const auto reprinted = [&] {
        const std::string text = output();
        const auto at = text.find(taken);
        const auto line = at == std::string::npos ? at : text.find("local switch:", at);
        return line != std::string::npos && text.find('\n', line) != std::string::npos;
    };
    ASSERT_TRUE(eventually(reprinted, 30s * kSlowdown)) << output() << demo->standardError();
    const std::string localSwitch = printed(output(), "local switch:");
    EXPECT_EQ(std::string::npos, localSwitch.find(":" + std::to_string(apiPort) + "/")) << localSwitch;
    EXPECT_TRUE(eventually([&] { return playsDemoA(); }, 20s * kSlowdown)) << vela::test::readTextFile(log);
    // The taken port accepts and never answers: a bound keeps a wrong line from hanging the test.
    EXPECT_EQ("200", vela::test::runCommand(localSwitch + " -m 20 -s -o /dev/null -w '%{http_code}'")) << localSwitch;
    stopWithCtrlC();
}

// The local tracks: with --usb its tones play over demo-a until the printed
// "usb remove:" takes them, then demo-a again; the printed failover switch
// to a dead URL brings the failover playlist the script wrote.
TEST_F(DemoScriptTest, PlaysUsbAndFailoverTracks) {
    ASSERT_TRUE(launch({"--usb"})) << output() << demo->standardError();
    ASSERT_EQ(0u, root.find("/tmp/sonarc-demo.")) << output();
    const std::string log = printed(output(), "sonarc log:");
    // The portal's content arrives after the ANNOUNCE.
    EXPECT_TRUE(eventually(
        [&] {
            return vela::test::readTextFile(root + "/mnt/data/music/playlist.m3u") == "fb-c5\nfb-e5\n" &&
                   fileSize(root + "/mnt/data/music/fb-c5") > 0 && fileSize(root + "/mnt/data/music/fb-e5") > 0 &&
                   fileSize(root + "/mnt/data/assets/data/demo-chime") > 0;
        },
        30s * kSlowdown))
        << vela::test::readTextFile(root + "/content-lists.log");
    EXPECT_NE(std::string::npos,
              vela::test::readTextFile(root + "/etc/config/application").find("\toption enable_usb_tracks 'true'\n"));

    EXPECT_TRUE(eventually([&] { return playsUsbTracks(); }, 30s * kSlowdown)) << vela::test::readTextFile(log);
    vela::test::runCommand(printed(output(), "usb remove:"));
    EXPECT_TRUE(eventually([&] { return playsDemoA(); }, 30s * kSlowdown)) << vela::test::readTextFile(log);
    EXPECT_NE(std::string::npos, vela::test::readTextFile(log).find("was modified --> stopping player..."));

    const std::string portalAnswer = vela::test::runCommand(printed(output(), "failover switch:"));
    EXPECT_NE(std::string::npos, portalAnswer.find("\"result\": \"OK\"")) << portalAnswer;
    EXPECT_TRUE(eventually([&] { return playsFailoverTracks(); }, 35s * kSlowdown)) << vela::test::readTextFile(log);
    stopWithCtrlC();
}

// With --rtp a 330 Hz RTP sender is listed as the channel demo-rtp; the
// printed switch plays it.
TEST_F(DemoScriptTest, RtpChannelPlaysOnceSwitchedTo) {
    ASSERT_TRUE(launch({"--rtp"})) << output() << demo->standardError();
    const std::string log = printed(output(), "sonarc log:");
    const std::string rtpSwitch = printed(output(), "rtp switch:");
    ASSERT_NE(std::string::npos, rtpSwitch.find("portalctl set-channel --id demo-rtp ")) << output();
    EXPECT_TRUE(eventually([&] { return playsDemoA(); }, 20s * kSlowdown)) << vela::test::readTextFile(log);

    const std::string answer = vela::test::runCommand(rtpSwitch);
    EXPECT_NE(std::string::npos, answer.find("\"result\": \"OK\"")) << answer;
    EXPECT_TRUE(eventually(
        [&] {
            return captureLevel(310, 350) > -30.0 &&
                   std::abs(vela::test::peakFrequency(work.path() + "/capture.raw", 48000, 2) - 330) <= 15;
        },
        25s * kSlowdown))
        << vela::test::readTextFile(log);
    stopWithCtrlC();
}

// --schedule=off keeps the device muted with its GPIO output off all week;
// --schedule=on plays demo-a with the output on.
TEST_F(DemoScriptTest, ScheduleOptionSilencesOrPlays) {
    struct Case {
        const char* option;
        bool plays;
        const char* gpio;
    };
    const Case cases[] = {
        {"--schedule=off", false, "write /sys/class/gpio/gpio17/value 0\n"},
        {"--schedule=on", true, "write /sys/class/gpio/gpio17/value 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ASSERT_TRUE(launch({c.option})) << output() << demo->standardError();
        const std::string log = printed(output(), "sonarc log:");
        const std::string calls = root + "/platform-calls.log";
        EXPECT_TRUE(eventually([&] { return vela::test::readTextFile(calls).find(c.gpio) != std::string::npos; },
                               5s * kSlowdown))
            << vela::test::readTextFile(calls);
        if (c.plays) {
            EXPECT_TRUE(eventually([&] { return playsDemoA(); }, 20s * kSlowdown)) << vela::test::readTextFile(log);
        } else {
            // As long as demo-a takes to be heard when active, and then some.
            std::this_thread::sleep_for(5s);
            EXPECT_FALSE(eventually([&] { return captureLevel(400, 480) > -40.0; }, 20s * kSlowdown))
                << vela::test::readTextFile(log);
        }
        stopWithCtrlC();
    }
}

// The printed asset and volume lines, in one run of the demo. "scheduled
// asset:" sets a trigger at the local minute two minutes ahead; meanwhile
// "play asset:" puts the portal's chime (1 kHz) over demo-a at once and demo-a
// comes back when it has played. The scheduled chime comes within 15 s after
// its minute begins, not before; then "volume:" (SET_PARAMETER to 20 %) takes
// demo-a 44 dB down.
TEST_F(DemoScriptTest, AssetLinesPlayTheChimeAndTheVolumeLineLowersTheTone) {
    ASSERT_TRUE(launch({})) << output() << demo->standardError();
    const std::string log = printed(output(), "sonarc log:");
    const std::string playAsset = printed(output(), "play asset:");
    ASSERT_NE(std::string::npos, playAsset.find("portalctl play-asset demo-chime")) << output();
    const std::string scheduledAsset = printed(output(), "scheduled asset:");
    ASSERT_NE(std::string::npos, scheduledAsset.find("portalctl trigger-in 2 --play-asset demo-chime")) << output();
    ASSERT_TRUE(eventually([&] { return fileSize(root + "/mnt/data/assets/data/demo-chime") > 0; }, 30s * kSlowdown))
        << vela::test::readTextFile(root + "/content-lists.log") << vela::test::readTextFile(log);
    ASSERT_TRUE(eventually([&] { return playsDemoA(); }, 20s * kSlowdown)) << vela::test::readTextFile(log);

    // The capture runs at the pace of the wall clock: where the command falls in it.
    const double commandAt = wallNow();
    const double commandInCapture = captureLevels(400, 480).size() * BandTrace::kStep;
    std::string answer = vela::test::runCommand(scheduledAsset);
    EXPECT_NE(std::string::npos, answer.find("\"response\": {\n    \"result\": \"OK\"\n  }")) << answer;
    // The minute is the one the command named from its own clock (its start
    // may cross a minute on a busy machine): the triggers' version is that
    // clock's second. Local minutes begin with UTC minutes in the demo's zones.
    const std::string versionText = "scope 'demo' version changed from 0 to ";
    long long version = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = vela::test::readTextFile(log);
            const auto at = text.find(versionText);
            return at != std::string::npos &&
                   std::sscanf(text.c_str() + at + versionText.size(), "%lld", &version) == 1;
        },
        10s * kSlowdown))
        << vela::test::readTextFile(log);
    const std::time_t minute = static_cast<std::time_t>((version + 120) / 60 * 60);
    const double minuteInCapture = commandInCapture + (static_cast<double>(minute) - commandAt);

    // The minute is at least 60 s ahead: the chime played now is over long
    // before the scheduled one is looked for.
    answer = vela::test::runCommand(playAsset);
    EXPECT_NE(std::string::npos, answer.find("\"response\": {\n    \"result\": \"OK\"\n  }")) << answer;
    const auto playsChime = [&] { return captureLevel(985, 1015) > -30.0 && captureLevel(400, 480) < -40.0; };
    EXPECT_TRUE(eventually(playsChime, 5s * kSlowdown)) << vela::test::readTextFile(log);
    const auto chimeIsOver = [&] { return playsDemoA() && captureLevel(985, 1015) < -40.0; };
    EXPECT_TRUE(eventually(chimeIsOver, 10s * kSlowdown)) << vela::test::readTextFile(log);
    EXPECT_NE(std::string::npos,
              vela::test::readTextFile(log).find("PLAY_ASSET: enqueueing asset 'demo-chime' with gain=100"));

    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(minute) + 20s * kSlowdown);
    // Judged afterwards on the whole capture: the chime is short.
    const double heard = BandTrace(captureLevels(985, 1015)).firstAbove(minuteInCapture - 30.0, -30.0);
    ASSERT_GT(heard, 0.0) << "minute at " << minuteInCapture << " s of "
                          << captureLevels(985, 1015).size() * BandTrace::kStep << " s captured\n"
                          << linesMentioning(vela::test::readTextFile(log), {"[triggers]", "[actions]", "[src.EVENT]"});
    EXPECT_GE(heard, minuteInCapture - 2.0);
    EXPECT_LE(heard, minuteInCapture + 15.0 * kSlowdown);
    EXPECT_TRUE(eventually(chimeIsOver, 10s * kSlowdown)) << vela::test::readTextFile(log);

    std::this_thread::sleep_for(2s);
    const double full = captureLevel(400, 480);
    const std::string volume = printed(output(), "volume:");
    ASSERT_NE(std::string::npos, volume.find("portalctl send SET_PARAMETER")) << output();
    answer = vela::test::runCommand(volume);
    EXPECT_NE(std::string::npos, answer.find("\"response\": {\n    \"result\": \"OK\"\n  }")) << answer;
    EXPECT_TRUE(eventually([&] { return std::abs(captureLevel(400, 480) - (full - 44.0)) <= 1.0; }, 5s * kSlowdown))
        << "full " << full << " now " << captureLevel(400, 480);
    stopWithCtrlC();
}

} // namespace
