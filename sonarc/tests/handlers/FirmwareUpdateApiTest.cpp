// ctest-labels: threads
// SET_FIRMWARE on a device root (system version "6.2.1") with its own
// updater, whose downloads fail at once (nothing listens on port 9).
#include "handlers/ApiHandlers.h"

#include "common/FwUpdater.h"
#include "platform/Device.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "ScheduledExecutor.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;
using vela::test::eventually;

namespace {

/// The portal remembers its last announcement process-wide: each test
/// announces URLs of its own.
std::string uniqueUrl(const std::string& name) {
    static int counter = 0;
    return "http://127.0.0.1:9/" + name + "-" + std::to_string(++counter) + ".tar";
}

class FirmwareUpdateApiTest : public ::testing::Test {
protected:
    FirmwareUpdateApiTest() { updater = device->createFirmwareUpdater(); }
    ~FirmwareUpdateApiTest() override { executor->shutdown(true); }

    static ApiRequest request(const std::string& dataJson) {
        std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"fw-1","operation":"SET_FIRMWARE")";
        if (!dataJson.empty()) {
            text += R"(,"data":)" + dataJson;
        }
        return std::make_shared<ApiMessageReader>(vela::jsonParse(text + "}"));
    }
    std::string respond(const std::string& dataJson) {
        const ApiAnswer answer = handleSetFirmware(services, request(dataJson));
        return answer ? vela::jsonToString(answer->getResponse(), 0) : "<no answer>";
    }
    static std::string firmware(const std::string& version, const std::string& url) {
        return R"({"firmware":{"version":")" + version + R"(","imageUrl":")" + url + R"("}})";
    }
    /// Waits until the updater has taken `count` URLs in all.
    bool urlsTaken(int count) {
        return eventually([&] { return log.count("update url changed: ") >= count; }, 5s) &&
               log.count("update url changed: ") == count;
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
    std::unique_ptr<FwUpdater> updater;
    const Services services{[this] {
        Services::Holders holders;
        holders.device = &device;
        holders.executor = &executor;
        holders.firmwareUpdater = &updater;
        return holders;
    }()};
};

TEST_F(FirmwareUpdateApiTest, EachNewAnnouncementIsLoggedAndQueued) {
    const std::string a = uniqueUrl("a");
    const std::string b = uniqueUrl("b");
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.3.0", a)));
    ASSERT_TRUE(urlsTaken(1)) << log.dump();
    EXPECT_EQ(1, log.count("update url changed: '' --> '" + a + "'"));
    EXPECT_TRUE(eventually([&] { return log.contains("download failed. error="); }, 5s)) << "the task checks";

    // The same announcement again: nothing logged, nothing queued.
    log.clear();
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.3.0", a)));
    EXPECT_FALSE(urlsTaken(1));
    EXPECT_EQ(0, log.count("firmware field changed"));

    // A, B, then A again: each logged, each queued.
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.4.0", b)));
    EXPECT_TRUE(urlsTaken(1)) << log.dump();
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.3.0", a)));
    EXPECT_TRUE(urlsTaken(2)) << log.dump();
    EXPECT_EQ(1, log.count("firmware field changed:\nversion : from '6.3.0' to '6.4.0'\nurl     : from '" + a +
                           "' to '" + b + "'"))
        << log.dump();
    EXPECT_EQ(1, log.count("firmware field changed:\nversion : from '6.4.0' to '6.3.0'\nurl     : from '" + b +
                           "' to '" + a + "'"));
    EXPECT_EQ(1, log.count("update url changed: '" + b + "' --> '" + a + "'"));
}

// A huge image URL is taken whole but quoted in the log only in part: the
// handler's, the updater's and the download's lines stay short.
TEST_F(FirmwareUpdateApiTest, AHugeUrlIsTakenWholeButLoggedInPart) {
    const std::string prefix = uniqueUrl("huge");
    const std::string url = prefix + "?" + std::string(1048576 - prefix.size() - 1, 'q');
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.3.0", url)));
    ASSERT_TRUE(urlsTaken(1)) << log.dump().substr(0, 20000);
    ASSERT_TRUE(eventually([&] { return log.contains("download failed. error="); }, 5s));

    const std::string quoted = url.substr(0, 2048) + "\xE2\x80\xA6(1048576 bytes)";
    EXPECT_EQ(1, log.count("to '" + quoted + "'")) << log.texts("api").at(0).substr(0, 300);
    EXPECT_EQ(1, log.count("update url changed: '' --> '" + quoted + "'"));
    EXPECT_EQ(1, log.count("downloading '" + quoted + "' into '"));
    std::size_t logged = 0;
    for (const auto& text : log.texts()) {
        EXPECT_LT(text.size(), 4096u) << text.substr(0, 200);
        logged += text.size();
    }
    EXPECT_LT(logged, 65536u);

    // What is stored is the whole URL: announcing it again is no change.
    log.clear();
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.3.0", url)));
    EXPECT_FALSE(log.contains("firmware field changed"));
}

TEST_F(FirmwareUpdateApiTest, TheLatestOfQuickAnnouncementsIsTheOneTaken) {
    // The tasks run on three workers; an earlier one must not win.
    std::vector<std::string> urls;
    for (int i = 0; i < 12; ++i) {
        urls.push_back(uniqueUrl("quick"));
        EXPECT_EQ(R"({"result":"OK"})", respond(firmware("7.0." + std::to_string(i), urls.back())));
    }
    ASSERT_TRUE(eventually([&] { return log.contains("--> '" + urls.back() + "'"); }, 5s)) << log.dump();
    std::this_thread::sleep_for(1s);
    std::string last;
    for (const std::string& text : log.texts("updater")) {
        if (text.find("update url changed: ") == 0) {
            last = text;
        }
    }
    EXPECT_NE(std::string::npos, last.find("--> '" + urls.back() + "'")) << log.dump();
}

TEST_F(FirmwareUpdateApiTest, TheRunningVersionIsLoggedButNotQueued) {
    const std::string url = uniqueUrl("same");
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.2.1", url)));
    EXPECT_EQ(1, log.count("to '6.2.1'\nurl     : from '"));
    EXPECT_FALSE(urlsTaken(1));
    // A version given as a number is compared as its text.
    EXPECT_EQ(R"({"result":"OK"})", respond(R"({"firmware":{"version":6,"imageUrl":")" + url + R"("}})"));
    EXPECT_EQ(1, log.count("to '6'\nurl     : from '" + url + "' to '" + url + "'"));
    EXPECT_TRUE(urlsTaken(1));
}

TEST_F(FirmwareUpdateApiTest, IncompleteOrUnreadableDataIsAnsweredWithError) {
    // `warns`: the data could not be read (WARNING "invalid SET_FIRMWARE data: ...").
    const struct {
        const char* name;
        std::string data;
        bool warns;
    } cases[] = {
        {"no data", "", false},
        {"data null", "null", false},
        {"data an array", "[1]", false},
        {"no firmware", R"({"version":"6.3.0"})", false},
        {"firmware a text", R"({"firmware":"6.3.0"})", true},
        {"firmware an array", R"({"firmware":[]})", true},
        {"firmware null", R"({"firmware":null})", true},
        {"no version", R"({"firmware":{"imageUrl":")" + uniqueUrl("x") + R"("}})", false},
        {"no image URL", R"({"firmware":{"version":"6.3.0"}})", false},
        {"version null", R"({"firmware":{"version":null,"imageUrl":")" + uniqueUrl("x") + R"("}})", true},
        {"version an object", R"({"firmware":{"version":{},"imageUrl":")" + uniqueUrl("x") + R"("}})", true},
        {"image URL null", R"({"firmware":{"version":"6.3.0","imageUrl":null}})", true},
        {"image URL an array", R"({"firmware":{"version":"6.3.0","imageUrl":["x"]}})", true},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(R"({"result":"ERROR"})", respond(c.data)) << c.name;
        EXPECT_EQ(c.warns ? 1 : 0, log.count("invalid SET_FIRMWARE data: ", Poco::Message::PRIO_WARNING))
            << c.name << "\n"
            << log.dump();
        EXPECT_EQ(0, log.count("firmware field changed")) << c.name;
    }
    EXPECT_FALSE(urlsTaken(1));
}

// A control character would reach the image server as request text of the
// portal's choosing: refused before anything is remembered or queued.
TEST_F(FirmwareUpdateApiTest, AnImageUrlWithAControlCharacterIsRefusedAndNotKept) {
    const std::string base = uniqueUrl("ctl");
    const struct {
        const char* name;
        std::string jsonUrl; // as written in the JSON text
    } refused[] = {
        {"CR LF in the query", base + R"(?a=1\r\nX-Injected: t4\r\nX-Pad: x)"},
        {"CR LF and a version in the query", base + R"(?a=1 HTTP/1.0\r\nX-Injected: t4)"},
        {"CR LF in the path", base + R"(\r\nX-Injected: t4)"},
        {"CR LF in the user info", R"(http://u\r\nX-Injected: t4@127.0.0.1:9/fw.tar)"},
        {"CR LF in the host", R"(http://127.0.0.1\r\nX-Injected:9/fw.tar)"},
        {"a tab", base + R"(?a\tb)"},
        {"a NUL", base + R"(?a\u0000b)"},
        {"DEL", base + R"(?a\u007Fb)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Twice: a refused announcement is not remembered as the last one.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(R"({"result":"ERROR"})", respond(firmware("6.3.0", c.jsonUrl)));
        }
        EXPECT_EQ(0, log.count("firmware field changed")) << log.dump();
    }

    // Encoded text and blanks are no control characters; the first URL the
    // updater takes follows none of the refused ones.
    log.clear();
    const std::string encoded = base + "?a=%0D%0AX-Injected:%20t4";
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.3.0", encoded)));
    EXPECT_TRUE(urlsTaken(1)) << log.dump();
    EXPECT_EQ(1, log.count("update url changed: '' --> '" + encoded + "'")) << log.dump();
    EXPECT_EQ(R"({"result":"OK"})", respond(firmware("6.3.0", base + "?a=1 2")));
    EXPECT_TRUE(urlsTaken(2)) << log.dump();
}

TEST_F(FirmwareUpdateApiTest, NoUpdaterIsAnError) {
    updater.reset();
    EXPECT_EQ(R"({"result":"ERROR"})", respond(firmware("6.3.0", uniqueUrl("none"))));
    EXPECT_EQ(1, log.count("invalid SET_FIRMWARE data: the firmware updater does not exist")) << log.dump();
}

} // namespace
