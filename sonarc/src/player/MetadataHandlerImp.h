#pragma once

#include "player/MetadataHandler.h"

/// The record of one map: a "StreamTitle" (a plain title or a playout
/// system's XML document) or the tags of a file. Made fresh for every map.
class MetadataHandlerImp : public MetadataHandler {
public:
    void handle(const std::map<std::string, std::string>& metadata) override;
    Poco::JSON::Object::Ptr toJson() const override;

    /// A longer "StreamTitle" document is not parsed.
    static constexpr std::size_t kMaxDocumentBytes = 65536;

private:
    void handleTitle(const std::string& value);
    void handleDocument(const std::string& value);

    std::string title;
    std::string artist;
    std::string album;
    std::string date;
    std::string genre;
    std::string isrc;
};
