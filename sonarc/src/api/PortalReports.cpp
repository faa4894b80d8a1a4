#include "api/PortalReports.h"

#include "api/DeviceRequests.h"
#include "api/PortalApi.h"

#include <Poco/UUIDGenerator.h>

namespace {

const int kReportTimeoutMs = 2000;

} // namespace

bool PortalReports::channelChanged(const std::string& channelId, ChannelChangeReason reason) {
    const ReqChannelChanged request(Poco::UUIDGenerator::defaultGenerator().create().toString(), channelId, reason);
    PortalApi::RequestResult result;
    result.timeoutMs = kReportTimeoutMs;
    return portal.sendRequest(request, result) && result.response && !result.response->getResult().isError;
}
