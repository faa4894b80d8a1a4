#pragma once

#include "player/MetadataHandler.h"

#include "ConsoleWriter.h"

/// The record of one map: a "StreamTitle" (a plain title or a playout
/// system's XML document) or the tags of a file. Made fresh for every map.
/// A title and a document's parse error are printed on `console`, quoted.
class MetadataHandlerImp : public MetadataHandler {
public:
    explicit MetadataHandlerImp(vela::ConsoleWriter& console = vela::ConsoleWriter::standardOutput())
        : console(console) {}

    void handle(const std::map<std::string, std::string>& metadata) override;
    Poco::JSON::Object::Ptr toJson() const override;

    /// A longer "StreamTitle" document is not parsed.
    static constexpr std::size_t kMaxDocumentBytes = 65536;

private:
    void handleTitle(const std::string& value);
    void handleDocument(const std::string& value);

    vela::ConsoleWriter& console;
    std::string title;
    std::string artist;
    std::string album;
    std::string date;
    std::string genre;
    std::string isrc;
};
