#pragma once

#include "api/ApiMessage.h"
#include "player/PlayerReports.h"

#include <cstdint>
#include <string>

/// The device's requests to the portal: each writes its own "data" body,
/// keys sorted; the envelope is the base's.

/// What the device tells the portal about itself after each connection.
struct AnnounceInfo {
    std::string fwVersion;
    std::string macAddress;
    std::string ipAddress;
    std::string baseBoard;
    std::string priorityUrl;
    std::string portalUrl;
    bool rtpEnable = false;
    std::string rtpUrl;
    std::string rtpAudioFormat;
    /// Seconds; -1 when unknown.
    std::int64_t upTime = -1;
    std::int64_t appTime = 0;
};

class ReqAnnounce : public ApiMessageBuilder {
public:
    ReqAnnounce(const std::string& id, AnnounceInfo info);
    /// Every key always, "rtpForwarding" as an object.
    Poco::JSON::Object::Ptr getData() const override;

private:
    AnnounceInfo info;
};

/// A request whose body the sender has prepared (shared, not copied); a null
/// body writes no "data".
class ReqPreparedBody : public ApiMessageBuilder {
public:
    Poco::JSON::Object::Ptr getData() const override { return body; }

protected:
    ReqPreparedBody(const std::string& id, const std::string& operation, Poco::JSON::Object::Ptr body);

private:
    Poco::JSON::Object::Ptr body;
};

class ReqStatusReport : public ReqPreparedBody {
public:
    ReqStatusReport(const std::string& id, Poco::JSON::Object::Ptr data);
};

class ReqMetadataReport : public ReqPreparedBody {
public:
    ReqMetadataReport(const std::string& id, Poco::JSON::Object::Ptr data);
};

class ReqMetadataChanged : public ReqPreparedBody {
public:
    ReqMetadataChanged(const std::string& id, Poco::JSON::Object::Ptr data);
};

class ReqChannelChanged : public ApiMessageBuilder {
public:
    /// A reason without a word (a portal command) writes no "reason" key.
    ReqChannelChanged(const std::string& id, const std::string& channelId, ChannelChangeReason reason);
    Poco::JSON::Object::Ptr getData() const override;

private:
    std::string channelId;
    ChannelChangeReason reason;
};

/// Sent one-way.
class ReqParameterChanged : public ApiMessageBuilder {
public:
    ReqParameterChanged(const std::string& id, const std::string& parameter, const std::string& value,
                        const std::string& reason);
    Poco::JSON::Object::Ptr getData() const override;

private:
    std::string parameter;
    std::string value;
    std::string reason;
};
