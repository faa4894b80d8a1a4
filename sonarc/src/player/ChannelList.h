#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
/// `last`. The list calls it under its mutex and hands out copies.
template <typename Iterator> Iterator findChannelById(Iterator first, Iterator last, const std::string& id) {
    for (; first != last; ++first) {
        if (first->id == id) {
            return first;
        }
    }
    return last;
}

/// The channels the portal has assigned to the device, with the portal's
/// version number. Every method takes the list's own mutex; what leaves the
/// list is a copy.
///
/// Lock order: PlayerControl's mutex, then this one; never the reverse.
class ChannelList {
public:
    struct Snapshot {
        std::uint64_t version = 0;
        std::vector<Channel> channels;
    };

    /// `dataDir`: the device's data directory; the list's file is
    /// <dataDir>/conf/channel_list.json.
    explicit ChannelList(std::string dataDir);

    /// Replaces the content from the file. Throws nothing: a failure is
    /// logged and leaves what was loaded up to it (see the file's format).
    void reloadFromPersistency();
    /// The first channel whose id equals `id` byte for byte.
    std::optional<Channel> findChannel(const std::string& id);
    Snapshot snapshot();
    /// Replaces version and channels and saves them. When the file was not
    /// replaced, the old content comes back (memory keeps agreeing with the
    /// file) and vela::InputOutputException leaves.
    void replaceAll(std::uint64_t newVersion, std::vector<Channel> newChannels);

private:
    /// Replaces the four fields of the entry with the channel's id, or appends
    /// the channel; `places` holds the index of each id in `channels`. Caller
    /// holds `mutex`.
    void addChannel(Channel channel, std::unordered_map<std::string, std::size_t>& places);
    /// Writes version and channels to the file by rename. Caller holds
    /// `mutex`. Throws vela::InputOutputException when the file was not
    /// replaced; the old one then stays.
    void saveToPersistency();

    Poco::Logger& logger;
    const std::string path;
    std::mutex mutex;
    std::uint64_t version = 0;     // Protected by mutex
    std::vector<Channel> channels; // Protected by mutex
};

/// main's holder of the process's one list: empty until main creates the list
/// (after PlayerControl), and again once shutdown has destroyed it.
extern std::unique_ptr<ChannelList> g_channelList;

/// The list in `g_channelList`; throws vela::InvalidStateException while the
/// holder is empty.
ChannelList& channelList();
