// ctest-labels: e2e
// ctest-timeout: 400
// Titles of a station that sends them in every metadata block, in whatever
// encoding it has, on their way through a running sonarc to the portal
// simulator.
#include "IcyStream.h"
#include "TestText.h"
#include "PlayingDevice.h"

#include "Eventually.h"
#include "QuotedText.h"
#include "Utf8Text.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace std::chrono_literals;
using vela::test::eventually;

using vela::test::occurrences;
namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

std::string text(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    return object->has(key) ? object->getValue<std::string>(key) : "<absent>";
}

class StationTitleRoadTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~StationTitleRoadTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    /// sonarc playing `url` as its channel's main stream, announced.
    void startOn(const std::string& url) {
        configure(url);
        writeCurrent(R"({"id": "S", "name": "Station", "mainUrl": ")" + url + R"(", "fallbackUrl": ""})");
        start();
        ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown))
            << portal.log();
    }
    /// The systemTime of each METADATA_CHANGED with this title: a resend
    /// repeats the time of the report it resends.
    std::set<std::string> reportTimes(const std::string& title) const {
        std::set<std::string> times;
        for (const auto& request : portal.received("METADATA_CHANGED")) {
            const Poco::JSON::Object::Ptr data = request->getObject("data");
            if (text(data->getObject("metadata"), "title") == title) {
                times.insert(text(data, "systemTime"));
            }
        }
        return times;
    }
    std::size_t receivedFromMain() const { return occurrences(run->log(), "Metadata Received from Main: "); }

    vela::test::TestDirectory stationDir;
};

// A Latin-1 title, as long as a metadata block holds, reaches the portal as
// UTF-8 with every letter, and the log quotes its first 2 KiB; the station
// repeating it twice a second is one report.
TEST_F(StationTitleRoadTest, LatinTitleReachesThePortalAsUtf8) {
    const std::size_t tail = 4000;
    sonarc::test::IcyStream station(stationDir.path(), "Caf\xE9 Cr\xE8me \xDC " + std::string(tail, '\xE8'));
    startOn(station.url());
    std::string title = "Caf\xC3\xA9 Cr\xC3\xA8me \xC3\x9C ";
    for (std::size_t i = 0; i < tail; ++i) {
        title += "\xC3\xA8";
    }
    ASSERT_TRUE(eventually([&] { return !reportTimes(title).empty(); }, 40s * kSlowdown)) << run->describe();
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(reportTimes(title).size(), 1u);
    EXPECT_EQ(receivedFromMain(), 1u) << run->log();
    EXPECT_EQ(station.titledConnections(), 1);
    // Printed as the log quotes it: its first 2 KiB.
    EXPECT_NE(run->standardOutput().find(vela::quotedText(title) + "\n"), std::string::npos) << run->standardOutput();
    const std::string log = run->log();
    for (const char* start : {"Metadata Received from Main: ", "StreamTitle="}) {
        SCOPED_TRACE(start);
        const std::size_t at = log.find(start);
        ASSERT_NE(at, std::string::npos);
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_TRUE(vela::isUtf8(line)) << line;
        EXPECT_LT(line.size(), 3 * 2048u) << line;
        EXPECT_NE(line.find("\xE2\x80\xA6("), std::string::npos) << line;
    }
}

// The same title on a new connection is reported again, once.
TEST_F(StationTitleRoadTest, RepeatedTitleIsReportedOncePerConnection) {
    sonarc::test::IcyStream station(stationDir.path(), "Same Title", 10);
    startOn(station.url());
    // Each connection that plays: closed by the station after 10 s, its
    // buffer plays out, and sonarc connects again.
    const auto plays = [&] { return occurrences(run->log(), "[src.MAIN]  state: READY --> RUNNING"); };
    ASSERT_TRUE(eventually([&] { return reportTimes("Same Title").size() == 1; }, 40s * kSlowdown)) << run->describe();
    EXPECT_EQ(receivedFromMain(), 1u) << run->log();
    ASSERT_TRUE(eventually([&] { return plays() == 2; }, 90s * kSlowdown)) << run->describe();
    ASSERT_TRUE(eventually([&] { return receivedFromMain() == 2; }, 10s * kSlowdown)) << run->log();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(plays(), 2u);
    EXPECT_EQ(receivedFromMain(), 2u) << run->log();
    EXPECT_EQ(reportTimes("Same Title").size(), 2u);
}

} // namespace
