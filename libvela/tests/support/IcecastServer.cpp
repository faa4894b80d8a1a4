#include "IcecastServer.h"

#include "MediaTools.h"
#include "TestDirectory.h"

#include <Poco/Format.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vela::test {

IcecastServer::IcecastServer(const TestDirectory& dir) {
    const std::string logDir = dir.makeDirectory("ice-log");
    const passwd* user = getpwnam("icecast2");
    const group* grp = getgrnam("icecast");
    if (user != nullptr && grp != nullptr) {
        static_cast<void>(chown(logDir.c_str(), user->pw_uid, grp->gr_gid));
    }
    server = PeerProcess::start(dir.file("icecast.out"), 1, [&](const std::vector<std::uint16_t>& ports) {
        const std::string conf = dir.file("icecast.xml");
        writeTextFile(conf, Poco::format(
            "<icecast><location>test</location><admin>test@localhost</admin><hostname>127.0.0.1</hostname>"
            "<limits><clients>20</clients><sources>4</sources><queue-size>524288</queue-size>"
            "<client-timeout>30</client-timeout><header-timeout>15</header-timeout>"
            "<source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>"
            "<authentication><source-password>srcpass</source-password><relay-password>relpass</relay-password>"
            "<admin-user>admin</admin-user><admin-password>adminpass</admin-password></authentication>"
            "<listen-socket><port>%?u</port><bind-address>127.0.0.1</bind-address></listen-socket>"
            "<fileserve>1</fileserve><paths><basedir>/usr/share/icecast2</basedir><logdir>%s</logdir>"
            "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
            "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
            "</logging><security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group>"
            "</changeowner></security></icecast>",
            ports[0], logDir));
        return std::vector<std::string>{"/usr/bin/icecast2", "-c", conf};
    });
    source = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
        "ffmpeg", {"-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                   "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-ice_name",
                   "Test Stream", "-f", "mp3", "icecast://source:srcpass@127.0.0.1:" + std::to_string(port()) +
                                                   "/live.mp3"}));
    for (int i = 0; i < 100; ++i) {
        try {
            if (runTool("curl", {"-s", base() + "/status-json.xsl"}).find("listenurl") != std::string::npos) {
                return;
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Poco::Process::kill(*source);
    source->wait();
    throw std::runtime_error("icecast mount did not come up");
}

IcecastServer::~IcecastServer() {
    Poco::Process::kill(*source);
    source->wait();
}

void IcecastServer::setTitle(const std::string& encodedSong) {
    runTool("curl", {"-s", "-u", "admin:adminpass", base() + "/admin/metadata?mount=/live.mp3&mode=updinfo&song=" +
                                                        encodedSong});
}

} // namespace vela::test
