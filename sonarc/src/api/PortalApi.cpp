/*
 * Carries the portal conversation over one websocket. Received bytes enter through a gate, are
 * parsed, and go by message type either to an operation's handler or to the caller whose
 * transaction has the same id. A sender that needs an answer sleeps on its transaction until the
 * answer, the watchdog thread, a change to not ready or the shutdown releases it. Two periodic
 * tasks check the connection and announce the device, which settles the API version and the key.
 * One mutex guards the transactions and the flags around them; it is let go before sending and
 * before running a handler or callback.
 */
#include "api/PortalApi.h"

#include "Keywords.h"
#include "api/DeviceRequests.h"
#include "common/ScalarText.h"
#include "timings/Timings.h"
#include "platform/Device.h"

#include "JsonUtil.h"
#include "QuotedText.h"
#include "Utf8Text.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ANNOUNCE_TIMEOUT_MS = 10000;
// Sleep between two scans of the transactions, so an expired one is released up to about this much
// after its deadline.
constexpr auto WATCHDOG_PERIOD = std::chrono::milliseconds(500);
constexpr unsigned int LARGE_MESSAGE_BYTES = 64 * 1024;

/// Gives the heap's free pages back to the system where the allocator can.
void releaseFreeHeap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Shows the last eight characters of a longer key: "0123456789ab" becomes ten asterisks and
// "456789ab". A key of eight characters or fewer gives the asterisks alone, since its tail would
// be the whole key.
std::string maskedKey(const std::string& key) {
    return "**********" + (key.size() > 8 ? key.substr(key.size() - 8) : std::string());
}

} // namespace

/// Lets the connection's callbacks reach the API only while it lives: the
/// destructor closes the gate, waiting for a callback under way.
class PortalApi::CallbackGate {
public:
    explicit CallbackGate(PortalApi* api) : api(api) {}
    // Runs `call` with the gate's mutex held, so calls through the gate go one at a time and
    // close() waits for the current one. Request handlers run inside such a call: a handler that
    // invoked a late answer on its own thread would lock this mutex twice.
    template <typename Call> void pass(Call call) {
        std::lock_guard<std::mutex> lock(mutex);
        if (api != nullptr) {
            call(*api);
        }
    }
    // Once this returns, no call is under way and later ones find a null pointer and do nothing.
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        api = nullptr;
    }

private:
    std::mutex mutex;
    PortalApi* api; // Protected by mutex.
};

// The default legacy handler does nothing, so handleMessage can call it before setLegacyHandler
// has been used.
PortalApi::PortalApi(Device& device, const std::shared_ptr<vela::ScheduledExecutor>& givenExecutor)
    : device(device),
      logger(Poco::Logger::get("api")),
      gate(std::make_shared<CallbackGate>(this)),
      legacyHandler([](Poco::JSON::Object::Ptr) {}),
      executor(givenExecutor ? givenExecutor : std::make_shared<vela::ScheduledExecutor>(1, 1, "portal-api")) {
    // Started in the body and not in the initialiser list: watch() uses the mutex, the
    // transactions and the condition variable at once, so all members must exist first.
    watchdog = std::thread([this] { watch(); });
    device.setStatusLed(true, false);
    connectivityHandle = executor->schedulePeriodic([this] { checkConnectivity(); }, 1000, 1000, "connectivity-check");
    announceHandle =
        executor->schedulePeriodic([this] { announceTask(); }, timings::milliseconds(Timing::portalAnnounceDelay),
                                   timings::milliseconds(Timing::portalAnnouncePeriod), "announce-task");
}

