// ctest-labels: e2e
// ctest-timeout: 400
// What sonarc writes outside its player, held by the machine: a standard
// output or error that nobody reads (a pipe, a terminal), a log partition
// that is full. The player plays, answers the portal and stops in time all
// the same.
#include "IcyStream.h"
#include "TestText.h"
#include "PlayingDevice.h"
#include "SmallTmpfs.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

using vela::test::occurrences;
namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const sonarc::test::Mount kStation{"S", "", 440}; // IcyStream's tone

class OutputPressureTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~OutputPressureTest() override {
        run.reset(); // before the outputs it holds go
        for (const int fd : {stdoutHold, stderrHold, terminal}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    /// `name` of the root ("/sonarc.out", "/sonarc.err") a FIFO whose only
    /// reader is the returned descriptor, which never reads; sonarc's end
    /// opens at once.
    int unreadFifo(const std::string& name) {
        const std::string path = root.file(name);
        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }

    /// Fills the pipe of `fd` to the brim, as a reader that stopped reading leaves it.
    static void fill(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, '.');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(fd, F_SETFL, flags);
    }

    /// Sound of `mount` in every quarter-second window between two places of the recording (s).
    ::testing::AssertionResult soundInEveryWindow(const sonarc::test::Mount& mount, double from, double to) const {
        const sonarc::test::BandTrace trace = band(mount.hz);
        int silent = 0;
        int windows = 0;
        std::string levels;
        for (double t = from; t <= to; t += sonarc::test::BandTrace::kWindow, ++windows) {
            silent += trace.at(t) < -40.0; // the tone is near -24 dB, silence far below
            levels += " " + std::to_string(static_cast<int>(trace.at(t)));
        }
        if (silent == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << silent << " of " << windows << " windows without sound from " << from
                                             << " s to " << to << " s (dB:" << levels << ")";
    }

    /// What the FIFO of `fd` holds as its reader comes back, read until
    /// `enough` holds for it, or 10 s.
    static std::string readBack(int fd, const std::function<bool(const std::string&)>& enough) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string text;
        char buffer[4096];
        const Clock::time_point deadline = Clock::now() + 10s * kSlowdown;
        while (!enough(text) && Clock::now() < deadline) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return text;
    }

    /// What a failure shows: standard error when it is a file (a pipe or a
    /// terminal would hold the reading), never standard output.
    std::string what() const {
        struct stat info {};
        const bool file = ::stat(root.file("/sonarc.err").c_str(), &info) == 0 && S_ISREG(info.st_mode);
        return "--- stderr:\n" + (file ? run->standardError() : "(not a file)\n") + "--- log:\n" + run->log();
    }

    /// The portal gets its answer from the player.
    bool answers() const {
        return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 3000).status == 200;
    }

    /// SIGTERM: the exit, with status 0, within 8 s.
    void stopsInTime() {
        const Clock::time_point signalled = Clock::now();
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(10s * kSlowdown);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << what();
        EXPECT_LT(Clock::now() - signalled, 8s * kSlowdown);
        run.reset();
    }

    /// Starts sonarc on station A with standard error a full pipe from the start.
    void startOnAFullStandardError() {
        stderrHold = unreadFifo("/sonarc.err");
        fill(stderrHold);
        feed({sonarc::test::kMountA});
        configure(url(sonarc::test::kMountA));
        writeCurrent(channelJson(sonarc::test::kMountA));
        start();
    }

    int stdoutHold = -1;
    int stderrHold = -1;
    /// The master of a terminal that stands for sonarc's outputs.
    int terminal = -1;
    vela::test::TestDirectory stationDir;
};

// Standard output a pipe that nobody reads, filled by a station whose every
// metadata block brings a long new title: titles go on arriving, the portal
// is answered, the sound goes on, and SIGTERM ends sonarc in time.
TEST_F(OutputPressureTest, AnUnreadStandardOutputHoldsNothing) {
    const std::string out = root.file("/sonarc.out");
    ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
    // The only reader, which never reads; it lets sonarc open its end at once.
    stdoutHold = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(stdoutHold, 0);
    sonarc::test::IcyStream station(stationDir.path(), "{n} " + std::string(2000, 't'));
    configure(station.url());
    writeCurrent(R"({"id": "S", "name": "Station", "mainUrl": ")" + station.url() + R"(", "fallbackUrl": ""})");
    start();
    ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown)) << what();

    const auto titles = [&] { return occurrences(run->log(), "Metadata Received from Main: "); };
    const auto pipeFull = [&] {
        int waiting = 0;
        return ::ioctl(stdoutHold, FIONREAD, &waiting) == 0 && waiting > 60000;
    };
    ASSERT_TRUE(eventually(pipeFull, 60s * kSlowdown)) << what();
    const std::size_t atFull = titles();
    ASSERT_TRUE(eventually([&] { return titles() >= atFull + 10; }, 30s * kSlowdown)) << what();
    EXPECT_TRUE(answers()) << portal.log() << what();
    EXPECT_TRUE(plays(kStation, 5s)) << what();
    stopsInTime();
}

