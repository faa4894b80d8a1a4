/*
 * Gives tests a set of ALSA devices and a private PulseAudio daemon, then measures what was
 * recorded from them. The constructor writes the configuration and points ALSA at it through the
 * process environment; added devices are collected as text and the whole configuration is written
 * again. The daemon runs as a child process whose socket address goes into PULSE_SERVER, and
 * freezing, killing and stopping all act on that one process. The free functions at the end work
 * on raw 48 kHz stereo recordings and need no rig.
 */
#include "AlsaTestRig.h"

#include <csignal>

#include "AudioSignal.h"
#include "TestPaths.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vela::test {

AlsaTestRig::AlsaTestRig() {
    // The file is written before the variable names it, so a device opened right after
    // construction finds its definition. The stock configuration comes first in the
    // colon-separated list.
    writeConfig();
    ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + directory.path() + "/asoundrc").c_str(), 1);
}

// Produces the whole text on every call: the fixed definitions, then everything gathered in
// pacedDevices.
void AlsaTestRig::writeConfig() const {
    const std::string d = directory.path();
    writeTextFile(directory.file("asoundrc"),
                  "pcm.raw_out { type file slave.pcm \"null\" file \"" + d +
                      "/raw_out.raw\" format \"raw\" }\n"
                      "pcm.fixed48 { type plug slave { pcm \"null\" rate 48000 channels 2 format S16_LE } }\n"
                      "pcm.pa_out { type pulse device \"testsink\" }\n"
                      "pcm.tee { type file slave.pcm \"pa_out\" file \"" +
                      d +
                      "/tee.raw\" format \"raw\" }\n"
                      "pcm.test_in { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                      d +
                      "/test_in.raw\" format \"raw\" }\n"
                      "pcm.pa_sine { type pulse device \"sinebus.monitor\" }\n"
                      "pcm.pa_monitor { type pulse device \"testsink.monitor\" }\n"
                      "ctl.pa_mixer { type pulse }\n"
                      "pcm_type.paced { lib \"" +
                      pacedPcmPath() + "\" }\n" + pacedDevices);
}

// Name "mic" with ppm "50" becomes: pcm.mic { type paced lockfile "<dir>/mic.lock" ppm "50" }.
// Values go between quotes unescaped, so they must not contain a quote themselves.
void AlsaTestRig::addPacedDevice(const std::string& name, const std::map<std::string, std::string>& options) {
    std::string entry = "pcm." + name + " { type paced";
    // The default lock file is named after the device; a caller's own lockfile takes its place, so
    // the key is written once.
    if (options.count("lockfile") == 0) {
        entry += " lockfile \"" + directory.file(name + ".lock") + "\"";
    }
    for (const auto& [key, value] : options) {
        entry += " " + key + " \"" + value + "\"";
    }
    pacedDevices += entry + " }\n";
    writeConfig();
}

