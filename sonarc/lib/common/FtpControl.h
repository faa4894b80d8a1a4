#pragma once

#include "Exception.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

/// A control connection that can serve no further command: the server cut
/// it, sent an overlong or malformed reply or none in time, the work's
/// deadline passed, or the owner stopped it.
class FtpConnectionError : public vela::InputOutputException {
public:
    using vela::InputOutputException::InputOutputException;
};

/// One reply of an FTP server: its three-digit code and its lines, joined
/// with "\n" and without their line ends.
struct FtpReply {
    int code = 0;
    std::string text;

    bool isPreliminary() const noexcept { return code / 100 == 1; }
    bool isCompletion() const noexcept { return code / 100 == 2; }
    bool isIntermediate() const noexcept { return code / 100 == 3; }
    /// The first line, cut to a length an error text can carry.
    std::string firstLine() const;
};

/// How long an FTP dialog may wait, and what ends it early.
struct FtpWaits {
    using Clock = std::chrono::steady_clock;

    /// For a connection, a whole reply, one block of data.
    std::chrono::milliseconds stepTimeout;
    /// A transfer's data that brings less than vela::LowSpeedRule::MIN_BYTES
    /// within it is given up.
    std::chrono::milliseconds lowSpeedWindow;
    /// For all the work on the server, connections and transfers included.
    Clock::time_point deadline;
    /// Set from another thread: every wait ends within a fraction of a second.
    const std::atomic<bool>& stop;
};

/// The control connection of an FTP session (RFC 959). Every reply is read
/// here, within bounds: the end of the stream ends a reply with an error, a
/// reply longer than MAX_REPLY_BYTES or MAX_REPLY_LINES is refused, and a
/// whole reply must come within the step time-out. Every failure of the
/// connection throws FtpConnectionError; use on one thread.
class FtpControl {
public:
    static constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_REPLY_LINES = 1000;

    /// Connects to `server` and reads its greeting, which must be 2xx;
    /// throws FtpConnectionError otherwise.
    FtpControl(const Poco::Net::SocketAddress& server, const FtpWaits& waits);
    ~FtpControl();
    FtpControl(const FtpControl&) = delete;
    FtpControl& operator=(const FtpControl&) = delete;

    /// Sends `verb` and its argument (none when empty) and reads the reply;
    /// an error text names the verb only, never the argument.
    FtpReply command(const std::string& verb, const std::string& argument = "");
    /// Reads the next reply, for `what` (the verb it answers).
    FtpReply readReply(const std::string& what);

    /// Opens a connection to `address` within the step time-out; throws
    /// FtpConnectionError for a stop or the deadline and
    /// vela::InputOutputException for a refused or late connection.
    static Poco::Net::StreamSocket connect(const Poco::Net::SocketAddress& address, const FtpWaits& waits);
    enum class Wait { READY, TIMED_OUT };
    /// Waits until `socket` can be read (SELECT_READ) or written, at most
    /// until `end`; throws FtpConnectionError for a stop or the deadline.
    static Wait waitFor(const Poco::Net::Socket& socket, int mode, FtpWaits::Clock::time_point end,
                        const FtpWaits& waits, const std::string& what);

    const Poco::Net::SocketAddress& serverAddress() const noexcept { return server; }
    const FtpWaits& waits() const noexcept { return limits; }
    /// Closes the connection without a word; later commands throw.
    void close() noexcept;

private:
    /// The next line without its end; `bytes`, what the reply took so far,
    /// grows by the line's.
    std::string readLine(std::size_t& bytes, FtpWaits::Clock::time_point end, const std::string& what);
    [[noreturn]] void fail(const std::string& text);

    const Poco::Net::SocketAddress server;
    const FtpWaits limits;
    Poco::Net::StreamSocket socket;
    std::string pending; // received, not yet read as a reply
    bool broken = false;
};
