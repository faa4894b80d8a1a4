#include "IcecastServer.h"

#include "MediaTools.h"
#include "TestDirectory.h"

#include <Poco/Format.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vela::test {

namespace {

/// icecast2 refuses to run as root unless it changes its owner; its log
/// folder must then be its own.
const char* kConfig =
    "<icecast><location>test</location><admin>test@localhost</admin><hostname>127.0.0.1</hostname>"
    "<limits><clients>20</clients><sources>8</sources><queue-size>524288</queue-size>"
    "<client-timeout>30</client-timeout><header-timeout>15</header-timeout>"
    "<source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>"
    "<authentication><source-password>srcpass</source-password><relay-password>relpass</relay-password>"
    "<admin-user>admin</admin-user><admin-password>adminpass</admin-password></authentication>"
    "<listen-socket><port>%?u</port><bind-address>127.0.0.1</bind-address></listen-socket>"
    "<fileserve>1</fileserve><paths><basedir>/usr/share/icecast2</basedir><logdir>%s</logdir>"
    "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
    "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
    "</logging><security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group>"
    "</changeowner></security></icecast>";

std::string fileSafe(const std::string& mount) {
    std::string name;
    for (const char c : mount) {
        name += (c == '/' || c == '.') ? '_' : c;
    }
    return name;
}

} // namespace

IcecastServer::IcecastServer(const TestDirectory& dir) : dirPath(dir.path()) {
    const std::string logDir = dir.makeDirectory("ice-log");
    const passwd* user = getpwnam("icecast2");
    const group* grp = getgrnam("icecast");
    if (user != nullptr && grp != nullptr && chown(logDir.c_str(), user->pw_uid, grp->gr_gid) != 0) {
        throw std::runtime_error("cannot hand the icecast log folder over");
    }
    server = PeerProcess::start(dir.file("icecast.out"), 1, [&](const std::vector<std::uint16_t>& ports) {
        const std::string conf = dir.file("icecast.xml");
        writeTextFile(conf, Poco::format(kConfig, static_cast<unsigned>(ports[0]), logDir));
        return std::vector<std::string>{"/usr/bin/icecast2", "-c", conf};
    });
}

IcecastServer::~IcecastServer() {
    for (auto& [mount, feed] : feeds) {
        if (feed.process) {
            feed.process->stop();
        }
    }
}

std::string IcecastServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

void IcecastServer::startSource(const std::string& mount, int frequencyHz, int sampleRate,
                                const std::string& streamName) {
    Feed& feed = feeds[mount];
    if (feed.process) {
        stopSource(mount);
    }
    feed.frequencyHz = frequencyHz;
    feed.sampleRate = sampleRate;
    feed.streamName = streamName;
    std::vector<std::string> argv{"/usr/bin/ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-re",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  Poco::format("sine=frequency=%d:sample_rate=%d", frequencyHz, sampleRate),
                                  "-ac",
                                  "2",
                                  "-c:a",
                                  "libmp3lame",
                                  "-b:a",
                                  "128k",
                                  "-content_type",
                                  "audio/mpeg"};
    if (!streamName.empty()) {
        argv.insert(argv.end(), {"-ice_name", streamName});
    }
    argv.insert(argv.end(), {"-f", "mp3", "icecast://source:srcpass@127.0.0.1:" + std::to_string(port()) + mount});
    const std::string log = dirPath + "/ffmpeg" + fileSafe(mount) + ".log";
    feed.process = PeerProcess::launch(argv, log, log);
    waitUntilListed(mount, true);
}

void IcecastServer::stopSource(const std::string& mount) {
    const auto found = feeds.find(mount);
    if (found == feeds.end() || !found->second.process) {
        return;
    }
    found->second.process->sendSignal(SIGKILL);
    found->second.process->waitForExit(std::chrono::seconds(5));
    found->second.process.reset();
    waitUntilListed(mount, false);
}

void IcecastServer::restartSource(const std::string& mount) {
    const Feed& feed = feeds.at(mount);
    startSource(mount, feed.frequencyHz, feed.sampleRate, feed.streamName);
}

void IcecastServer::setTitle(const std::string& mount, const std::string& encodedSong) {
    runTool("curl", {"-s", "-u", "admin:adminpass",
                     base() + "/admin/metadata?mount=" + mount + "&mode=updinfo&song=" + encodedSong});
}

bool IcecastServer::listed(const std::string& mount) const {
    try {
        return runTool("curl", {"-s", base() + "/status-json.xsl"}).find("\"" + url(mount) + "\"") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

void IcecastServer::waitUntilListed(const std::string& mount, bool wanted) const {
    for (int i = 0; i < 150; ++i) {
        if (listed(mount) == wanted) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("icecast mount " + mount + (wanted ? " did not come up" : " did not go away"));
}

} // namespace vela::test