// Standard error a pipe that nobody reads, and a station with many damaged
// frames, each of which the decoder complains about: the sound goes on in
// every window, the messages wait for the reader while they fit (256 lines)
// and the rest are dropped and counted, and SIGTERM ends sonarc in time.
TEST_F(OutputPressureTest, AnUnreadStandardErrorCostsDecoderMessagesNotSound) {
    stderrHold = unreadFifo("/sonarc.err");
    sonarc::test::IcyStream station(stationDir.path(), "Station", 0,
                                    sonarc::test::IcyStream::Frames::ONE_DAMAGED_IN_FIVE);
    configure(station.url());
    writeCurrent(R"({"id": "S", "name": "Station", "mainUrl": ")" + station.url() + R"(", "fallbackUrl": ""})");
    start();
    ASSERT_TRUE(plays(kStation, 25s)) << what();
    // From here the reader stalls: the pipe takes nothing more. Some 15 lines
    // a second: more than the writer keeps within 20 s.
    fill(stderrHold);
    const double filledAt = recorded();
    ASSERT_TRUE(eventually([&] { return recorded() > filledAt + 24.0; }, 40s * kSlowdown)) << "the output stalled\n"
                                                                                           << what();
    EXPECT_TRUE(soundInEveryWindow(kStation, filledAt + 0.5, filledAt + 23.5)) << what();

    // The reader comes back: the lines that waited, then the count of those
    // that did not fit, then the decoder's lines again.
    const std::regex note(R"(\((\d+) lines dropped\))");
    const std::string back = readBack(stderrHold, [&](const std::string& text) {
        std::smatch match;
        return std::regex_search(text, match, note) &&
               match.suffix().str().find("big_values too big") != std::string::npos;
    });
    const std::string stall(128, '.');
    const std::size_t filled = back.rfind(stall);
    ASSERT_NE(filled, std::string::npos) << back.substr(0, 200);
    const std::string afterFill = back.substr(filled + stall.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(afterFill, match, note))
        << afterFill.substr(afterFill.size() - std::min<std::size_t>(afterFill.size(), 2000));
    EXPECT_GE(occurrences(match.prefix().str(), "big_values too big"), 100u) << match.prefix().str();
    const int dropped = std::stoi(match[1].str());
    EXPECT_GE(dropped, 20) << match[0];
    RecordProperty("dropped_lines", dropped);
    stopsInTime();
}

// Standard error a full pipe from the start: start-up writes its lines
// there before the log exists, and is held by none of them.
TEST_F(OutputPressureTest, AFullStandardErrorHoldsNoStartUp) {
    startOnAFullStandardError();
    ASSERT_TRUE(run->waitForLog("sonarc starting", 15s * kSlowdown)) << what();
    EXPECT_TRUE(plays(sonarc::test::kMountA, 25s)) << what();
    stopsInTime();
}

// Standard error a full pipe, and an underrun: the process held for two
// seconds while it plays. libasound reports the underrun as the sink
// recovers; the sound comes back in every window, and SIGTERM ends sonarc in
// time.
TEST_F(OutputPressureTest, AnUnderrunOnAFullStandardErrorCostsNoSound) {
    stderrHold = unreadFifo("/sonarc.err");
    feed({sonarc::test::kMountA});
    configure(url(sonarc::test::kMountA));
    writeCurrent(channelJson(sonarc::test::kMountA));
    start();
    ASSERT_TRUE(plays(sonarc::test::kMountA, 25s)) << what();
    fill(stderrHold);
    // The sound server sometimes outlasts a hold without an underrun: held
    // again until the sink reports one.
    bool underran = false;
    double resumedAt = 0.0;
    for (int hold = 0; hold < 3 && !underran; ++hold) {
        run->process().sendSignal(SIGSTOP);
        std::this_thread::sleep_for(2s);
        run->process().sendSignal(SIGCONT);
        resumedAt = recorded();
        underran = run->waitForLog("alsa xrun (recovered)", 3s * kSlowdown);
    }
    ASSERT_TRUE(eventually([&] { return recorded() > resumedAt + 8.0; }, 20s * kSlowdown)) << "the output stalled\n"
                                                                                           << what();
    EXPECT_TRUE(underran) << what();
    EXPECT_TRUE(soundInEveryWindow(sonarc::test::kMountA, resumedAt + 2.0, resumedAt + 7.5)) << what();
    stopsInTime();
}

