#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"

#include <functional>
#include <memory>
#include <string>

namespace vela {

/// A websocket client (ws, wss, http, https) that keeps itself connected: its
/// worker thread connects when asked, reconnects about 100 ms after every loss
/// (a failed attempt is retried every 30.5 s), answers PINGs and hands every
/// other received frame to the message callback. Callbacks run on the worker
/// thread, never under the lock, so they may call back into the connection.
/// The server certificate is not verified.
class VELA_API WebSocketConnection {
public:
    enum class Event { CONNECTED = 0, CONNECTING = 1 };
    enum class State { NOT_STARTED = 0, IDLE = 1, CONNECTING = 2, CONNECTED = 3, DISCONNECTING = 4 };

    /// Starts the worker; nothing connects before connect(). `timeoutSec`
    /// bounds the connect, the handshake and each send (0 or less: 20 s); a
    /// receive that waits that long without a frame drops the connection.
    /// Throws vela::InvalidArgumentsException for a scheme other than ws, wss,
    /// http or https or a URI without a host, and the TLS library's exception
    /// when the certificate or key cannot be loaded.
    WebSocketConnection(const std::string& uri, const std::string& certificateFile, const std::string& privateKeyFile,
                        int timeoutSec);
    /// Wakes and joins the worker (a stalled peer costs no wait); only a
    /// callback still running on the worker delays it.
    virtual ~WebSocketConnection();

    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    /// Starts connecting from NOT_STARTED or IDLE; logs an error otherwise.
    /// Never waits for the network.
    void connect();
    /// Drops the connection and reconnects. E_BADSTATE before connect().
    ReturnCode restart();
    bool isConnected() const;
    /// Sends one text frame; true only when every byte went out. False at once
    /// (and no log) when not connected; waits at most the timeout for a peer
    /// that does not read.
    bool sendMessage(const void* data, unsigned int length);

    /// Payload of every received frame but PING (text, binary, continuation,
    /// pong, close); the pointer is valid only during the call.
    void setMessageCallback(std::function<void(const void*, unsigned int)> callback);
    void setEventCallback(std::function<void(Event)> callback);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
