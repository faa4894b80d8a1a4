#pragma once

#include "api/ApiCommon.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <memory>
#include <string>

/// The portal API version this device speaks.
constexpr int DEVICE_API_VERSION = 6;

/// The version in use: DEVICE_API_VERSION until an ANNOUNCE answer selects a
/// lower one. Builders stamp it when constructed.
extern std::atomic<int> selectedApiVersion;

/// A fresh message id: a time-based UUID, 36 lower-case characters.
std::string newMessageId();

/// One portal message in the common envelope.
class ApiMessage {
public:
    virtual ~ApiMessage();

    /// A new JSON object of the whole message.
    virtual Poco::JSON::Object::Ptr toJson() const = 0;
    /// The message's JSON text, `indent` spaces per level (0: one line).
    virtual std::string toString(int indent) const = 0;

    int getApiVersion() const noexcept { return apiVersion; }
    const ApiWord& getMessageType() const noexcept { return messageType; }
    const std::string& getId() const noexcept { return id; }
    const std::string& getOperation() const noexcept { return operation; }

protected:
    ApiMessage() = default;
    ApiMessage(int apiVersion, ApiWord messageType, std::string id, std::string operation);

    int apiVersion = 0;
    ApiWord messageType = ApiMessageType::REQUEST;
    std::string id;
    std::string operation;
};

class ApiMessageReader;

/// An outgoing message; subclasses give its body.
class ApiMessageBuilder : public ApiMessage {
public:
    /// Stamps the version selected now.
    ApiMessageBuilder(const ApiWord& messageType, const std::string& id, const std::string& operation);

    /// Keys come out sorted; "data" only when there is a body, "response"
    /// only in a RESPONSE.
    Poco::JSON::Object::Ptr toJson() const override;
    std::string toString(int indent) const override;

    /// The "data" body; null for none.
    virtual Poco::JSON::Object::Ptr getData() const = 0;
    /// The "response" member; null here.
    virtual Poco::JSON::Object::Ptr getResponse() const;
};

/// The answer to a received request: its id and operation, the selected version.
class ApiResponseBuilder : public ApiMessageBuilder {
public:
    ApiResponseBuilder(const std::shared_ptr<const ApiMessageReader>& request, const ApiOutcome& result,
                       const std::string& message, const ApiOutcome& code = ApiResultCode::NONE);

    Poco::JSON::Object::Ptr getData() const override { return data; }
    /// {"result"} with "message" when not empty and "code" when not NONE.
    Poco::JSON::Object::Ptr getResponse() const override;
    void setData(Poco::JSON::Object::Ptr body) { data = std::move(body); }

    const ApiOutcome& getResult() const noexcept { return result; }
    const ApiOutcome& getCode() const noexcept { return code; }
    const std::string& getMessage() const noexcept { return message; }

private:
    ApiOutcome result;
    ApiOutcome code;
    std::string message;
    Poco::JSON::Object::Ptr data;
};

/// A received message. Throws on a null object, a missing envelope key, a
/// value that does not convert, or an unknown "messageType" (see the parsers).
/// Used by one thread at a time: toString() caches its text.
class ApiMessageReader : public ApiMessage {
public:
    explicit ApiMessageReader(const Poco::JSON::Object::Ptr& message);

    /// A new top-level object; nested members are shared.
    Poco::JSON::Object::Ptr toJson() const override;
    std::string toString(int indent) const override;

    /// "data" when it is an object, else null.
    const Poco::JSON::Object::Ptr& getData() const noexcept { return data; }
    /// "response" when it is an object, else null.
    const Poco::JSON::Object::Ptr& getResponseObject() const noexcept { return response; }

private:
    Poco::JSON::Object::Ptr message;
    mutable std::string cachedText;
    mutable int cachedIndent = 0;
    Poco::JSON::Object::Ptr data;
    Poco::JSON::Object::Ptr response;
};

/// A received RESPONSE. Throws vela::InvalidArgumentsException for another
/// type or a missing "response" object, and as the parsers do for its tags.
class ApiResponseReader : public ApiMessageReader {
public:
    explicit ApiResponseReader(const Poco::JSON::Object::Ptr& message);

    const ApiOutcome& getResult() const noexcept { return result; }
    const ApiOutcome& getCode() const noexcept { return code; }
    const std::string& getMessage() const noexcept { return message; }

private:
    ApiOutcome result = ApiResult::OK;
    ApiOutcome code = ApiResultCode::NONE;
    std::string message;
};
