// ctest-labels: portable
// The timings table's defaults, the SONARC_TIMINGS text it accepts and
// refuses, the overrides put in force, and the table of docs/testing.md.
#include "timings/Timings.h"

#include "SonarcPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using timings::Duration;

// The device's values, written from its description and not from the table.
const std::map<std::string, Duration> kDeviceValues = {
    {"status.period", 60s},                    // the "1min" report
    {"status.tenMinutePeriod", 600s},          // the "10min" report
    {"status.hourPeriod", 3600s},              // the "1hour" report
    {"status.wifiPeriod", 60s},                // read by "onConnect" and "1min" only
    {"firmware.checkPeriod", 15s},             // the main loop queues the check
    {"firmware.initialWindow", 300s},          // an image installs at once before this
    {"portal.announceDelay", 2s},              // "announce-task", first run
    {"portal.announcePeriod", 5s},             // "announce-task", then
    {"portal.prunePeriod", 5min},              // reconnection timestamps dropped
    {"portal.reconnectMemory", 24h},           // ... when older than this
    {"reboot.delay", 10s},                     // REBOOT launches the command then
    {"diagnostics.uploadDelay", 5s},           // after the script, before the upload
    {"diagnostics.timeout", 120s},             // the diagnostics script is killed then
    {"diagnostics.uploadStepTimeout", 30s},    // a step of the upload, the answer's head whole
    {"webServer.scriptTimeout", 30s},          // the web server's init script likewise
    {"timezone.scriptTimeout", 10s},           // the time zone handler likewise
    {"tarnbox.delay", 30s},                    // "tarnbox-task", first run
    {"tarnbox.period", 50s},                   // "tarnbox-task", then
    {"tarnbox.retry", 120s},                   // after a failed refresh
    {"tarnbox.lowSpeedWindow", 30s},           // less than 1 KiB in it ends a download
    {"assets.idleWait", 60s},                  // nothing to fetch, or no API key
    {"assets.noSpaceWait", 60s},               // too little free space
    {"fallbackTracks.idleWait", 60s},          // the same worker for the tracks
    {"fallbackTracks.noSpaceWait", 60s},       //
    {"http.attemptInterval", 10s},             // one open attempt at most
    {"rtp.openingInterval", 1s},               // one opening step at most
    {"sources.outListGrace", 15s},             // a replaced or removed source's expiry
    {"sources.refreshPeriod", 10s},            // each source's refresh
    {"playlist.itemSuspension", 10s},          // after the playing file changed
    {"playlist.silenceWarningInterval", 1min}, // one warning of silent passes
    {"channel.disableBelow", 10s},             // background sources below a new one
    {"channel.fallbackDelay", 5s},             // a new fallback source opens no sooner
    {"failover.tracksDelay", 10s},             // FAILOVER_TRACKS opens no sooner
    {"failover.tarnboxDelay", 10s},            // the tarnbox failover source likewise
    {"events.expiry", 120s},                   // a queued event file
    {"metadata.batchPause", 2s},               // between METADATA_REPORT batches
    {"metadata.cleanupPeriod", 300s},          // old metadata files removed
    {"triggers.passInterval", 10s},            // the trigger engine's passes
};

// Leaves the table as it found it: the defaults.
class TimingsTest : public ::testing::Test {
protected:
    void TearDown() override { timings::apply(timings::defaults()); }
};

TEST_F(TimingsTest, EveryEntryHasTheDevicesValueAndIsInForceByDefault) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < timings::defaults().size(); ++i) {
        const timings::Entry& entry = timings::defaults()[i];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(i, static_cast<std::size_t>(entry.id));
        EXPECT_TRUE(names.insert(entry.name).second) << "named twice";
        const auto expected = kDeviceValues.find(entry.name);
        ASSERT_NE(kDeviceValues.end(), expected) << "not in this test's table";
        EXPECT_EQ(expected->second, entry.value);
        EXPECT_EQ(expected->second, timings::get(entry.id));
    }
    for (const auto& [name, value] : kDeviceValues) {
        EXPECT_EQ(1u, names.count(name)) << name << " is missing from the table";
    }
}

