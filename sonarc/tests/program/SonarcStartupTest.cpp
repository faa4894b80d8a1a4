// ctest-labels: threads program
// ctest-timeout: 300
#include "DeviceRoot.h"
#include "Eventually.h"
#include "PeerProcess.h"
#include "SonarcPaths.h"
#include "SonarcRun.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;

namespace {

using namespace std::chrono_literals;

// Searched for as one piece, so blank lines, spacing and both version numbers must match exactly;
// a new version number has to be entered here too.
const std::string kBanner = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
                            "-------------------------------------\n"
                            "sonarc starting\n"
                            "    sonarc version : 6.8.0\n"
                            "    system version    : 6.2.1\n"
                            "-------------------------------------\n";

// Stops a run that has started and waits for its orderly end.
void stop(SonarcRun& run) {
    run.process().sendSignal(SIGTERM);
    EXPECT_TRUE(run.waitForExit(10s).exitedWith(0)) << run.describe();
}

// Start-up takes well under a second on an idle machine (3 s is the target);
// the bound here only leaves room for a loaded test machine, and the time
// taken is recorded with the test's result.
TEST(SonarcStartupTest, StartsWithTheBannerAndTheSoundCardOpen) {
    // Checks what a plain start shows outside: the banner in the log, the first writes to the
    // status LED and the greeting on standard error. The sound card line is awaited first because
    // the checks after it read the log, the calls and the error output as they stand at that
    // moment.
    DeviceRoot root;
    const auto started = std::chrono::steady_clock::now();
    auto run = SonarcRun::withFixture(root);
    ASSERT_TRUE(run->waitForLog("opened alsa: device='null' format=", 15s)) << run->describe();
    RecordProperty(
        "startup_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    EXPECT_NE(std::string::npos, run->log().find(kBanner)) << run->log();
    // The first status call, then the requested state: blinking green.
    const std::vector<std::string> firstCalls{
        "write /sys/class/leds/korvel:led2:red/brightness 0",
        "write /sys/class/leds/korvel:led2:green/trigger timer",
        "write /sys/class/leds/korvel:led2:red/brightness 0",
        "write /sys/class/leds/korvel:led2:green/trigger timer",
    };
    // The portal API sets blinking green once more when it is made.
    const std::vector<std::string> calls = root.calls();
    // Must be fatal: the comparison below takes the first four entries and would run past the end
    // of a shorter list. Later calls are left out of the comparison, so more of them do no harm.
    ASSERT_GE(calls.size(), firstCalls.size());
    EXPECT_EQ(firstCalls, std::vector<std::string>(calls.begin(), calls.begin() + 4));
    // Compares everything from "Hello" to the end, so one more line on standard error after the
    // sound card line fails the test, while output before the greeting is ignored.
    EXPECT_EQ("Hello, this is sonarc starting...\n"
              "Config file: " +
                  root.propertiesFile() +
                  "\n"
                  "Alsa Out: null 48000 kHz\n",
              run->standardError().substr(run->standardError().find("Hello")));
    stop(*run);
}

// Polls the file as an outside reader would. A new inode number shows that the file was replaced
// and not rewritten in place, and the checks of its start, middle and end show that each read got
// a complete text.
TEST(SonarcStartupTest, NamesFileIsReplacedEverySecondAndNeverSeenTorn) {
    DeviceRoot root;
    auto run = SonarcRun::withFixture(root);
    ASSERT_TRUE(run->waitForLog("opened alsa", 15s)) << run->describe();
    const std::string names = root.file("/tmp/sonarc/logging_names.txt");
    const std::string header =
        vela::test::readTextFile(sonarc::test::testSourceDir() + "/fixtures/logging_names_header.txt");
    // Written first by the pass just before the loop.
    ASSERT_TRUE(vela::test::eventually([&] { return root.exists("/tmp/sonarc/logging_names.txt"); },
                                       2s * sonarc::test::kSanitizerSlowdown));
    // Holds the distinct inode numbers seen. With one replacement a second, 5 s give about five;
    // four are asked for, which leaves room for a late one.
    std::set<ino_t> versions;
    int reads = 0;
    for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        struct stat st {};
        if (::stat(names.c_str(), &st) == 0) {
            versions.insert(st.st_ino);
        }
        const std::string text = vela::test::readTextFile(names);
        ++reads;
        // A match at position 0 means that the text starts with the header and the root logger's
        // line. It also proves that the text is not empty, which the call of back() below relies
        // on.
        ASSERT_EQ(0u, text.rfind(header + "!ROOT = INFORMATION\n", 0)) << text;
        ASSERT_NE(std::string::npos, text.find("\n!main\n")) << text;
        ASSERT_EQ('\n', text.back());
        // Allows at most about 100 reads in the 5 s; the 20 asked for below still hold if each
        // round takes five times as long.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(reads, 20); // polled all along, if slower on a loaded machine
    EXPECT_GE(versions.size(), 4u);
    stop(*run);
}

// Faulty settings that the program must report and survive. Each case prepares its own root; the
// program must then open the sound card, log the expected lines but none of the absent ones, and
// end with 0 on SIGTERM.
TEST(SonarcStartupTest, StartUpCasesThatGoOn) {
    struct Case {
        const char* name;
        std::function<void(DeviceRoot&)> prepare;
        std::vector<std::string> expectedLines;
        std::vector<std::string> absentLines;
        // May be null, for a case that has nothing to check beyond its log lines.
        std::function<void(const DeviceRoot&)> check;
        // The empty default is found in whatever text there is, so a case without a line of its
        // own passes that check.
        std::string standardErrorLine = "";
    };
    const Case cases[] = {
        {"proxy port with a letter",
         [](DeviceRoot& root) {
             // All the keys are there and only the port is malformed, so the one complaint must be
             // about its value and none about a key that can't be read.
             root.writeUciPackage("proxy_config", "config proxy 'http'\n"
                                                  "\toption enable 'true'\n"
                                                  "\toption host 'proxy.lan'\n"
                                                  "\toption port '12a'\n"
                                                  "\n"
                                                  "config proxy 'general'\n"
                                                  "\toption no_proxy '.lan'\n");
         },
         {"(E) [main]  invalid proxy port: '12a'"},
         {"failed to read 'proxy_config"},
         nullptr},
        {"proxy on without its keys",
         [](DeviceRoot& root) {
             // Switched on with nothing else set: each key that can't be read is reported by name,
             // and the port, being empty, is reported as invalid too.
             root.writeUciPackage("proxy_config", "config proxy 'http'\n\toption enable 'true'\n");
         },
         {"failed to read 'proxy_config.http.host'", "failed to read 'proxy_config.http.port'",
          "invalid proxy port: ''", "failed to read 'proxy_config.general.no_proxy'"},
         {},
         nullptr},
        // Refused by the UCI layer: its keys read as absent, so no proxy.
        {"malformed proxy package",
         [](DeviceRoot& root) { root.writeUciPackage("proxy_config", "config proxy 'http\n\toption enable true'\n"); },
         {"(E) [uci]"},
         {"failed to read 'proxy_config", "invalid proxy"},
         nullptr},
        {"misspelt properties key",
         [](DeviceRoot& root) { root.setProperty("application.local_api.prot", "8089"); },
         {"(W) [main]  unknown key in the properties file, ignored: 'application.local_api.prot'"},
         {"ignored: 'application.local_api.port'"},
         nullptr,
         "unknown key in the properties file, ignored: 'application.local_api.prot'"},
        {"conf is a file",
         [](DeviceRoot& root) { root.writeFile("/mnt/data/conf", "not a folder"); },
         {"/mnt/data/conf it not a directory. Removing it!", "/mnt/data/conf directory was not found. Creating it."},
         {},
         [](const DeviceRoot& root) {
             struct stat st {};
             EXPECT_EQ(0, ::stat(root.file("/mnt/data/conf").c_str(), &st));
             EXPECT_TRUE(S_ISDIR(st.st_mode));
         }},
    };
    // All at once: each takes a start-up and a two-second stop.
    std::vector<std::unique_ptr<DeviceRoot>> roots;
    // Declared after the roots, so the runs are destroyed first. Both lists follow the order of
    // the cases, so one index finds the case, its root and its run.
    std::vector<std::unique_ptr<SonarcRun>> runs;
    for (const Case& c : cases) {
        roots.push_back(std::make_unique<DeviceRoot>());
        c.prepare(*roots.back());
        runs.push_back(SonarcRun::withFixture(*roots.back()));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(runs[i]->waitForLog("opened alsa", 15s)) << runs[i]->describe();
        // One copy of the log, taken once the sound card is open: the expected lines must have
        // been written by then, and the absent ones are looked for in the same text.
        const std::string log = runs[i]->log();
        for (const std::string& line : cases[i].expectedLines) {
            EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
        }
        for (const std::string& line : cases[i].absentLines) {
            EXPECT_EQ(std::string::npos, log.find(line)) << line << "\n" << log;
        }
        if (cases[i].check) {
            cases[i].check(*roots[i]);
        }
        // Only signals here; the waiting is done in the next loop, so that the stops overlap
        // instead of adding up.
        runs[i]->process().sendSignal(SIGTERM);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(runs[i]->waitForExit(10s).exitedWith(0)) << runs[i]->describe();
        EXPECT_NE(std::string::npos, runs[i]->standardError().find(cases[i].standardErrorLine))
            << runs[i]->standardError();
    }
}

// Faults that must end the start-up. Each case must exit with 1 and give its reason as the last
// line on standard error. Where the log is in use by then, the same text must stand there too;
// otherwise no log file may have been made.
TEST(SonarcStartupTest, StartUpFailuresEndWithStatusOne) {
    struct Case {
        const char* name;
        std::function<void(DeviceRoot&)> prepare;
        std::vector<std::string> environment;
        std::string reason;
        // True if the failure must also be in the log file, false if it comes so early that no log
        // file may exist.
        bool logged;
        // Set: SONARC_ROOT names this folder under the root, which is not made.
        const char* missingRoot = nullptr;
    };
    const Case cases[] = {
        {"undefined ALSA device",
         [](DeviceRoot& root) { root.setProperty("alsa_out.name", "nosuchpcm"); },
         {"SONARC_NET_IF=lo"},
         "start-up failed: ",
         true},
        {"sample rate the output cannot take",
         [](DeviceRoot& root) { root.setProperty("alsa_out.sample_rate", "11025"); },
         {"SONARC_NET_IF=lo"},
         "start-up failed: Unsupported sample rate",
         true},
        {"unknown network interface", [](DeviceRoot&) {}, {"SONARC_NET_IF=nosuch0"}, "start-up failed: ", true},
        {"runtime folder cannot be made",
         [](DeviceRoot& root) { root.writeFile("/tmp/sonarc", "a file"); },
         {"SONARC_NET_IF=lo"},
         "start-up failed: ",
         false},
        {"wss portal without its client certificate",
         [](DeviceRoot& root) {
             root.writeUciPackage("application", "config settings 'main_config'\n"
                                                 "\toption backend_url 'wss://127.0.0.1:9'\n");
         },
         {"SONARC_NET_IF=lo"},
         "start-up failed: client certificate or key missing for the wss portal (cert=0, key=0)",
         true},
        {"RTP forwarding in an unknown audio format",
         [](DeviceRoot& root) {
             root.writeUciPackage("sonarc", "config forwarder 'rtp_out'\n"
                                            "\toption enable 'true'\n"
                                            "\toption url 'rtp://127.0.0.1:9'\n"
                                            "\toption audio_format 'g711_ulaw'\n");
         },
         {"SONARC_NET_IF=lo"},
         "start-up failed: unknown RTP forwarding audio format",
         true},
        {"missing device root",
         [](DeviceRoot&) {},
         {"SONARC_NET_IF=lo"},
         "start-up failed: the device root '",
         false,
         "/missing"},
    };
    std::vector<std::unique_ptr<DeviceRoot>> roots;
    std::vector<std::unique_ptr<SonarcRun>> runs;
    for (const Case& c : cases) {
        roots.push_back(std::make_unique<DeviceRoot>());
        c.prepare(*roots.back());
        // A copy, since the cases are constant and the path of the missing root is known only
        // after this case's root has been made.
        std::vector<std::string> environment = c.environment;
        if (c.missingRoot != nullptr) {
            environment.push_back("SONARC_ROOT=" + roots.back()->file(c.missingRoot));
        }
        runs.push_back(SonarcRun::withFixture(*roots.back(), "kx2", environment));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const vela::test::ExitStatus status = runs[i]->waitForExit(10s);
        EXPECT_TRUE(status.exitedWith(1)) << status.describe() << "\n" << runs[i]->describe();
        const std::string errors = runs[i]->standardError();
        const auto failure = errors.find(cases[i].reason);
        ASSERT_NE(std::string::npos, failure) << errors;
        // The first line break after the reason must be the last character of the output. For
        // "start-up failed: x" and its line break, 19 characters in all, it is found at 18, which
        // is 19 - 1.
        EXPECT_EQ(errors.size() - 1, errors.find('\n', failure)) << "one line, last";
        // The message without its line break, from the reason onwards, so that it can be looked
        // for in the log behind the log's own prefix.
        const std::string text = errors.substr(failure, errors.size() - failure - 1);
        if (cases[i].logged) {
            EXPECT_NE(std::string::npos, runs[i]->log().find("(F) [main]  " + text)) << runs[i]->log();
        } else {
            EXPECT_FALSE(roots[i]->exists("/var/log/sonarc.log"));
        }
        if (cases[i].missingRoot != nullptr) {
            EXPECT_NE(std::string::npos,
                      text.find(roots[i]->file(cases[i].missingRoot) + "' (SONARC_ROOT) does not exist"))
                << text;
            EXPECT_FALSE(roots[i]->exists(cases[i].missingRoot)) << "nothing made under a missing root";
        }
    }
}

// Every file and folder under the root with its size and modification time,
// but the runner's own output files.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> tree(const DeviceRoot& root) {
    // Keyed by the path relative to the root. Folders are entered with size 0 but with their time,
    // and a folder's time changes when an entry in it is made or removed, so even a file that is
    // gone again can show in a comparison.
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        const std::string path = entry.path().string().substr(root.path().size());
        if (path == "/sonarc.out" || path == "/sonarc.err") {
            continue;
        }
        entries[path] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
    }
    return entries;
}

