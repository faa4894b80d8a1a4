// ctest-timeout: 300
// ctest-long: TarnboxKillTest.TwentyKilledTransfersNeverLeaveAWrongFileAtAFinalName
// kill -9 during throttled transfers: a child process runs the tarnbox
// manager's pass against nginx and is killed at a random moment of its transfers; the next
// start's refresh completes the mirror. Whatever the moment, a final name
// holds only what the server sent, and no temporary entry outlives the
// next refresh.
#include "common/Tarnbox.h"

#include "LogCapture.h"
#include "PeerServers.h"
#include "ResidentMemory.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using vela::test::readTextFile;
using vela::test::writeTextFile;

namespace {

// Each run kills one child and takes about three and a half seconds.
constexpr int kFilesPerRun = 3;
constexpr std::size_t kFileBytes = 40 * 1024; // a second each at nginx's 40k
constexpr int kLatestKillMs = 2500;           // the transfers take about three seconds

class TarnboxKillTest : public ::testing::Test {
protected:
    TarnboxKillTest() {
        server.makeDirectory("www/box");
        certs = std::make_unique<vela::test::TestCertificates>(server.path());
        nginx =
            vela::test::startNginx(server, *certs, "    location /slow/ { limit_rate 40k; alias @DIR@/www/box/; }\n");
        conf = scratch.makeDirectory("conf");
    }

    std::unique_ptr<Tarnbox> startTarnbox() const {
        auto tarnbox = std::make_unique<Tarnbox>(conf, scratch.path() + "/tarnbox", nullptr);
        tarnbox->reloadInstances();
        return tarnbox;
    }

    /// The server's playlist of `run`, naming new files of random bytes.
    void serveRun(int run, std::mt19937& random) {
        std::string playlist;
        for (int i = 0; i < kFilesPerRun; ++i) {
            const std::string name = "r" + std::to_string(run) + "-" + std::to_string(i) + ".mp3";
            std::string content(kFileBytes, '\0');
            for (char& c : content) {
                c = static_cast<char>(random());
            }
            writeTextFile(server.file("www/box/" + name), content);
            served[name] = content;
            playlist += name + "\n";
        }
        writeTextFile(server.file("www/box/list.m3u"), playlist);
        playlists.insert(playlist);
    }

    /// One line per file at a final name that is not what the server sent;
    /// the temporary entries go to `temporaries`.
    std::string wrongFinalFiles(std::vector<std::string>* temporaries) const {
        std::string wrong;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            const std::string content = readTextFile(entry.path().string());
            if (name == "__playlist.m3u") {
                // Empty: made before the first download, for a player that
                // opens it early.
                if (!content.empty() && playlists.count(content) == 0) {
                    wrong += name + ": not a playlist the server sent\n";
                }
            } else if (name.compare(0, 2, "__") == 0) {
                temporaries->push_back(name);
            } else if (served.count(name) == 0 || served.at(name) != content) {
                wrong += name + ": " + std::to_string(content.size()) + " bytes, not the server's\n";
            }
        }
        return wrong;
    }

    std::string folder() const { return scratch.path() + "/tarnbox/t1"; }
    /// Waits until a temporary entry (a transfer) is in the folder, `within` at most.
    void transferStarts(std::chrono::seconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder(), error)) {
                const std::string name = entry.path().filename().string();
                if (name.compare(0, 2, "__") == 0 && name != "__playlist.m3u") {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool listParses() const {
        try {
            return !Poco::JSON::Parser()
                        .parse(readTextFile(conf + "/tarnbox.json"))
                        .extract<Poco::JSON::Object::Ptr>()
                        ->getArray("instances")
                        .isNull();
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    vela::test::TestDirectory server;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
    vela::test::TestDirectory scratch;
    std::string conf;
    vela::test::LogCapture log; // keeps the children's lines off the console
    std::map<std::string, std::string> served;
    std::set<std::string> playlists;

    /// `runs` times: a child's pass killed at a random moment of its transfers, then a whole refresh.
    void killAndRefresh(int runs);
};

void TarnboxKillTest::killAndRefresh(int runs) {
    const unsigned seed = std::random_device()();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    startTarnbox()->setInstance(Poco::JSON::Parser()
                                    .parse(R"({"id":"t1","version":1,"parameters":{"url":"http://127.0.0.1:)" +
                                           std::to_string(nginx->port(0)) + R"(/slow/list.m3u","refreshInterval":1}})")
                                    .extract<Poco::JSON::Object::Ptr>());
    // The child only copies this thread: a lock held elsewhere would stay held in it.
    ASSERT_EQ(vela::test::threadCount(), 1);

    int killedMidTransfer = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        serveRun(run, random);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                startTarnbox()->process();
            } catch (...) {
            }
            ::_exit(0);
        }
        // The moment counts from the first transfer's start: a busy machine
        // stretched the child's start past a moment counted from the fork.
        transferStarts(std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (kLatestKillMs + 1)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        std::vector<std::string> temporaries;
        EXPECT_EQ(wrongFinalFiles(&temporaries), "") << "after the kill";
        killedMidTransfer += temporaries.empty() ? 0 : 1;
        EXPECT_TRUE(listParses()) << readTextFile(conf + "/tarnbox.json");

        startTarnbox()->process();
        temporaries.clear();
        EXPECT_EQ(wrongFinalFiles(&temporaries), "") << "after the next refresh";
        EXPECT_EQ(temporaries, std::vector<std::string>{}) << "after the next refresh";
        for (int i = 0; i < kFilesPerRun; ++i) {
            EXPECT_TRUE(fs::exists(folder() + "/r" + std::to_string(run) + "-" + std::to_string(i) + ".mp3"));
        }
        EXPECT_TRUE(listParses()) << readTextFile(conf + "/tarnbox.json");
    }
    RecordProperty("killedMidTransfer", killedMidTransfer);
    EXPECT_GE(killedMidTransfer, runs / 2) << "the kills land during transfers";
}

TEST_F(TarnboxKillTest, AKilledTransferNeverLeavesAWrongFileAtAFinalName) {
    killAndRefresh(2);
}

TEST_F(TarnboxKillTest, TwentyKilledTransfersNeverLeaveAWrongFileAtAFinalName) {
    killAndRefresh(20);
}

} // namespace