TEST_F(TimingsTest, ListsAreParsedInTheirOrder) {
    static const struct {
        std::string text;
        std::vector<std::pair<std::string, Duration>> overrides;
    } cases[] = {
        {"", {}},
        {"tarnbox.period=5s", {{"tarnbox.period", 5s}}},
        {"tarnbox.period=5s,status.period=2s", {{"tarnbox.period", 5s}, {"status.period", 2s}}},
        {"http.attemptInterval=250ms,assets.idleWait=2min,tarnbox.delay=1ms",
         {{"http.attemptInterval", 250ms}, {"assets.idleWait", 2min}, {"tarnbox.delay", 1ms}}},
        // Leading zeros are digits like any other; a day is the longest.
        {"status.period=007s", {{"status.period", 7s}}},
        {"status.hourPeriod=1440min", {{"status.hourPeriod", 24h}}},
        {"status.hourPeriod=86400000ms", {{"status.hourPeriod", 24h}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<timings::Entry> parsed = timings::parse(c.text);
        ASSERT_EQ(c.overrides.size(), parsed.size());
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(c.overrides[i].first, parsed[i].name);
            EXPECT_EQ(c.overrides[i].second, parsed[i].value);
            EXPECT_EQ(c.overrides[i].first, timings::defaults()[static_cast<std::size_t>(parsed[i].id)].name);
        }
    }
}

TEST_F(TimingsTest, RefusedListsNameTheEntryAndChangeNothing) {
    static const struct {
        const char* text;
        const char* named;
    } cases[] = {
        {"bogus=1s", "'bogus'"},
        {"status.period=5s,bogus=1s", "'bogus'"},
        {"Status.Period=5s", "'Status.Period'"},
        {" status.period=5s", "' status.period'"},
        {"status.period=5", "'5'"},
        {"status.period=5x", "'5x'"},
        {"status.period=5S", "'5S'"},
        {"status.period=5 s", "'5 s'"},
        {"status.period=-1s", "'-1s'"},
        {"status.period=+1s", "'+1s'"},
        {"status.period=1.5s", "'1.5s'"},
        {"status.period=0s", "'0s'"},
        {"status.period=0ms", "'0ms'"},
        {"status.period=s", "'s'"},
        {"status.period=", "''"},
        {"status.period=86401s", "'86401s'"},
        {"status.period=1441min", "'1441min'"},
        {"status.period=99999999999999999999s", "'99999999999999999999s'"},
        {"status.period", "'status.period'"},
        {"status.period=5s,,tarnbox.delay=5s", "empty entry"},
        {"status.period=5s,", "empty entry"},
        {",status.period=5s", "empty entry"},
        {"status.period=5s,status.period=6s", "'status.period' given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            timings::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.named)) << e.what();
        }
        EXPECT_EQ(60s, timings::get(Timing::statusPeriod));
    }
}

TEST_F(TimingsTest, OverridesAreInForceAndDescribedWithTheirDefaults) {
    const std::vector<timings::Entry> overrides =
        timings::parse("tarnbox.delay=5s,status.period=2s,events.expiry=1500ms");
    timings::apply(overrides);
    EXPECT_EQ(5s, timings::get(Timing::tarnboxDelay));
    EXPECT_EQ(2000, timings::milliseconds(Timing::statusPeriod));
    // Whole seconds for the interfaces that take them, rounded up.
    EXPECT_EQ(2, timings::seconds(Timing::eventsExpiry));
    EXPECT_EQ(50s, timings::get(Timing::tarnboxPeriod));
    EXPECT_EQ("tarnbox.delay=5s (default 30s), status.period=2s (default 60s), events.expiry=1500ms (default 120s)",
              timings::describe(overrides));

    timings::apply(timings::parse("rtp.openingInterval=1ms"));
    EXPECT_EQ(1, timings::seconds(Timing::rtpOpeningInterval));
}

// The rows "| `name` | `value` | ... |" of the timings section of a testing
// guide, as name and value; a name listed twice is kept twice.
std::vector<std::pair<std::string, std::string>> documentedTimings(const std::string& guide) {
    const std::string heading = "## SONARC_TIMINGS";
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(guide);
    std::string line;
    bool inSection = false;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line.rfind(heading, 0) == 0;
            continue;
        }
        if (!inSection || line.rfind("| `", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) {
            const std::size_t first = cell.find('`');
            const std::size_t last = cell.rfind('`');
            cells.push_back(first != last ? cell.substr(first + 1, last - first - 1) : cell);
        }
        if (cells.size() >= 2) {
            rows.emplace_back(cells[0], cells[1]);
        }
    }
    return rows;
}