// Covers both outcomes of SONARC_TIMINGS. A bad value must end the program with one line on
// standard error and the root unchanged; a good one must be logged in a single warning and take
// effect.
TEST(SonarcStartupTest, TestTimingsAreRefusedBeforeAnyWriteOrLoggedAsOneWarning) {
    // The first case has an unknown name. The second has a valid item before the bad one, so it
    // shows that one bad item is enough to refuse the whole value.
    static const struct {
        const char* timings;
        const char* named;
    } refusals[] = {
        {"bogus=1s", "'bogus'"},
        {"status.period=2s,tarnbox.period=5x", "'5x'"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.timings);
        DeviceRoot root;
        // Taken before the program starts, as the state that the root must still have after the
        // refusal.
        const auto before = tree(root);
        auto run =
            SonarcRun::withFixture(root, "kx2", {"SONARC_NET_IF=lo", std::string("SONARC_TIMINGS=") + c.timings});
        EXPECT_TRUE(run->waitForExit(10s).exitedWith(1)) << run->describe();
        const std::string errors = run->standardError();
        // A match at position 0 means that nothing was printed before the refusal; the single line
        // break counted below means that nothing follows on a further line.
        EXPECT_EQ(0u, errors.rfind("SONARC_TIMINGS refused: ", 0)) << errors;
        EXPECT_NE(std::string::npos, errors.find(c.named)) << errors;
        EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n')) << errors;
        EXPECT_EQ("", run->standardOutput());
        EXPECT_TRUE(before == tree(root)) << "something was written under the root";
    }

    // The wifi status is fetched once a minute by default: three fetches in
    // seconds show the override in force.
    DeviceRoot root;
    // Needed before the start: the fetches counted at the end are the recorded calls of this tool.
    root.installWifiTool(DeviceRoot::WifiOutput::JSON);
    auto run = SonarcRun::withFixture(root, "kx2",
                                      {"SONARC_NET_IF=lo", "SONARC_TIMINGS=status.wifiPeriod=1s,tarnbox.delay=5s"});
    const std::string warning = "Test timings in force (SONARC_TIMINGS): status.wifiPeriod=1s (default 60s), "
                                "tarnbox.delay=5s (default 30s)\n";
    ASSERT_TRUE(run->waitForLog(warning, 15s)) << run->describe();
    const std::string log = run->log();
    // Finds the start of the line that holds the warning, one past the line break before it. If
    // there is none, the largest value plus one wraps to 0, the start of the log. The text between
    // there and the warning is the prefix, which must name level W and the main logger.
    const std::size_t line = log.rfind('\n', log.find(warning)) + 1;
    EXPECT_NE(std::string::npos, log.substr(line, log.find(warning) - line).find("(W) [main]  ")) << log;
    // The first and the last match are at the same place, so the text is in the log just once.
    EXPECT_EQ(log.find("Test timings"), log.rfind("Test timings")) << "one line";
    EXPECT_TRUE(vela::test::eventually(
        [&] {
            const std::vector<std::string> calls = root.calls();
            return std::count(calls.begin(), calls.end(), "exec korvel-wifi-status --json wlan0") >= 3;
        },
        15s));
    stop(*run);
}

} // namespace
