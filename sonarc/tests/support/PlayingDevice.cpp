/*
 * Runs sonarc as a child process on a device root and judges its sound from the raw recording of
 * its ALSA output. A test starts tone mounts, writes the configuration and channel files, and
 * calls start(). From then on plays() and levelNow() look for a mount's tone in a narrow band
 * around its frequency. The files have to be written first for the run to find them at launch, and
 * stop() may only follow a start().
 */
#include "PlayingDevice.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "MediaTools.h"

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace sonarc::test {

namespace {
// 48000 frames a second, each of two channels at 2 bytes, so 192000 bytes make one second.
const double kBytesPerSecond = 48000.0 * 4;
}

PlayingDevice::PlayingDevice() {
    rig.startPulse();
    root.setProperty("alsa_out.name", "tee");
    std::filesystem::create_directories(root.file("/mnt/data/conf"));
}

PlayingDevice::~PlayingDevice() {
    // This body runs before the members are destroyed, so the process is killed while its root,
    // icecast and portal still exist. `run` is null when the test never called start().
    if (run) {
        run->process().sendSignal(SIGKILL);
        run->waitForExit(std::chrono::seconds(10));
    }
}

void PlayingDevice::feed(const std::vector<Mount>& mounts) {
    for (const Mount& mount : mounts) {
        icecast.startSource(mount.path, mount.hz);
    }
}

std::string PlayingDevice::channelJson(const Mount& mount, const std::string& mainPath,
                                       const std::string& fallback) const {
    // The values go in unescaped, so ids and URLs must hold no quotes or backslashes.
    return std::string("{\"id\": \"") + mount.id + "\", \"name\": \"Channel " + mount.id + "\", \"mainUrl\": \"" +
           (mainPath.empty() ? url(mount) : icecast.url(mainPath)) + "\", \"fallbackUrl\": \"" + fallback + "\"}";
}

void PlayingDevice::configure(const std::string& playbackUrl, const std::string& failoverUrl, const std::string& volume,
                              const std::string& mainOptions) const {
    // An empty failoverUrl leaves the option out instead of writing it empty. `mainOptions` must
    // stay ahead of the 'audio' line, because an option belongs to the section opened last before
    // it.
    root.writeUciPackage(
        "application", "config settings 'main_config'\n"
                       "\toption backend_url '" +
                           portal.url() +
                           "'\n"
                           "\toption playback_url '" +
                           playbackUrl + "'\n" +
                           (failoverUrl.empty() ? "" : "\toption failover_url '" + failoverUrl + "'\n") + mainOptions +
                           "\nconfig settings 'audio'\n"
                           "\toption player_volume_percent '" +
                           volume + "'\n");
}

void PlayingDevice::writeList(const std::vector<std::string>& channels) const {
    std::string text = "{\"version\": 5, \"channels\": [";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // The separator goes before every element but the first: two channels give "[a, b]", none
        // give "[]". The elements are JSON already, as channelJson() makes them.
        text += (i ? ", " : "") + channels[i];
    }
    root.writeFile(kChannelListFile, text + "]}");
}

void PlayingDevice::writeCurrent(const std::string& channel) const {
    root.writeFile(kCurrentChannelFile, "{\"version\": 1, \"currentChannel\": " + channel + "}");
}

void PlayingDevice::start(const std::vector<std::string>& environment) {
    // The default comes first so that a SONARC_NET_IF in `environment` overrides it: env applies
    // its assignments in order.
    std::vector<std::string> variables{"SONARC_NET_IF=lo"};
    variables.insert(variables.end(), environment.begin(), environment.end());
    // The output truncates the recording only once it opens: until then the
    // last run's fade-out would pass for this run's sound.
    std::ofstream(rig.teePath(), std::ios::trunc | std::ios::binary);
    // The new process is launched before the assignment destroys the previous SonarcRun, so a
    // restart needs stop() first to keep the two from overlapping.
    run = SonarcRun::withFixture(root, "kx1", variables);
}

vela::test::ExitStatus PlayingDevice::stop() {
    run->process().sendSignal(SIGTERM);
    return run->waitForExit(std::chrono::seconds(30));
}

double PlayingDevice::recorded() const {
    struct stat info {};
    // A recording of 960000 bytes gives 5.0 seconds; a missing file counts as 0.
    return ::stat(rig.teePath().c_str(), &info) == 0 ? info.st_size / kBytesPerSecond : 0.0;
}

BandTrace PlayingDevice::band(int hz) const {
    // The band is 80 Hz wide, 400 to 480 for the 440 Hz mount. The predefined tones lie at least
    // 110 Hz apart, so their bands do not overlap.
    return BandTrace(
        vela::test::bandLevelsDb(rig.teePath(), 48000, 2, hz - 40.0, hz + 40.0, BandTrace::kWindow, BandTrace::kStep));
}

double PlayingDevice::levelNow(int hz) const {
    // The last two seconds only: waits poll this ten times a second, and filtering the
    // whole recording would cost more with every second of the run.
    const vela::test::TempDir dir;
    const std::string tail = dir.path("tail.raw");
    // Half a second before the end is the middle of the last second: a full two-second tail is
    // read at 1.5. A tail of half a second or less has no such point and yields minus infinity,
    // which keeps plays() waiting.
    const double at = vela::test::copyTail(rig.teePath(), 48000, 2, 2.0, tail) - 0.5;
    return at > 0 ? BandTrace(vela::test::bandLevelsDb(tail, 48000, 2, hz - 40.0, hz + 40.0, BandTrace::kWindow,
                                                       BandTrace::kStep))
                        .at(at)
                  : -HUGE_VAL;
}

bool PlayingDevice::plays(const Mount& mount, std::chrono::seconds within, double floorDb) const {
    return vela::test::eventually([&] { return levelNow(mount.hz) > floorDb; }, within * kSanitizerSlowdown,
                                  kLevelPoll);
}

std::string PlayingDevice::put(const std::string& body) const {
    // The shell sees `body` in single quotes, so it must not contain one. The answer's body is
    // discarded and only the status code is printed; curl prints 000 when no response came.
    return vela::test::runCommand("curl -s -o /dev/null -m 10 -w '%{http_code}' -X PUT --data-binary '" + body +
                                  "' http://127.0.0.1:" + std::to_string(root.localApiPort()) +
                                  "/api/v1/media-control/channel/current");
}

Poco::JSON::Object::Ptr PlayingDevice::currentFile() const {
    return vela::jsonParse(root.readFile(kCurrentChannelFile));
}

std::string PlayingDevice::currentFileId() const {
    const Poco::JSON::Object::Ptr file = currentFile();
    // The null test has to come first, since the version can only be read from a file that parsed.
    if (file.isNull() || file->getValue<int>("version") != 1) {
        return "<invalid>";
    }
    return file->getObject("currentChannel")->getValue<std::string>("id");
}

std::string PlayingDevice::uciText() const {
    return root.readFile("/etc/config/application");
}

} // namespace sonarc::test