PortalApi::~PortalApi() {
    // The connection keeps its callbacks (replacing them waits for a
    // connection attempt); the closed gate makes them do nothing.
    gate->close();
    poco_information(logger, "stopping tasks...");
    // Stopped first: the watchdog then leaves its loop and aborts every
    // transaction, so that a task waiting for an answer ends at once.
    {
        // Set under the mutex: the watchdog tests the flag under the same mutex before it sleeps,
        // so the notification cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    watchdogWake.notify_all();
    executor->cancelTask(announceHandle, true);
    executor->cancelTask(connectivityHandle, true);
    poco_information(logger, "tasks finished, stopping worker thread...");
    // The watchdog has to be gone before the members it uses are destroyed; destroying a joinable
    // std::thread would also end the program.
    watchdog.join();
    poco_information(logger, "worker thead stopped.");
}

// `ws` must not be null. The pointer is stored before the callbacks are installed, so a callback
// that sends an answer already finds the connection. The callbacks hold the gate weakly: they do
// not keep it alive, and do nothing once it has gone.
void PortalApi::setPortalConnectionAdapter(vela::WebSocketConnection* ws) {
    connection = ws;
    std::weak_ptr<CallbackGate> weakGate = gate;
    ws->setMessageCallback([weakGate](const void* data, unsigned int length) {
        if (auto g = weakGate.lock()) {
            g->pass([&](PortalApi& api) { api.onWebSocketMessage(data, length); });
        }
    });
    ws->setEventCallback([weakGate](vela::WebSocketConnection::Event event) {
        if (auto g = weakGate.lock()) {
            g->pass([&](PortalApi& api) { api.onWebSocketEvent(event); });
        }
    });
}

// The returned function holds the gate and not this object, which is why it may outlive the API.
// While the API lives, the send runs inside the gate, so the destructor waits for it to end.
PortalApi::LateAnswer PortalApi::lateAnswer() {
    std::weak_ptr<CallbackGate> weakGate = gate;
    return [weakGate](const std::shared_ptr<ApiResponseBuilder>& answer) {
        if (!answer) {
            return;
        }
        if (auto g = weakGate.lock()) {
            g->pass([&](PortalApi& api) { api.sendText(answer->toString(0)); });
        }
    };
}

void PortalApi::setLegacyHandler(std::function<void(Poco::JSON::Object::Ptr)> handler) {
    std::lock_guard<std::mutex> lock(mutex);
    legacyHandler = std::move(handler);
}

// Going ready after a connection was made asks for an ANNOUNCE, because onWebSocketEvent asks for
// none while not ready. Before the first connection nothing is due yet: its CONNECTED event will
// ask. A repeated setReady(true) changes nothing.
void PortalApi::setReady(bool newReady) {
    std::lock_guard<std::mutex> lock(mutex);
    if (newReady && !ready && !firstConnect) {
        announceNeeded = true;
    }
    // Changed under the mutex, as sendRequest tests it and adds its transaction in one locked
    // step: no transaction can slip in behind the clearing below while the state is not ready.
    ready = newReady;
    if (!ready) {
        // The answers are discarded with every other message from now on:
        // nobody waits for one (the stop's last report, for one).
        for (const auto& holder : transactions) {
            poco_notice_f1(logger, "not ready: no reply can come for msg id='%s'", vela::quotedText(holder->id));
            release(*holder, false);
        }
        transactions.clear();
    }
}

std::string PortalApi::serialise(const ApiMessageBuilder& message) const {
    return vela::jsonToString(message.toJson(), 0);
}

// Registers the transaction, sends the text, then sleeps until something releases the holder.
// Registration comes first because the answer may arrive before sendText has returned, and
// dispatchResponse drops an answer without a transaction.
bool PortalApi::sendRequest(const ApiMessageBuilder& message, RequestResult& result) {
    auto holder = std::make_shared<TransactionHolder>();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            poco_error_f1(logger, "PortalApi is stopped. cannot send message id='%s'",
                          vela::quotedText(message.getId()));
            return false;
        }
        if (!ready) {
            poco_notice_f1(logger, "not ready: no reply can come for msg id='%s'", vela::quotedText(message.getId()));
            return false;
        }
        text = serialise(message);
        poco_debug_f1(logger, "creating transaction '%s'...", vela::quotedText(message.getId()));
        holder->id = message.getId();
        // Counted from before the send, so a slow send uses up part of the time. The default
        // timeoutMs of 0 expires at the watchdog's next scan, so callers set their own.
        holder->deadline = Clock::now() + std::chrono::milliseconds(result.timeoutMs);
        // Points at the caller's own record. That holds because this method does not return before
        // the holder is released, and each release is paired with removal from the list under the
        // same lock.
        holder->result = &result;
        transactions.push_back(holder);
    }
    // Sent without the mutex: a send may wait for the connection, and the
    // watchdog and the answers must go on meanwhile.
    const bool sent = sendText(text);
    std::unique_lock<std::mutex> lock(mutex);
    // The holder may have been released during the send, by the watchdog or by setReady(false).
    // Its result then stands, and the wait below ends at once.
    if (!sent && !holder->isReleased) {
        // No answer can come: the caller (the main loop, for its reports)
        // is not kept waiting for the time-out.
        poco_notice_f1(logger, "could not send msg id='%s'", vela::quotedText(holder->id));
        const auto pending = std::find(transactions.begin(), transactions.end(), holder);
        if (pending != transactions.end()) {
            transactions.erase(pending);
        }
        release(*holder, false);
        return false;
    }
    // Has no time limit of its own: the deadline is enforced by watch(), so the watchdog must be
    // running for a caller to get free. The predicate also covers a release that came before this
    // wait.
    holder->released.wait(lock, [&] { return holder->isReleased; });
    return result.ok;
}

