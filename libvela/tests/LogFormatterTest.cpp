// ctest-labels: portable
#include "LogFormatter.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTime.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

class LogFormatterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    static std::string line(int priority, const char* file, int lineNumber, const std::string& logger,
                            const std::string& text,
                            const Poco::DateTime& time = Poco::DateTime(2026, 1, 2, 3, 4, 5, 0, 6)) {
        Poco::Message message(logger, text, static_cast<Poco::Message::Priority>(priority), file, lineNumber);
        message.setTime(time.timestamp());
        Poco::AutoPtr<vela::LogFormatter> formatter(new vela::LogFormatter);
        std::string out = "previous content";
        formatter->format(message, out);
        return out;
    }
};

TEST_F(LogFormatterTest, Lines) {
    static const struct {
        const char* name;
        int priority;
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {"example", 6, "f", 42, "2026/01/02 03:04:05.000006  f:   42 (I) [websocket]  hello"},
        {"no file", 6, nullptr, 0, "2026/01/02 03:04:05.000006  n/a:    0 (I) [websocket]  hello"},
        {"20 characters whole", 3, "abcdefghijklmnopqrst", 7,
         "2026/01/02 03:04:05.000006  abcdefghijklmnopqrst:    7 (E) [websocket]  hello"},
        {"21 characters cut", 3, "abcdefghijklmnopqrstu", 7,
         "2026/01/02 03:04:05.000006  ...efghijklmnopqrstu:    7 (E) [websocket]  hello"},
        {"26 characters cut", 3, "abcdefghijklmnopqrstuvwxyz", 7,
         "2026/01/02 03:04:05.000006  ...jklmnopqrstuvwxyz:    7 (E) [websocket]  hello"},
        {"a path keeps its tail", 7, "/work/libvela/src/WebSocketConnection.cpp", 12345,
         "2026/01/02 03:04:05.000006  ...ketConnection.cpp:12345 (D) [websocket]  hello"},
        {"six-digit line", 6, "f", 123456, "2026/01/02 03:04:05.000006  f:123456 (I) [websocket]  hello"},
        {"negative line", 6, "f", -1, "2026/01/02 03:04:05.000006  f:   -1 (I) [websocket]  hello"},
        {"priority 0", 0, "f", 1, "2026/01/02 03:04:05.000006  f:    1 (?) [websocket]  hello"},
        {"priority 9", 9, "f", 1, "2026/01/02 03:04:05.000006  f:    1 (?) [websocket]  hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line(c.priority, c.file, c.line, "websocket", "hello"), c.expected);
    }
}

TEST_F(LogFormatterTest, PriorityLetters) {
    const char* letters = "FCEWNIDT";
    for (int priority = 1; priority <= 8; ++priority) {
        SCOPED_TRACE(priority);
        const std::string expected =
            std::string("2026/01/02 03:04:05.000006  f:    1 (") + letters[priority - 1] + ") [x]  t";
        EXPECT_EQ(line(priority, "f", 1, "x", "t"), expected);
    }
}

TEST_F(LogFormatterTest, TimeFieldsAndTextPassThrough) {
    static const struct {
        Poco::DateTime time;
        const char* stamp;
    } cases[] = {
        {Poco::DateTime(2026, 12, 31, 23, 59, 59, 999, 999), "2026/12/31 23:59:59.999999"},
        {Poco::DateTime(2026, 1, 2, 3, 4, 5, 123, 0), "2026/01/02 03:04:05.123000"},
        {Poco::DateTime(999, 3, 4, 0, 0, 0, 0, 0), "999/03/04 00:00:00.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(line(6, "f", 1, "", "", c.time), std::string(c.stamp) + "  f:    1 (I) []  ");
    }
    // Texts are not format strings and keep their own line ends.
    EXPECT_EQ(line(6, "f", 1, "a.b", "50% %s %d\nsecond"),
              "2026/01/02 03:04:05.000006  f:    1 (I) [a.b]  50% %s %d\nsecond");
}

TEST_F(LogFormatterTest, LocalTimeFollowsTheTimeZone) {
    ::setenv("TZ", "UTC-2", 1); // two hours east of UTC
    ::tzset();
    const std::string shifted = line(6, "f", 42, "websocket", "hello");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(shifted, "2026/01/02 05:04:05.000006  f:   42 (I) [websocket]  hello");
}

} // namespace
