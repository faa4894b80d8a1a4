// ctest-labels: portable
#include "api/DeviceRequests.h"

#include "JsonUtil.h"

#include <gtest/gtest.h>

namespace {

// Builds requests from fixed values and compares them with literal JSON text, so a renamed key, a
// changed JSON type or another key order fails. Indent 0 gives the compact form, with keys in
// alphabetical order. The later tests look at getData() alone, or at the body's pointer, where the
// envelope does not matter.
TEST(DeviceRequestsTest, AnnounceWritesEveryKeyWithItsJsonType) {
    AnnounceInfo info;
    info.fwVersion = "6.2.1";
    info.macAddress = "00:11:22:33:44:55";
    info.ipAddress = "10.0.0.2";
    info.baseBoard = "KX2";
    info.upTime = -1;
    // 5000000000 does not fit in 32 bits, so a narrower appTime would print another number. The -1
    // in upTime has to come out as a plain negative number.
    info.appTime = 5000000000;
    const ReqAnnounce request("id-a", info);
    EXPECT_EQ(R"({"apiVersion":6,"data":{"appTime":5000000000,"baseBoard":"KX2","fwVersion":"6.2.1",)"
              R"("ipAddress":"10.0.0.2","macAddress":"00:11:22:33:44:55","portalUrl":"","priorityUrl":"",)"
              R"("rtpForwarding":{"audioFormat":"","enable":false,"url":""},"upTime":-1},"id":"id-a",)"
              R"("messageType":"REQUEST","operation":"ANNOUNCE"})",
              request.toString(0));
}

TEST(DeviceRequestsTest, ChannelChangedNamesOnlyReportedReasons) {
    // Just 1 and 2 have a name. Any other number, such as 3 or -1 here, leaves the "reason" key
    // out instead of writing the number.
    static const struct {
        int reason;
        std::string data;
    } cases[] = {
        {0, R"({"channelId":"ch-1"})"},
        {1, R"({"channelId":"ch-1","reason":"ACTION_EXECUTED"})"},
        {2, R"({"channelId":"ch-1","reason":"LOCAL_API"})"},
        {3, R"({"channelId":"ch-1"})"},
        {-1, R"({"channelId":"ch-1"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.data, vela::jsonToString(ReqChannelChanged("i", "ch-1", c.reason).getData(), 0)) << c.reason;
    }
}

TEST(DeviceRequestsTest, PreparedBodiesAreSharedAndNullWritesNoData) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("reportType", "1min");
    const ReqStatusReport status("s", body);
    const ReqMetadataReport report("r", body);
    const ReqMetadataChanged changed("c", body);
    static const struct {
        const ApiMessageBuilder* request;
        const char* operation;
    } cases[] = {{&status, "STATUS_REPORT"}, {&report, "METADATA_REPORT"}, {&changed, "METADATA_CHANGED"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.operation, c.request->getOperation());
        // Pointers are compared, not contents: all three requests hand back the one object they
        // were given, so a later change to it would show in each of them.
        EXPECT_EQ(body.get(), c.request->getData().get());
        EXPECT_FALSE(c.request->toJson()->has("response"));
    }
    // With a null body the "data" key is missing altogether; it is not written as null.
    EXPECT_EQ(R"({"apiVersion":6,"id":"n","messageType":"REQUEST","operation":"STATUS_REPORT"})",
              ReqStatusReport("n", nullptr).toString(0));
}

TEST(DeviceRequestsTest, ParameterChangedWritesItsThreeTexts) {
    EXPECT_EQ(R"({"apiVersion":6,"data":{"parameter":"application.audio.volume","reason":"ACTION","value":"40"},)"
              R"("id":"p","messageType":"REQUEST","operation":"PARAMETER_CHANGED"})",
              ReqParameterChanged("p", "application.audio.volume", "40", "ACTION").toString(0));
}

} // namespace