// Does not look at the ready state: one-way messages go out while received ones are discarded. No
// transaction is made, so a RESPONSE to such a message is logged and dropped.
bool PortalApi::sendMessage(const ApiMessageBuilder& message) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            poco_error_f1(logger, "PortalApi is stopped. cannot send message id='%s'",
                          vela::quotedText(message.getId()));
            return false;
        }
    }
    return sendText(serialise(message));
}

bool PortalApi::sendText(const std::string& message) {
    // A text frame must be UTF-8 or the portal fails the connection; names
    // and errors from servers and stations may be Latin-1.
    const std::string text = vela::utf8JsonText(message);
    poco_debug_f1(logger, "sending message:\n%s\n", vela::quotedText(text));
    // Read once, so that the test and the send use the same connection. It can still drop between
    // the two; the result is then whatever sendMessage reports.
    vela::WebSocketConnection* ws = connection.load();
    if (ws == nullptr || !ws->isConnected()) {
        return false;
    }
    // The length is that of the converted text, which can differ from the message's: a Latin-1
    // letter takes two bytes in UTF-8.
    return ws->sendMessage(text.data(), static_cast<unsigned int>(text.size()));
}

void PortalApi::setOnConnected(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    onConnected = std::move(callback);
}

// The watchdog prunes the list once per prune period and not at this call, so entries slightly
// past the memory time can still be counted.
int PortalApi::getReconnectCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(reconnectTimes.size());
}

void PortalApi::onWebSocketMessage(const void* data, unsigned int length) {
    if (length == 0) {
        poco_trace(logger, "discarding empty message.");
        return;
    }
    // The bytes stay in the connection's buffer during this call: a copy of
    // the text lives only while it is parsed or logged.
    const char* const bytes = static_cast<const char*>(data);
    poco_debug_f1(logger, "got message:\n%s\n", vela::quotedText(std::string(bytes, length)));
    if (!ready) {
        poco_notice_f1(logger, "state is NOT READY. Discarding message:\n%s\n",
                       vela::quotedText(std::string(bytes, length)));
        return;
    }
    // Exceptions end here, so a malformed message or a throwing handler costs one log entry and
    // does not unwind into the connection's code. Poco::Exception comes first because it derives
    // from std::exception and carries a code as well.
    try {
        handleMessage(bytes, length);
    } catch (const Poco::Exception& e) {
        poco_error_f3(logger, "exception handling message: code=%d msg='%s'. recv msg:\n%s\n", e.code(),
                      vela::quotedText(e.displayText()), vela::quotedText(std::string(bytes, length)));
    } catch (const std::exception& e) {
        poco_error_f2(logger, "exception parsing message: '%s'. recv msg:\n%s\n", vela::quotedText(e.what()),
                      vela::quotedText(std::string(bytes, length)));
    }
    // Comes after handleMessage has returned and dropped its own references to the tree; trimming
    // earlier would find those pages still in use. A message that ended in an exception gets here
    // too.
    if (length >= LARGE_MESSAGE_BYTES) {
        // The parsed tree of a large message (a long channel list) took many
        // times its size, now free but still held by the allocator.
        releaseFreeHeap();
    }
}

