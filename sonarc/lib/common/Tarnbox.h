#pragma once

#include "common/Storage.h"

#include "ReturnCode.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Logger;
} // namespace Poco
class MediaDownloader;

/// One local copy of a remote playlist and its media.
struct TarnboxInstance {
    std::string id;
    std::uint64_t version = 0;
    /// Without credentials.
    std::string url;
    std::string username;
    std::string password;
    int refreshInterval = 1;    ///< minutes
    std::int64_t lastCheck = 0; ///< microseconds since 1970
    std::int64_t nextCheck = 0; ///< microseconds since 1970
    /// When nextCheck comes, on the steady clock: a clock set back or
    /// forward moves neither the interval nor the retry.
    std::chrono::steady_clock::time_point due{};
    std::string dir;
    std::string playlistPath;
    bool shuffle = false;
    std::shared_ptr<MediaDownloader> downloader;
    bool removed = false;
};

/// The tarnbox instances: ordinary ones by id and one failover instance,
/// persisted in tarnbox.json and tarnbox_failover.json, each mirrored by its
/// downloader into dataDir/<id> from process(). Every change is stored
/// before it is made, so a failed write changes nothing. One mutex guards
/// all but the User-Agent; process() releases it while downloading.
class Tarnbox {
public:
    struct InstanceVersion {
        std::string id;
        std::uint64_t version;
    };

    Tarnbox(const std::string& configDir, const std::string& dataDir, std::shared_ptr<Storage> storage);
    ~Tarnbox();
    Tarnbox(const Tarnbox&) = delete;
    Tarnbox& operator=(const Tarnbox&) = delete;

    /// For downloaders made afterwards (http and https); not locked: call
    /// before any other thread uses the manager.
    void setUserAgent(const std::string& agent);
    /// Loads tarnbox.json, replacing the list (dropped downloaders are discarded).
    void reloadInstances();
    void reloadFailoverInstance();

    /// Adds or replaces the instance; false when one with this id and
    /// version is there. Throws vela::InvalidArgumentsException for an
    /// invalid object, vela::InputOutputException when it cannot be stored,
    /// the JSON library's exceptions for a missing id or version; then
    /// nothing changed.
    bool setInstance(const Poco::JSON::Object::Ptr& object);
    /// As setInstance, for the failover instance (compared by version).
    bool setFailoverInstance(const Poco::JSON::Object::Ptr& object);
    /// False when no instance has the id. Throws vela::InputOutputException
    /// when the list cannot be stored; then nothing changed.
    bool removeInstance(const std::string& id);
    void removeAllInstances();
    /// False when there is none. Throws vela::InputOutputException when its
    /// file cannot be deleted; then nothing changed.
    bool removeFailoverInstance();

    vela::ReturnCode getInstance(const std::string& id, Poco::JSON::Object::Ptr* config,
                                 Poco::JSON::Object::Ptr* status);
    vela::ReturnCode getFailoverInstance(const std::string& id, Poco::JSON::Object::Ptr* config,
                                         Poco::JSON::Object::Ptr* status);
    std::vector<InstanceVersion> getInstanceList();
    /// The playlist file of the instance, "" when there is none.
    std::string getInstanceDir(const std::string& id);
    std::string getFailoverInstanceDir();
    bool isShuffle(const std::string& id);
    bool isFailoverShuffle();

    /// The periodic service: purges, deletes unused folders, refreshes what is due.
    void process();
    /// Discards every downloader, so that a refresh in progress ends at its
    /// next block; for the shutdown.
    void stop();

private:
    using InstancePtr = std::shared_ptr<TarnboxInstance>;

    /// Throws vela::InvalidArgumentsException with the reason, after the log line.
    InstancePtr parseInstance(const Poco::JSON::Object::Ptr& object);
    void prepare(const InstancePtr& instance);
    static Poco::JSON::Object::Ptr toJson(const TarnboxInstance& instance);
    Poco::JSON::Object::Ptr statusOf(const TarnboxInstance& instance);
    /// Writes tarnbox.json holding `list`; throws what the writer throws.
    void saveInstances(const std::vector<InstancePtr>& list);
    void saveFailoverInstance(const InstancePtr& instance);
    InstancePtr findInstance(const std::string& id) const;
    bool failoverHas(const std::string& id) const;
    void refreshOne(const InstancePtr& instance, std::int64_t passTime,
                    std::chrono::steady_clock::time_point passSteady);

    Poco::Logger& logger;
    const std::string configPath;
    const std::string failoverConfigPath;
    const std::string dataDir;
    const std::shared_ptr<Storage> storage;
    std::string userAgent;
    std::mutex mutex;
    std::vector<InstancePtr> instances; // Protected by mutex
    InstancePtr failover;               // Protected by mutex
};