// What the guide's timings table gets wrong against the program's own table,
// one line per name: missing, extra, listed twice or with another default.
std::vector<std::string> timingsGuideMismatches(const std::string& guide) {
    std::map<std::string, std::vector<std::string>> documented;
    for (const auto& [name, value] : documentedTimings(guide)) {
        documented[name].push_back(value);
    }
    std::vector<std::string> mismatches;
    std::set<std::string> known;
    for (const timings::Entry& entry : timings::defaults()) {
        known.insert(entry.name);
        const auto found = documented.find(entry.name);
        if (found == documented.end()) {
            mismatches.push_back(std::string(entry.name) + ": missing");
            continue;
        }
        if (found->second.size() > 1) {
            mismatches.push_back(std::string(entry.name) + ": listed twice");
        }
        const std::string& value = found->second.front();
        // The documented default is read as SONARC_TIMINGS would read it.
        bool same = false;
        try {
            const std::vector<timings::Entry> parsed = timings::parse(std::string(entry.name) + "=" + value);
            same = parsed.size() == 1 && parsed[0].value == entry.value;
        } catch (const std::invalid_argument&) {
        }
        if (!same) {
            mismatches.push_back(std::string(entry.name) + ": documented " + value + ", default " +
                                 timings::format(entry.value));
        }
    }
    for (const auto& [name, values] : documented) {
        if (known.count(name) == 0) {
            mismatches.push_back(name + ": extra");
        }
    }
    return mismatches;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TimingsGuideTest, TheTestingGuideListsEveryTimingWithItsDefault) {
    const std::string path = sonarc::test::sourceDir() + "/../docs/testing.md";
    const std::string guide = fileText(path);
    ASSERT_FALSE(guide.empty()) << "cannot read " << path;
    for (const std::string& mismatch : timingsGuideMismatches(guide)) {
        ADD_FAILURE() << path << ": " << mismatch;
    }
}

// A guide made from the table itself, then spoiled one way at a time.
TEST(TimingsGuideTest, EveryKindOfMismatchIsNamed) {
    std::string rows;
    for (const timings::Entry& entry : timings::defaults()) {
        rows += "| `" + std::string(entry.name) + "` | `" + timings::format(entry.value) + "` | what it paces |\n";
    }
    const std::string head = "# Testing\n\n## SONARC_TIMINGS: the timings table\n\n| name | default | paces |\n"
                             "|---|---|---|\n";
    const std::string tail = "\n## Cross build\n\n| `stray.name` | `1s` | outside the section |\n";
    const std::string guide = head + rows + tail;
    ASSERT_TRUE(timingsGuideMismatches(guide).empty());

    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = guide;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    static const struct {
        std::string from;
        std::string to;
        std::string mismatch;
    } cases[] = {
        {"| `status.period` | `60s` | what it paces |\n", "", "status.period: missing"},
        {"|---|---|---|\n", "|---|---|---|\n| `status.minutePeriod` | `60s` | |\n", "status.minutePeriod: extra"},
        {"| `tarnbox.delay` | `30s` |", "| `tarnbox.delay` | `20s` |", "tarnbox.delay: documented 20s, default 30s"},
        {"| `tarnbox.delay` | `30s` |", "| `tarnbox.delay` | `30` |", "tarnbox.delay: documented 30, default 30s"},
        // Another spelling of the same value is the same default.
        {"| `status.hourPeriod` | `3600s` |", "| `status.hourPeriod` | `60min` |", ""},
        {"|---|---|---|\n", "|---|---|---|\n| `events.expiry` | `120s` | |\n", "events.expiry: listed twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const std::vector<std::string> expected =
            c.mismatch.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mismatch};
        EXPECT_EQ(expected, timingsGuideMismatches(replaced(c.from, c.to)));
    }
}

} // namespace
