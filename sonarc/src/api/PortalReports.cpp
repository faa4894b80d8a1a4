/*
 * Turns the player's reports into portal requests, each with a new message id, and waits for the
 * answer where the player needs to know the outcome.
 */
#include "api/PortalReports.h"

#include "api/DeviceRequests.h"
#include "api/PortalApi.h"

namespace {

const int kReportTimeoutMs = 2000;
const int kMetadataReportTimeoutMs = 5000;

/// True when any answer came within `timeoutMs`.
bool answered(PortalApi& portal, const ApiMessageBuilder& request, int timeoutMs) {
    // Lives on this stack frame while sendRequest fills it, which works because that call blocks
    // until it is done with the record.
    PortalApi::RequestResult result;
    result.timeoutMs = timeoutMs;
    return portal.sendRequest(request, result) && result.response;
}

} // namespace

bool PortalReports::channelChanged(const std::string& channelId, ChannelChangeReason reason) {
    const ReqChannelChanged request(newMessageId(), channelId, reason);
    PortalApi::RequestResult result;
    result.timeoutMs = kReportTimeoutMs;
    // Stricter than answered(): an error answer counts as failure here, while the metadata reports
    // accept one.
    return portal.sendRequest(request, result) && result.response && !result.response->getResult().isError;
}

bool PortalReports::metadataChanged(const Poco::JSON::Object::Ptr& data) {
    return answered(portal, ReqMetadataChanged(newMessageId(), data), kReportTimeoutMs);
}

bool PortalReports::metadataReport(const Poco::JSON::Object::Ptr& data) {
    return answered(portal, ReqMetadataReport(newMessageId(), data), kMetadataReportTimeoutMs);
}

void PortalReports::parameterChanged(const std::string& key, const std::string& value, const std::string& origin) {
    // The result is dropped, so a change made while the connection is down goes unreported.
    portal.sendMessage(ReqParameterChanged(newMessageId(), key, value, origin));
}

void PortalReports::setOnConnected(std::function<void()> callback) {
    portal.setOnConnected(std::move(callback));
}
