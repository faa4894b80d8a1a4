// ctest-batch
#include "LibraryInit.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/RegularExpression.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// initializeLogger refuses to run once any logger exists, and registrations
// cannot be undone: every case runs in a forked child of a parent that never
// fetches a logger. The child reports one line on stderr, which the parent
// matches.
[[noreturn]] void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    ::_exit(0);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LibraryInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        // A static initialiser that fetched a logger would break start-up.
        ASSERT_EQ(Poco::Logger::has(Poco::Logger::ROOT), nullptr);
        char pattern[] = "/tmp/libinit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        logPath = dir + "/test.log";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
    std::string logPath;
};

TEST_F(LibraryInitTest, FileLinesHaveTheSystemFormat) {
    EXPECT_EXIT(
        {
            vela::initializeLogger(logPath, Poco::Message::PRIO_INFORMATION, 1 << 20, 1, false);
            Poco::Logger& logger = Poco::Logger::get("filetest");
            poco_information(logger, "hello");
            poco_warning(logger, "second");
            poco_debug(logger, "below the level");
            report("done");
        },
        ::testing::ExitedWithCode(0), "done");

    const auto lines = readLines(logPath);
    ASSERT_EQ(lines.size(), 2u);
    const Poco::RegularExpression format(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}  \S+: *\d+ \([FCEWNIDT]\) \[[^]]*\]  .*$)");
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(format.match(line));
    }
    // __FILE__ is a full path: its last 17 characters remain.
    EXPECT_NE(lines[0].find("  ...braryInitTest.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" (I) [filetest]  hello"), std::string::npos);
    EXPECT_NE(lines[1].find(" (W) [filetest]  second"), std::string::npos);
}

TEST_F(LibraryInitTest, RotationArchivesNumberedFiles) {
    static const struct {
        bool compress;
        int rotations;
        const char* archive;
        const char* absent;
    } cases[] = {
        {false, 1, ".0", ".0.gz"},
        {true, 1, ".0.gz", ".1.gz"},
        // purgeCount 1 removes the older archive.
        {false, 2, ".0", ".1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " after " + std::to_string(c.rotations));
        std::system(("rm -f '" + logPath + "'*").c_str());
        const std::string archive = logPath + c.archive;
        EXPECT_EXIT(
            {
                vela::initializeLogger(logPath, Poco::Message::PRIO_INFORMATION, 2000, 1, c.compress);
                Poco::Logger& logger = Poco::Logger::get("rotation");
                // About 2500 bytes: one rotation. (Several rotations within one
                // second leave an arbitrary archive: purging sorts by mtime.)
                for (int rotation = 0; rotation < c.rotations; ++rotation) {
                    if (rotation > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                    for (int i = 0; i < 20; ++i)
                        poco_information(logger, std::string(60, 'x'));
                }
                // Archives are compressed in the background.
                for (int i = 0; i < 100 && !exists(archive); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                report("done");
            },
            ::testing::ExitedWithCode(0), "done");
        EXPECT_TRUE(exists(archive));
        EXPECT_FALSE(exists(logPath + c.absent));
        EXPECT_FALSE(exists(logPath + ".1"));
        EXPECT_LT(readLines(logPath).size(), 20u);
        EXPECT_GT(readLines(logPath).size(), 0u);
    }
}

TEST_F(LibraryInitTest, LevelsOfRootLoggerAndFfmpeg) {
    static const struct {
        const char* name;
        bool libraryScale;
        int priority;
        bool syslog;
        int rootLevel;
        int ffmpegLevel;
    } cases[] = {
        {"trace", false, 8, false, 8, 56},          {"debug", false, 7, false, 7, 48},
        {"information", false, 6, false, 6, 16},    {"error", false, 3, false, 3, 16},
        {"syslog debug", false, 7, true, 7, 48},    {"LogPriority 0", true, 0, false, 8, 56},
        {"LogPriority 1", true, 1, false, 7, 48},   {"LogPriority 2", true, 2, false, 6, 16},
        {"LogPriority 3", true, 3, false, 5, 16},   {"LogPriority 4", true, 4, false, 4, 16},
        {"LogPriority 5", true, 5, false, 3, 16},   {"LogPriority 6", true, 6, false, 1, 16},
        {"LogPriority 7", true, 7, false, 1, 16},   {"LogPriority 9", true, 9, false, 6, 16},
        {"LogPriority -1", true, -1, false, 6, 16}, {"syslog LogPriority 6", true, 6, true, 1, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                const auto priority = static_cast<Poco::Message::Priority>(c.priority);
                const auto libraryPriority = static_cast<vela::LogPriority>(c.priority);
                if (c.syslog && c.libraryScale) {
                    vela::initializeSyslogLogger("127.0.0.1:9", libraryPriority, "velatest");
                } else if (c.syslog) {
                    vela::initializeSyslogLogger("127.0.0.1:9", priority, "velatest");
                } else if (c.libraryScale) {
                    vela::initializeLogger(logPath, libraryPriority, 1 << 20, 1, false);
                } else {
                    vela::initializeLogger(logPath, priority, 1 << 20, 1, false);
                }
                report("root=" + std::to_string(Poco::Logger::root().getLevel()) +
                       " child=" + std::to_string(Poco::Logger::get("some.logger").getLevel()) +
                       " ffmpeg=" + std::to_string(av_log_get_level()) + ";");
            },
            ::testing::ExitedWithCode(0),
            "root=" + std::to_string(c.rootLevel) + " child=" + std::to_string(c.rootLevel) +
                " ffmpeg=" + std::to_string(c.ffmpegLevel) + ";");
    }
}

TEST_F(LibraryInitTest, RefusesOnceALoggerExists) {
    EXPECT_EXIT(
        {
            Poco::Logger::get("early");
            try {
                vela::initializeLogger(logPath, Poco::Message::PRIO_INFORMATION, 1 << 20, 1, false);
            } catch (const Poco::ExistsException&) {
                report("exists");
            }
            report("accepted");
        },
        ::testing::ExitedWithCode(0), "^exists");
}

TEST_F(LibraryInitTest, UnopenableFileThrowsAndCreatesNoLogger) {
    const std::string path = dir + "/missing/dir/test.log";
    EXPECT_EXIT(
        {
            try {
                vela::initializeLogger(path, Poco::Message::PRIO_INFORMATION, 1 << 20, 1, false);
            } catch (const Poco::Exception&) {
                report(Poco::Logger::has(Poco::Logger::ROOT) == nullptr ? "thrown, no root" : "thrown, root");
            }
            report("accepted");
        },
        ::testing::ExitedWithCode(0), "^thrown, no root");
}

TEST_F(LibraryInitTest, SyslogDeliversFormattedLinesOverUdp) {
    Poco::Net::DatagramSocket receiver(Poco::Net::SocketAddress("127.0.0.1", 0));
    receiver.setReceiveTimeout(Poco::Timespan(5, 0));
    const std::string address = "127.0.0.1:" + std::to_string(receiver.address().port());

    EXPECT_EXIT(
        {
            vela::initializeSyslogLogger(address, Poco::Message::PRIO_INFORMATION, "velatest");
            Poco::Logger& logger = Poco::Logger::get("syslogtest");
            poco_debug(logger, "below the level");
            poco_information(logger, "hello");
            report("done");
        },
        ::testing::ExitedWithCode(0), "done");

    char buffer[2048];
    const int n = receiver.receiveBytes(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    const std::string datagram(buffer, n);
    EXPECT_NE(datagram.find("(I) [syslogtest]  hello"), std::string::npos) << datagram;
    EXPECT_NE(datagram.find("velatest"), std::string::npos) << datagram;
    // Facility user (1) with severity informational (6).
    EXPECT_EQ(datagram.rfind("<14>", 0), 0u) << datagram;

    receiver.setReceiveTimeout(Poco::Timespan(0, 200000));
    EXPECT_THROW(receiver.receiveBytes(buffer, sizeof buffer), Poco::TimeoutException);
}

TEST_F(LibraryInitTest, CoreLibRegistersHttpAndHttpsSessions) {
    EXPECT_EXIT(
        {
            auto& factory = Poco::Net::HTTPSessionFactory::defaultFactory();
            const bool before = factory.supportsProtocol("http") || factory.supportsProtocol("https");
            vela::initializeCoreLib();

            Poco::Net::initializeSSL();
            Poco::Net::SSLManager::instance().initializeClient(
                nullptr, new Poco::Net::AcceptCertificateHandler(false),
                new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, ""));
            std::unique_ptr<Poco::Net::HTTPClientSession> http(
                factory.createClientSession(Poco::URI("http://127.0.0.1:1/")));
            std::unique_ptr<Poco::Net::HTTPClientSession> https(
                factory.createClientSession(Poco::URI("https://127.0.0.1:1/")));
            const bool plain = dynamic_cast<Poco::Net::HTTPSClientSession*>(http.get()) == nullptr;
            const bool secure = dynamic_cast<Poco::Net::HTTPSClientSession*>(https.get()) != nullptr;
            report(std::string("before=") + (before ? "1" : "0") +
                   " http=" + (factory.supportsProtocol("http") && plain ? "1" : "0") +
                   " https=" + (factory.supportsProtocol("https") && secure ? "1" : "0"));
        },
        ::testing::ExitedWithCode(0), "before=0 http=1 https=1");
}

TEST_F(LibraryInitTest, AudioLibMakesTheAlsaDeviceAvailable) {
    EXPECT_EXIT(
        {
            const bool before = av_find_input_format("alsa") != nullptr;
            vela::initializeAudioLib();
            const bool after = av_find_input_format("alsa") != nullptr;
            report(std::string("before=") + (before ? "1" : "0") + " after=" + (after ? "1" : "0"));
        },
        ::testing::ExitedWithCode(0), "before=0 after=1");
}

TEST(LogPriorityFromStringTest, NamesInAnyCase) {
    static const struct {
        const char* text;
        int priority;
    } cases[] = {
        {"TRACE", 8},   {"debug", 7}, {"Info", 6},  {"NOTICE", 5},   {"WARNING", 4},      {"warning", 4},
        {"WaRnInG", 4}, {"error", 3}, {"FATAL", 1}, {"critical", 6}, {"CRITICAL", 6},     {"information", 6},
        {" INFO", 6},   {"INFO ", 6}, {"", 6},      {"WARN", 6},     {"\xc3\xa9rror", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(vela::logPriorityFromString(c.text), c.priority);
    }
}

} // namespace
