#pragma once

#include <Poco/JSON/Object.h>

#include <map>
#include <string>

/// Turns one map of stream metadata into a now-playing record.
class MetadataHandler {
public:
    virtual ~MetadataHandler() = default;

    /// Fills the record from `metadata`; bad XML is reported on standard output.
    virtual void handle(const std::map<std::string, std::string>& metadata) = 0;
    /// The six fields as strings, empty ones included.
    virtual Poco::JSON::Object::Ptr toJson() const = 0;
};
