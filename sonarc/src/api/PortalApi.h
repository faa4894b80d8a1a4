#pragma once

#include "api/ApiMessage.h"

#include "ScheduledExecutor.h"
#include "WebSocketConnection.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Logger;
}
class Device;

/// The device's side of the portal conversation over one websocket: hands
/// each received REQUEST to the handler of its operation, each RESPONSE to
/// the caller waiting for it; sends requests one-way or as transactions;
/// announces the device after every (re)connection; restarts a dead
/// connection and shows the state on the status LED.
class PortalApi {
public:
    /// Answers one request on the websocket thread; null sends nothing. A
    /// handler must never call sendRequest: its answer would arrive on the
    /// handler's own thread.
    using RequestHandler =
        std::function<std::shared_ptr<ApiResponseBuilder>(const std::shared_ptr<const ApiMessageReader>&)>;

    /// The caller's record of one transaction.
    struct RequestResult {
        bool ok = false;
        std::shared_ptr<ApiResponseReader> response;
        int timeoutMs = 0;
    };

    /// Starts the watchdog and the periodic tasks on `executor` (an own
    /// one-thread executor when empty) and makes the status LED blink.
    PortalApi(Device& device, const std::shared_ptr<vela::ScheduledExecutor>& executor);
    /// Releases every waiting caller, stops the tasks and the watchdog, and
    /// detaches from the connection.
    ~PortalApi();
    PortalApi(const PortalApi&) = delete;
    PortalApi& operator=(const PortalApi&) = delete;

    /// Remembers the connection (which must outlive this object) and installs
    /// its callbacks.
    void setPortalConnectionAdapter(vela::WebSocketConnection* connection);
    void setLegacyHandler(std::function<void(Poco::JSON::Object::Ptr)> handler);
    /// While not ready every received message is discarded, answers too: a
    /// caller waiting for one is released at once (see sendRequest).
    void setReady(bool ready);

    /// Sends `message` and waits for the RESPONSE with its id, at most
    /// `result.timeoutMs` plus the watchdog's half second. True when it
    /// arrived (in `result.response`, whatever its result); false on time-out,
    /// at shutdown or when stopped, and at once when it could not be sent
    /// (the connection is down) or while not ready, when no answer can come.
    /// Never call it on the websocket thread.
    bool sendRequest(const ApiMessageBuilder& message, RequestResult& result);
    /// Sends without waiting; false when stopped or not sent.
    bool sendMessage(const ApiMessageBuilder& message);
    /// False, without trying, while the connection is down. Every message
    /// passes here: its strings go out as UTF-8 (see vela::utf8JsonText).
    bool sendText(const std::string& message);
    /// Sends an answer made later on another thread (null sends nothing).
    using LateAnswer = std::function<void(const std::shared_ptr<ApiResponseBuilder>&)>;
    /// For a request whose handling waits its turn or a helper process, so
    /// that the websocket thread answers the others meanwhile. Callable from
    /// any thread, also once this object has gone: the answer is then dropped.
    LateAnswer lateAnswer();
    /// Reconnections (not the first connection) within about the last day.
    int getReconnectCount() const;

    /// The websocket's entries; public for the connection's callbacks.
    void onWebSocketMessage(const void* data, unsigned int length);
    void onWebSocketEvent(vela::WebSocketConnection::Event event);

    /// By operation name; filled before the connection starts, read-only after.
    std::map<std::string, RequestHandler> handlers;
    /// Sends the status report of a new connection: called after every
    /// successful ANNOUNCE, on the announce task's thread, before onConnected;
    /// assigned before the connection starts.
    std::function<void()> sendConnectReport;
    /// Called after every successful ANNOUNCE; assigned before the connection
    /// starts, or later through setOnConnected.
    std::function<void()> onConnected;
    void setOnConnected(std::function<void()> callback);

private:
    struct TransactionHolder {
        std::string id;
        std::chrono::steady_clock::time_point deadline;
        std::condition_variable released;
        bool isReleased = false; // Protected by mutex.
        RequestResult* result = nullptr;
    };
    class CallbackGate;

    void handleMessage(const char* bytes, std::size_t length);
    void dispatch(const Poco::JSON::Object::Ptr& json, int version);
    void dispatchRequest(const Poco::JSON::Object::Ptr& json, int version);
    void dispatchResponse(const Poco::JSON::Object::Ptr& json);
    /// Caller holds mutex.
    void release(TransactionHolder& holder, bool ok);
    void watch();
    void checkConnectivity();
    void announceTask();
    bool announce();
    std::string serialise(const ApiMessageBuilder& message) const;

    Device& device;
    Poco::Logger& logger;
    std::atomic<vela::WebSocketConnection*> connection{nullptr};
    std::shared_ptr<CallbackGate> gate;
    std::function<void(Poco::JSON::Object::Ptr)> legacyHandler; // Protected by mutex.
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<TransactionHolder>> transactions;      // Protected by mutex.
    std::vector<std::chrono::steady_clock::time_point> reconnectTimes; // Protected by mutex; oldest first.
    std::condition_variable watchdogWake;
    std::shared_ptr<vela::ScheduledExecutor> executor;
    vela::TaskHandle announceHandle;
    vela::TaskHandle connectivityHandle;
    std::thread watchdog;
    std::atomic<bool> connectionAlive{false};
    std::atomic<bool> announceNeeded{false};
    std::atomic<bool> ready{false};
    bool firstConnect = true; // Protected by mutex.
    bool stopped = false;     // Protected by mutex.
};
