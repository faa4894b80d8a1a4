#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}

/// What the portal lets the device play: an id, a display name and two
/// stream URLs. A plain value.
struct Channel {
    std::string id;
    std::string name;
    std::string mainUrl;
    std::string fallbackUrl;

    /// Reads "id", "name", "mainUrl" and "fallbackUrl", each converted to text
    /// by the JSON library. A null object, a missing key or a value that does
    /// not convert throws the JSON library's exception.
    static Channel fromJson(const Poco::JSON::Object::Ptr& object);
    /// The four members as strings; written out, the keys come sorted.
    Poco::JSON::Object::Ptr toJson() const;
    /// Throws std::invalid_argument "invalid channel: control character in
    /// <field>" for the first field holding a character below 0x20 or 0x7F:
    /// the configuration store refuses such values.
    void checkControlCharacters() const;
};

/// The first channel in [first, last) whose id equals `id` byte for byte, or
/// `last`. Callers hold the list's mutex and copy what they found.
template <typename Iterator> Iterator findChannelById(Iterator first, Iterator last, const std::string& id) {
    for (; first != last; ++first) {
        if (first->id == id) {
            return first;
        }
    }
    return last;
}

/// The channels the portal has assigned to the device, with the portal's
/// version number. One instance lives in main's holder; users read and write
/// `version` and `channels` only while holding `mutex`.
///
/// Lock order: PlayerControl's mutex, then this one; never the reverse.
class ChannelList {
public:
    /// `dataDir`: the device's data directory; the list's file is
    /// <dataDir>/conf/channel_list.json.
    explicit ChannelList(std::string dataDir);

    /// Replaces the content from the file. Throws nothing: a failure is
    /// logged and leaves what was loaded up to it (see the file's format).
    void reloadFromPersistency();
    /// Replaces the four fields of the entry with the channel's id, or appends
    /// the channel. Caller holds `mutex`.
    void addChannel(Channel channel);
    /// Writes version and channels to the file by rename. Caller holds
    /// `mutex`. Throws vela::InputOutputException when the file was not
    /// replaced; the old one then stays.
    void saveToPersistency();

    Poco::Logger& logger;
    std::mutex mutex;
    std::uint64_t version = 0;     // Protected by mutex
    std::vector<Channel> channels; // Protected by mutex

private:
    const std::string path;
};