// The red LED refuses its value while standard error is a full pipe: the
// device reports it before the log exists, and start-up is held by none of
// it. sonarc plays and logs.
TEST_F(OutputPressureTest, AFailingLedOnAFullStandardErrorHoldsNoStartUp) {
    const std::string redLed = root.file("/sys/class/leds/korvel:led1:red/brightness");
    std::remove(redLed.c_str());
    ASSERT_EQ(::symlink("/dev/full", redLed.c_str()), 0); // every write fails
    startOnAFullStandardError();
    ASSERT_TRUE(run->waitForLog("sonarc starting", 8s * kSlowdown)) << what();
    EXPECT_TRUE(plays(sonarc::test::kMountA, 25s)) << what();
    stopsInTime();
}

// An output device that cannot be opened while standard error is a full
// pipe: libasound's complaint costs its line only, and start-up ends at once
// with status 1.
TEST_F(OutputPressureTest, AnOutputThatCannotOpenOnAFullStandardErrorEndsStartUp) {
    stderrHold = unreadFifo("/sonarc.err");
    fill(stderrHold);
    root.setProperty("alsa_out.name", "nosuchpcm");
    start();
    const vela::test::ExitStatus status = run->waitForExit(10s * kSlowdown);
    EXPECT_TRUE(status.exitedWith(1)) << status.describe() << "\n" << what();
    EXPECT_TRUE(run->waitForLog("start-up failed: ", 0ms)) << what();
}

// Standard output and error a terminal whose reader never reads (a serial
// console held, a pager never scrolled): a terminal says it is writable
// while it has any room and then blocks the write. Titles fill it; the
// player plays, and SIGTERM ends it with status 0 in time.
TEST_F(OutputPressureTest, ATerminalNobodyReadsHoldsNoStop) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string slave = ::ptsname(terminal);
    // The launcher opens the outputs by these names; once sonarc runs they go,
    // so that nothing of the test reads the terminal.
    for (const char* name : {"/sonarc.out", "/sonarc.err"}) {
        ASSERT_EQ(::symlink(slave.c_str(), root.file(name).c_str()), 0);
    }
    sonarc::test::IcyStream station(stationDir.path(), "{n} " + std::string(2000, 't'));
    configure(station.url());
    writeCurrent(R"({"id": "S", "name": "Station", "mainUrl": ")" + station.url() + R"(", "fallbackUrl": ""})");
    start();
    for (const char* name : {"/sonarc.out", "/sonarc.err"}) {
        std::remove(root.file(name).c_str());
    }
    ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown)) << what();
    // Each title is 2 KB: these are more than the terminal holds.
    const auto titles = [&] { return occurrences(run->log(), "Metadata Received from Main: "); };
    ASSERT_TRUE(eventually([&] { return titles() >= 60; }, 60s * kSlowdown)) << what();
    EXPECT_TRUE(plays(kStation, 5s)) << what();
    stopsInTime();
}

// The log folder on a small file system that fills up while sonarc plays:
// the player goes on, without the lines; once there is room again the log
// goes on after one line that counts the lost ones.
TEST_F(OutputPressureTest, AFullLogPartitionCostsLinesOnly) {
    const sonarc::test::SmallTmpfs logDisk(root.file("/var/log"), 2048);
    if (!logDisk.mounted()) {
        GTEST_SKIP() << logDisk.whyNot();
    }
    feed({sonarc::test::kMountA});
    configure(url(sonarc::test::kMountA));
    writeCurrent(channelJson(sonarc::test::kMountA));
    start();
    ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown)) << what();
    ASSERT_TRUE(plays(sonarc::test::kMountA, 25s)) << what();

    logDisk.fill();
    // Every request writes log lines; none may end the player.
    const Clock::time_point filled = Clock::now();
    while (Clock::now() - filled < 15s) {
        ASSERT_TRUE(answers()) << portal.log() << what();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(plays(sonarc::test::kMountA, 5s)) << what();
    EXPECT_EQ(run->log().find("log lines lost"), std::string::npos);

    logDisk.freeSpace();
    ASSERT_TRUE(answers()) << portal.log() << what();
    EXPECT_TRUE(run->waitForLog(" log lines lost: the log file could not be written", 10s * kSlowdown)) << what();
    stopsInTime();
}

} // namespace