// A message without "apiVersion" goes to the legacy handler, whatever else it holds. A version
// that does not convert to an integer throws, which onWebSocketMessage logs.
void PortalApi::handleMessage(const char* bytes, std::size_t length) {
    const Poco::JSON::Object::Ptr json = vela::jsonParse(std::string(bytes, length));
    if (json.isNull()) {
        poco_error_f1(logger, "failed to parse into JSON:\n%s\n", vela::quotedText(std::string(bytes, length)));
        return;
    }
    if (!json->has("apiVersion")) {
        poco_trace(logger, "message does not have 'apiVersion'. trying legacy handler");
        std::function<void(Poco::JSON::Object::Ptr)> handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Copied under the mutex and called after it is let go, so the handler may call
            // methods that lock it, such as sendMessage.
            handler = legacyHandler;
        }
        handler(json);
        return;
    }
    dispatch(json, json->get("apiVersion").convert<int>());
}

void PortalApi::dispatch(const Poco::JSON::Object::Ptr& json, int version) {
    const std::string type = scalarText(json->get("messageType"));
    if (type == ApiMessageType::REQUEST.tag) {
        dispatchRequest(json, version);
    } else if (type == ApiMessageType::RESPONSE.tag) {
        dispatchResponse(json);
    } else {
        poco_error_f1(logger, "unknown message type: '%s'", vela::quotedText(type));
    }
}

// A request with another version than the selected one is answered with an UNSUPPORTED error,
// whereas an unknown operation is merely logged and the portal gets no answer.
void PortalApi::dispatchRequest(const Poco::JSON::Object::Ptr& json, int version) {
    const auto request = std::make_shared<const ApiMessageReader>(json);
    if (version != selectedApiVersion) {
        poco_notice_f2(logger, "message has invalid api version: %d msg:\n%s\n", version,
                       vela::quotedText(request->toString(0)));
        const ApiResponseBuilder refusal(request, ApiResult::ERROR, "invalid API version", ApiResultCode::UNSUPPORTED);
        sendText(refusal.toString(0));
        return;
    }
    RequestHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        poco_debug_f1(logger, "looking up handler for REQUEST.%s", vela::quotedText(request->getOperation()));
        const auto found = handlers.find(request->getOperation());
        if (found != handlers.end()) {
            // The copy lets the handler run without the mutex. A slow handler then holds up
            // neither the watchdog nor other senders, and it may itself use sendMessage.
            handler = found->second;
        }
    }
    if (!handler) {
        poco_notice_f1(logger, "no handler found for operation='%s'", vela::quotedText(request->getOperation()));
        return;
    }
    poco_debug(logger, "calling handler...");
    if (const std::shared_ptr<ApiResponseBuilder> response = handler(request)) {
        poco_debug(logger, "handler provided response. sending..");
        sendText(response->toString(0));
    }
}