void AlsaTestRig::sendPacedControl(const std::string& path, const std::string& command) const {
    // The temporary sits beside the target, which keeps the rename within one file system. A
    // reader then finds either the old command or the complete new one, not half a line.
    const std::string temporary = path + ".new";
    writeTextFile(temporary, command + "\n");
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

AlsaTestRig::~AlsaTestRig() {
    // Runs before the members are destroyed, so the daemon is stopped while the directory object
    // holding its socket path still exists.
    stopPulse();
    ::unsetenv("ALSA_CONFIG_PATH");
}

void AlsaTestRig::startPulse() {
    // HOME and the XDG directories below all point here, which keeps the user's own PulseAudio
    // settings out of the test.
    const std::string home = directory.makeDirectory("pa", 0700);
    const std::string server = "unix:" + home + "/native";
    // Not set again on a restart: other threads may be reading it.
    const char* current = ::getenv("PULSE_SERVER");
    // After killPulse() the variable still holds this address and is left alone; after stopPulse()
    // it is gone and is set again.
    if (current == nullptr || server != current) {
        ::setenv("PULSE_SERVER", server.c_str(), 1);
    }
    // "-n" skips the default startup script, so only the modules listed here are loaded, and the
    // idle time of -1 keeps the daemon up without clients. The sine plays into a sink of its own,
    // so it is captured from sinebus.monitor and does not mix into testsink.
    pulse = PeerProcess::start(directory.file("pulse.log"), 0, [&](const std::vector<std::uint16_t>&) {
        return std::vector<std::string>{"/usr/bin/env",
                                        "HOME=" + home,
                                        "XDG_RUNTIME_DIR=" + home,
                                        "XDG_CONFIG_HOME=" + home,
                                        "pulseaudio",
                                        "-n",
                                        "--daemonize=no",
                                        "--exit-idle-time=-1",
                                        "--use-pid-file=no",
                                        "--disable-shm=yes",
                                        "-L",
                                        "module-null-sink sink_name=testsink rate=48000 channels=2",
                                        "-L",
                                        "module-null-sink sink_name=sinebus rate=48000 channels=2",
                                        "-L",
                                        "module-sine sink=sinebus frequency=440",
                                        "-L",
                                        "module-native-protocol-unix socket=" + home + "/native auth-anonymous=1"};
    });
    // A started process may not be listening yet, so pactl has to get an answer. 100 tries with
    // 100 ms pauses give about 10 s, plus the time pactl itself takes.
    for (int i = 0; i < 100; ++i) {
        if (runProgram({"/usr/bin/pactl", "info"}, directory.file("pactl.log")) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // pulse stays set here, so a later stopPulse() or the destructor still ends the process.
    throw std::runtime_error("pulseaudio did not come up; its log:\n" + pulse->log());
}

// SIGKILL cannot be caught, so the daemon gets no chance to say goodbye to its clients. Unlike
// stopPulse(), this leaves PULSE_SERVER set for the restart.
void AlsaTestRig::killPulse() {
    if (pulse) {
        ::kill(pulse->pid(), SIGKILL);
        pulse->stop();
        pulse.reset();
    }
}

void AlsaTestRig::freezePulse(bool frozen) {
    if (pulse) {
        pulse->sendSignal(frozen ? SIGSTOP : SIGCONT);
    }
}

// Does nothing when no daemon is held, so an explicit call may be followed by the destructor's.
void AlsaTestRig::stopPulse() {
    if (pulse) {
        pulse->sendSignal(SIGCONT); // a frozen daemon would take its 5 s to be killed
        pulse->stop();
        pulse.reset();
        ::unsetenv("PULSE_SERVER");
    }
}

std::string readBinaryFile(const std::string& path) {
    return readTextFile(path);
}

std::vector<std::int16_t> withoutGaps(const std::vector<std::int16_t>& samples) {
    // 1 ms blocks of 48 kHz stereo; a block whose peak stays under 0.5 % of
    // full scale is a gap.
    const std::size_t blockSamples = 48 * 2;
    // Integer division gives 163: a block with peak 163 is kept, one with 162 is a gap.
    const int threshold = 32768 / 200;
    std::vector<std::int16_t> tone;
    // Only full blocks of 96 values are looked at; of 200 values the last 8 are dropped.
    for (std::size_t start = 0; start + blockSamples <= samples.size(); start += blockSamples) {
        int peak = 0;
        for (std::size_t i = start; i < start + blockSamples; ++i) {
            // The peak covers both channels, so one loud channel keeps the block. As an int,
            // -32768 has the absolute value 32768.
            peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        }
        if (peak >= threshold) {
            tone.insert(tone.end(), samples.begin() + start, samples.begin() + start + blockSamples);
        }
    }
    return tone;
}

double toneSeconds(const std::string& rawPath, bool dropGaps) {
    if (dropGaps) {
        // sox's own gap removal keeps the first 5 ms of every gap.
        return static_cast<double>(withoutGaps(readRawS16(rawPath)).size()) / (48000.0 * 2);
    }
    // "silence" trims only the start, so the audio is reversed to trim the end and reversed back.
    // "stat" reports on standard error, hence the redirection. The path stands in single quotes
    // and must not contain one.
    const std::string command = "sox -t raw -r 48000 -e signed -b 16 -c 2 '" + rawPath +
                                "' -n silence 1 0.005 0.5% reverse silence 1 0.005 0.5% reverse stat 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run sox");
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Matches only at the start of the line; stod then skips the padding before the number.
        if (line.rfind("Length (seconds):", 0) == 0) {
            return std::stod(line.substr(line.find(':') + 1));
        }
    }
    throw std::runtime_error("sox gave no length:\n" + output);
}

} // namespace vela::test
