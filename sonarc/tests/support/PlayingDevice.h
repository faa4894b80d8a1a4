#pragma once

#include "DeviceRoot.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "engine/PacedOutput.h"

#include "AlsaTestRig.h"
#include "IcecastServer.h"
#include "TestDirectory.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sonarc::test {

/// An icecast2 mount carrying a tone, and the channel id it stands for.
struct Mount {
    const char* id;
    const char* path;
    int hz;
};
inline const Mount kMountA{"A", "/a.mp3", 440};
inline const Mount kMountB{"B", "/b.mp3", 880};
inline const Mount kMountC{"C", "/c.mp3", 660};
inline const Mount kMountD{"D", "/d.mp3", 550};

/// A device that plays for a test: sonarc on a device root whose ALSA output
/// is the rig's "tee" (the private PulseAudio, recorded), icecast2 with tone
/// mounts, and the portal simulator. The current channel's file lives at
/// kCurrentChannelFile. A run still going at the end is killed.
class PlayingDevice {
public:
    static constexpr const char* kCurrentChannelFile = "/mnt/data/conf/current_channel.json";
    static constexpr const char* kChannelListFile = "/mnt/data/conf/channel_list.json";

    PlayingDevice();
    ~PlayingDevice();

    void feed(const std::vector<Mount>& mounts);
    std::string url(const Mount& mount) const { return icecast.url(mount.path); }
    /// The channel of `mount` as JSON; its main URL at `mainPath` of icecast when given.
    std::string channelJson(const Mount& mount, const std::string& mainPath = "",
                            const std::string& fallback = "") const;
    /// The package "application": portal, channel URLs and volume 100 unless
    /// given; `mainOptions` are further lines of its section "main_config"
    /// ("\toption schedule '...'\n").
    void configure(const std::string& playbackUrl, const std::string& failoverUrl = "",
                   const std::string& volume = "100", const std::string& mainOptions = "") const;
    /// The channel list file, version 5.
    void writeList(const std::vector<std::string>& channels) const;
    void writeCurrent(const std::string& channel) const;
    /// Starts sonarc --machine=kx1 on the root, with SONARC_NET_IF=lo and
    /// `environment` (TZ, a faked clock) added to this process's environment.
    void start(const std::vector<std::string>& environment = {});
    /// SIGTERM, and the exit within 30 s.
    vela::test::ExitStatus stop();

    /// Seconds recorded so far.
    double recorded() const;
    BandTrace band(int hz) const;
    /// The recording's band level over the last second, measured now.
    double levelNow(int hz) const;
    /// How often a wait polls levelNow: each look runs sox, and the level
    /// has a new window only every 50 ms.
    static constexpr std::chrono::milliseconds kLevelPoll{100};
    /// Whether the mount's tone gets above `floorDb` within the time (stretched under sanitizers).
    bool plays(const Mount& mount, std::chrono::seconds within, double floorDb = -25.0) const;

    /// curl's status code of a PUT of `body` to the current channel.
    std::string put(const std::string& body) const;
    Poco::JSON::Object::Ptr currentFile() const;
    /// The current channel file's id; "<invalid>" when it does not parse or is no version 1.
    std::string currentFileId() const;
    std::string uciText() const;

    vela::test::AlsaTestRig rig;
    vela::test::TestDirectory iceDir;
    vela::test::IcecastServer icecast{iceDir};
    vela::test::TestDirectory portalDir;
    PortalSimulator portal{portalDir.path()};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

} // namespace sonarc::test