void PortalApi::dispatchResponse(const Poco::JSON::Object::Ptr& json) {
    const auto response = std::make_shared<ApiResponseReader>(json);
    // The ANNOUNCE answer is exempt because its version is what announce() chooses from. If the
    // device speaks 5 and the server answers with 4, the selected version is still 5 here, and the
    // test would drop the answer. Any other response dropped here leaves its caller waiting until
    // the time-out.
    if (response->getApiVersion() != selectedApiVersion && response->getOperation() != PortalOperationOut::ANNOUNCE) {
        poco_error_f1(logger, "response (not ANNOUNCE) has bad apiVersion: %d", response->getApiVersion());
        poco_notice_f1(logger, "message was:\n%s\n", vela::quotedText(response->toString(0)));
        return;
    }
    poco_debug_f1(logger, "matching response '%s' to transaction...", vela::quotedText(response->getId()));
    std::lock_guard<std::mutex> lock(mutex);
    // The id alone decides; the operation is not compared. An answer that comes after its time-out
    // finds no entry, since the watchdog has removed it.
    const auto found = std::find_if(transactions.begin(), transactions.end(),
                                    [&](const auto& holder) { return holder->id == response->getId(); });
    if (found == transactions.end()) {
        poco_notice_f1(logger, "no transaction found for response with id '%s'", vela::quotedText(response->getId()));
        return;
    }
    (*found)->result->response = response;
    // The response is stored before the release, and both happen under the mutex: the woken caller
    // sees them together. After the unlock its record may be gone, so nothing here may touch it
    // later.
    release(**found, true);
    transactions.erase(found);
}

// Wakes the caller but leaves the holder in the list; whoever calls this also removes it before
// unlocking. The flag is set before the notification because sendRequest's wait tests it.
void PortalApi::release(TransactionHolder& holder, bool ok) {
    holder.result->ok = ok;
    holder.isReleased = true;
    holder.released.notify_all();
}

// Holds the mutex except while it sleeps in wait_for, so each scan sees a steady list. It also
// forgets old reconnections, and at shutdown releases whoever still waits.
void PortalApi::watch() {
    Clock::time_point nextPrune = Clock::now() + timings::get(Timing::portalPrunePeriod);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped) {
        const Clock::time_point now = Clock::now();
        for (auto it = transactions.begin(); it != transactions.end();) {
            // With a time-out of 2000 ms the release comes between about 2000 and 2500 ms,
            // depending on where the deadline falls between two scans.
            if ((*it)->deadline < now) {
                poco_notice_f1(logger, "no reply received for msg id='%s'. signalling caller",
                               vela::quotedText((*it)->id));
                release(**it, false);
                it = transactions.erase(it);
            } else {
                ++it;
            }
        }
        if (now > nextPrune) {
            const Clock::time_point oldest = now - timings::get(Timing::portalReconnectMemory);
            // The times are in ascending order, so the first one young enough marks the end of the
            // part to erase. When all are too old, find_if gives end() and the list is emptied.
            reconnectTimes.erase(reconnectTimes.begin(),
                                 std::find_if(reconnectTimes.begin(), reconnectTimes.end(),
                                              [&](Clock::time_point t) { return t >= oldest; }));
            nextPrune = now + timings::get(Timing::portalPrunePeriod);
        }
        watchdogWake.wait_for(lock, WATCHDOG_PERIOD, [this] { return stopped; });
    }
    poco_information(logger, "portal API shutting down. aborting current transactions...");
    // The last release: sendRequest tests `stopped` under this mutex before adding, so no
    // transaction can join the list after this loop.
    for (const auto& holder : transactions) {
        poco_notice_f1(logger, "aborting transaction id='%s'...", vela::quotedText(holder->id));
        release(*holder, false);
    }
    transactions.clear();
}

void PortalApi::onWebSocketEvent(vela::WebSocketConnection::Event event) {
    switch (event) {
    case vela::WebSocketConnection::Event::CONNECTED: {
        std::lock_guard<std::mutex> lock(mutex);
        // The first connection is not a reconnection, so it leaves no entry in reconnectTimes.
        if (firstConnect) {
            firstConnect = false;
        } else {
            reconnectTimes.push_back(Clock::now());
        }
        if (ready) {
            announceNeeded = true;
        }
        return;
    }
    case vela::WebSocketConnection::Event::CONNECTING:
        device.apiKey = "";
        return;
    }
    poco_error_f1(logger, "unhandled websocket event: %d", static_cast<int>(event));
}

