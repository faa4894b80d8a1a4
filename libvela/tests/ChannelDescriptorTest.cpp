// ctest-labels: portable
#include "LogCapture.h"
#include "audio/ChannelDescriptor.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using vela::ChannelId;

// Successful lookups must not create the "vela" logger: the library's logging
// set-up refuses to run once any logger exists.
TEST(ChannelDescriptorTest, SuccessfulLookupsCreateNoLogger) {
    // Another test in the same process may already have created the logger, and it would still be
    // there now. The final check can prove something only when the logger was absent at this
    // point.
    const bool existed = Poco::Logger::has("vela") != nullptr;
    EXPECT_EQ(vela::getChannelName(ChannelId::FRONT_LEFT), "front_left");
    EXPECT_EQ(vela::getIdFromChannelName("all"), ChannelId::ALL);
    // An empty name counts as a successful lookup with an empty mask, so it belongs among the
    // calls that must stay silent.
    EXPECT_EQ(vela::getAvChannel(""), 0u);
    if (!existed) {
        EXPECT_EQ(Poco::Logger::has("vela"), nullptr);
    }
}

// Runs the three lookups through one table and checks both the returned value and what was logged.
// NONE and the empty name are valid and silent, while unknown input yields a fallback ("UNKNOWN",
// id 3 or mask 0) plus one error line.
TEST(ChannelDescriptorTest, LookupsAndTheirErrorLines) {
    // "all" maps to a mask with the 64 bits set, not just the two front channels.
    const std::uint64_t allBits = ~std::uint64_t{0};
    struct Case {
        const char* what;
        // Turning results into text lets names, ids and masks share one table; ids appear as their
        // enum numbers, so renumbering ChannelId breaks these rows.
        std::function<std::string()> call; // the result as text
        std::string expected;
        std::string errorLine; // "" = no log line at all
    };
    // Names match exactly: "Front_left" fails on case and "all " on its trailing space. Fallback
    // id 3 is also what the empty name gives, so only the log line tells the two apart.
    const Case cases[] = {
        {"name of FRONT_LEFT", [] { return vela::getChannelName(ChannelId::FRONT_LEFT); }, "front_left", ""},
        {"name of FRONT_RIGHT", [] { return vela::getChannelName(ChannelId::FRONT_RIGHT); }, "front_right", ""},
        {"name of ALL", [] { return vela::getChannelName(ChannelId::ALL); }, "all", ""},
        {"name of NONE", [] { return vela::getChannelName(ChannelId::NONE); }, "", ""},
        {"name of 7", [] { return vela::getChannelName(static_cast<ChannelId>(7)); }, "UNKNOWN",
         "Unable to lookup channel name for ChannelId=7"},
        {"name of -1", [] { return vela::getChannelName(static_cast<ChannelId>(-1)); }, "UNKNOWN",
         "Unable to lookup channel name for ChannelId=-1"},
        {"id of front_left", [] { return std::to_string(int(vela::getIdFromChannelName("front_left"))); }, "0", ""},
        {"id of front_right", [] { return std::to_string(int(vela::getIdFromChannelName("front_right"))); }, "1", ""},
        {"id of all", [] { return std::to_string(int(vela::getIdFromChannelName("all"))); }, "2", ""},
        {"id of empty", [] { return std::to_string(int(vela::getIdFromChannelName(""))); }, "3", ""},
        {"id of Front_left", [] { return std::to_string(int(vela::getIdFromChannelName("Front_left"))); }, "3",
         "Unable to lookup channel layout for ChannelName=Front_left"},
        {"id of 'all '", [] { return std::to_string(int(vela::getIdFromChannelName("all "))); }, "3",
         "Unable to lookup channel layout for ChannelName=all "},
        {"mask of front_left", [] { return std::to_string(vela::getAvChannel("front_left")); }, "1", ""},
        {"mask of front_right", [] { return std::to_string(vela::getAvChannel("front_right")); }, "2", ""},
        {"mask of all", [] { return std::to_string(vela::getAvChannel("all")); }, std::to_string(allBits), ""},
        {"mask of empty", [] { return std::to_string(vela::getAvChannel("")); }, "0", ""},
        {"mask of centre", [] { return std::to_string(vela::getAvChannel("front_center")); }, "0",
         "Unable to lookup channel layout for ChannelName=front_center"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must exist before the call under test; a new capture per row keeps one row's lines out
        // of the next.
        vela::test::LogCapture capture;
        EXPECT_EQ(c.call(), c.expected);
        const auto records = capture.records();
        if (c.errorLine.empty()) {
            EXPECT_TRUE(records.empty()) << capture.dump();
        } else {
            // Has to be an ASSERT, because the lines below index records[0], which an empty list
            // does not have.
            ASSERT_EQ(records.size(), 1u) << capture.dump();
            EXPECT_EQ(records[0].logger, "vela");
            EXPECT_EQ(records[0].priority, Poco::Message::PRIO_ERROR);
            EXPECT_EQ(records[0].text, c.errorLine);
        }
    }
}

} // namespace