void PortalApi::checkConnectivity() {
    vela::WebSocketConnection* ws = connection.load();
    if (ws == nullptr) {
        return;
    }
    if (ws->isConnected()) {
        connectionAlive = true;
        return;
    }
    // Once per drop: the flag's edge, not every second the connection is down.
    if (connectionAlive.exchange(false)) {
        poco_warning(logger, "portal appears to be DEAD --> BLINKING LED.");
        (void)ws->restart();
        device.setStatusLed(true, false);
    }
}

void PortalApi::announceTask() {
    // Cleared before trying, so that a reconnection during the attempt keeps
    // the next one due.
    if (!announceNeeded.exchange(false)) {
        return;
    }
    if (!announce()) {
        announceNeeded = true;
        poco_debug(logger, "ANNOUNCE failed. will keep trying...");
        return;
    }
    poco_information_f1(logger, "successful ANNOUNCE. apiKey='%s'", maskedKey(device.apiKey.get()));
    poco_warning(logger, "portal is ALIVE --> STATIC LED.");
    device.setStatusLed(true, true);
    std::function<void()> callback;
    std::function<void()> report;
    {
        // Both functions are copied under the mutex and called without it: they may send requests,
        // and sendRequest locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex);
        report = sendConnectReport;
        callback = onConnected;
    }
    if (report) {
        report();
    }
    if (callback) {
        poco_notice(logger, "Will send current Metadata (if available)");
        callback();
    }
}

// Describes the device, sends ANNOUNCE and takes the API version and the key from the answer.
// False leads announceTask to try again at its next period. It blocks for the answer, so it must
// run on the executor and not on the websocket thread.
bool PortalApi::announce() {
    // A fresh negotiation starts from the device's own version, not from the one agreed with the
    // previous connection. Until the answer comes, dispatchRequest refuses requests with any other
    // version.
    selectedApiVersion = DEVICE_API_VERSION;
    AnnounceInfo info;
    try {
        info.fwVersion = device.getSystemVersion();
        info.macAddress = device.getMacAddress();
        info.ipAddress = device.getIpAddress();
        info.baseBoard = device.getMachineModelName();
        info.priorityUrl = device.getPriorityUrl();
        info.portalUrl = device.getPortalUrl();
        info.rtpEnable = device.getRtpOutConfig(info.rtpUrl, info.rtpAudioFormat);
        info.upTime = device.getUptime();
        info.appTime = device.getRunningTime();
    } catch (const Poco::Exception& e) {
        poco_error_f1(logger, "cannot describe the device: %s", vela::quotedText(e.displayText()));
        return false;
    } catch (const std::exception& e) {
        poco_error_f1(logger, "cannot describe the device: %s", vela::quotedText(e.what()));
        return false;
    }
    const ReqAnnounce request(newMessageId(), info);
    RequestResult result;
    result.timeoutMs = ANNOUNCE_TIMEOUT_MS;
    if (!sendRequest(request, result)) {
        poco_error(logger, "failed to announce to portal.");
        return false;
    }
    // The response is set here: sendRequest returns true only after dispatchResponse has stored
    // one.
    const int server = result.response->getApiVersion();
    // The lower of the two: device 5 and server 4 give 4, device 5 and server 7 give 5.
    const int selected = std::min(server, DEVICE_API_VERSION);
    selectedApiVersion = selected;
    poco_information_f3(logger, "Selecting API version: device=%d server=%d selected=%d", DEVICE_API_VERSION, server,
                        selected);
    try {
        const Poco::JSON::Object::Ptr& data = result.response->getData();
        if (data.isNull()) {
            // Thrown to share the log and the false result of the handler below.
            throw Poco::NotFoundException("ANNOUNCE response without data");
        }
        device.apiKey = scalarText(data->get("apiKey"));
        return true;
    } catch (const Poco::Exception& e) {
        poco_error_f3(logger, "exception getting apiKey. name='%s' code=%d msg='%s'", std::string(e.name()), e.code(),
                      e.message());
        return false;
    }
}
