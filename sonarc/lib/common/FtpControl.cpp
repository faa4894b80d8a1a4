/*
 * Opens a control connection, sends commands over it and turns the incoming bytes into replies,
 * with a limit on every wait. Bytes go from the socket into `pending`; readLine() cuts lines from
 * it and readReply() joins them until the line that ends the reply. Both reading and connecting
 * wait in waitFor(), which polls in short slices so that a stop or the deadline is noticed. fail()
 * closes the socket and sets `broken`, after which command() and readReply() throw at once. A
 * reply does not say which command it answers, so each must be read before the next command is
 * sent.
 */
#include "common/FtpControl.h"

#include "LogRedaction.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketImpl.h>

#include <algorithm>
#include <cstring>

namespace {

using Clock = FtpWaits::Clock;

// How often a wait looks at the stop flag.
constexpr std::chrono::milliseconds STOP_CHECK{100};
constexpr std::size_t SHOWN_LINE = 200;

/// `line` cut to SHOWN_LINE bytes, its passwords masked before the cut so
/// that none is left half shown.
std::string shownLine(const std::string& line) {
    const std::string masked = vela::redactPasswords(line);
    return masked.size() > SHOWN_LINE ? masked.substr(0, SHOWN_LINE) + "..." : masked;
}

// Rounds up, so that a short time-out does not read as "0 s": 1500 ms gives (1500 + 999) / 1000 =
// 2 s, and 1 ms gives 1 s.
std::string secondsText(std::chrono::milliseconds duration) {
    return std::to_string((duration.count() + 999) / 1000) + " s";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// The code of a reply's first line, and whether more lines follow; 0 for a
/// line that begins no reply.
int codeOf(const std::string& line, bool& more) {
    // Three digits alone are a valid line, as some servers send no text; "2267" is not, because
    // its fourth character is neither a blank nor a dash. `more` is left as it was when 0 is
    // returned.
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return 0;
    }
    more = line.size() > 3 && line[3] == '-';
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

} // namespace

std::string FtpReply::firstLine() const {
    return shownLine(text.substr(0, text.find('\n')));
}

// connect() is static because it runs while the members are still being built. The copy in
// `limits` still refers to the caller's stop flag, which must outlive this object. A 1xx greeting
// is refused too, not waited out.
FtpControl::FtpControl(const Poco::Net::SocketAddress& server, const FtpWaits& waits)
    : server(server),
      limits(waits),
      socket(connect(server, waits)) {
    const FtpReply greeting = readReply("greeting");
    if (!greeting.isCompletion()) {
        fail("FTP server not ready: " + greeting.firstLine());
    }
}

FtpControl::~FtpControl() {
    close();
}

void FtpControl::close() noexcept {
    // Set before the close, so that commands are refused even when closing throws.
    broken = true;
    try {
        socket.close();
    } catch (const Poco::Exception&) {
        // Closed already.
    }
}

// The connection is closed before the throw: the unread rest of a bad reply would otherwise be
// taken for the answer to the next command.
void FtpControl::fail(const std::string& text) {
    close();
    throw FtpConnectionError(text);
}

FtpReply FtpControl::command(const std::string& verb, const std::string& argument) {
    if (broken) {
        throw FtpConnectionError("FTP " + verb + ": the connection was given up");
    }
    const std::string line = (argument.empty() ? verb : verb + " " + argument) + "\r\n";
    try {
        // A command is far smaller than the socket's buffer: the send does
        // not wait on the server.
        socket.sendBytes(line.data(), static_cast<int>(line.size()));
    } catch (const Poco::Exception& e) {
        fail("FTP " + verb + ": " + e.displayText());
    }
    return readReply(verb);
}

// Also usable without a command before it, for requests that are answered twice, such as a
// transfer with its 150 at the start and 226 at the end.
FtpReply FtpControl::readReply(const std::string& what) {
    if (broken) {
        throw FtpConnectionError("FTP " + what + ": the connection was given up");
    }
    // One end for all lines of the reply: a server that trickles single bytes gains no time by it.
    // When the deadline is the nearer limit, waitFor() throws for it and does not report
    // TIMED_OUT.
    const Clock::time_point end = std::min(Clock::now() + limits.stepTimeout, limits.deadline);
    FtpReply reply;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    bool more = false;
    do {
        if (lines == MAX_REPLY_LINES) {
            fail("FTP " + what + ": reply of more than " + std::to_string(MAX_REPLY_LINES) + " lines");
        }
        const std::string line = readLine(bytes, end, what);
        ++lines;
        if (lines == 1) {
            reply.code = codeOf(line, more);
            if (reply.code == 0) {
                fail("FTP " + what + ": malformed reply '" + shownLine(line) + "'");
            }
        } else {
            // Only the reply's own code followed by a blank ends it.
            bool next = false;
            // After "230-Welcome", the lines "230-Rules", "220 x" and plain text (code 0) all
            // continue the reply; "230 Done" ends it.
            more = codeOf(line, next) != reply.code || next;
            reply.text += '\n';
        }
        reply.text += line;
    } while (more);
    return reply;
}

std::string FtpControl::readLine(std::size_t& bytes, Clock::time_point end, const std::string& what) {
    const std::size_t room = MAX_REPLY_BYTES - bytes;
    std::size_t newline;
    while ((newline = pending.find('\n')) == std::string::npos) {
        if (pending.size() >= room) {
            fail("FTP " + what + ": reply longer than " + std::to_string(MAX_REPLY_BYTES / 1024) + " KiB");
        }
        if (waitFor(socket, Poco::Net::Socket::SELECT_READ, end, limits, what) == Wait::TIMED_OUT) {
            fail("FTP " + what + ": Timeout, no complete reply within " + secondsText(limits.stepTimeout));
        }
        char buffer[4096];
        int received = 0;
        try {
            // Asking for no more than the room left keeps `pending` within the reply's limit. The
            // size is at least 1 here, so a result of 0 can only mean that the server closed the
            // connection.
            received = socket.receiveBytes(buffer, static_cast<int>(std::min(sizeof buffer, room - pending.size())));
        } catch (const Poco::Exception& e) {
            fail("FTP " + what + ": " + e.displayText());
        }
        if (received <= 0) {
            fail("FTP " + what + ": the server closed the connection in the middle of a reply");
        }
        pending.append(buffer, static_cast<std::size_t>(received));
    }
    if (newline >= room) {
        fail("FTP " + what + ": reply longer than " + std::to_string(MAX_REPLY_BYTES / 1024) + " KiB");
    }
    // The line end counts too. `bytes` thus stays at or below MAX_REPLY_BYTES, and the subtraction
    // that gives `room` cannot wrap around.
    bytes += newline + 1;
    // A bare "\n" is accepted as a line end as well: "220 a\r\n" has its newline at 6 and a "\r"
    // at 5, so 5 bytes are kept.
    const std::size_t length = newline > 0 && pending[newline - 1] == '\r' ? newline - 1 : newline;
    std::string line = pending.substr(0, length);
    pending.erase(0, newline + 1);
    return line;
}

Poco::Net::StreamSocket FtpControl::connect(const Poco::Net::SocketAddress& address, const FtpWaits& waits) {
    const std::string what = "connection to " + address.toString();
    Poco::Net::StreamSocket socket;
    try {
        // Connects without blocking, so that the wait for the server happens in waitFor() and can
        // be stopped.
        socket.connectNB(address);
    } catch (const Poco::Exception& e) {
        throw vela::InputOutputException(what + ": " + e.displayText());
    }
    const int mode = Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR;
    if (waitFor(socket, mode, std::min(Clock::now() + waits.stepTimeout, waits.deadline), waits, what) ==
        Wait::TIMED_OUT) {
        throw vela::InputOutputException(what + ": Timeout after " + secondsText(waits.stepTimeout));
    }
    // Readiness only says that the attempt is over, a refused connection included; the socket's
    // pending error tells how it ended.
    const int error = socket.impl()->socketError();
    if (error != 0) {
        throw vela::InputOutputException(what + ": " + std::strerror(error));
    }
    // Later sends and receives expect a blocking socket; the time-outs set below bound the calls
    // that no waitFor() precedes, such as the send in command().
    socket.setBlocking(true);
    const Poco::Timespan timeout(std::chrono::microseconds(waits.stepTimeout).count());
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    return socket;
}

FtpControl::Wait FtpControl::waitFor(const Poco::Net::Socket& socket, int mode, Clock::time_point end,
                                     const FtpWaits& waits, const std::string& what) {
    for (;;) {
        // Stop and deadline are checked before `end`, so they throw even when the step has run out
        // at the same moment.
        if (waits.stop.load()) {
            throw FtpConnectionError("FTP " + what + ": stopped");
        }
        const Clock::time_point now = Clock::now();
        if (now >= waits.deadline) {
            throw FtpConnectionError("FTP " + what + ": the deadline for the FTP work passed");
        }
        if (now >= end) {
            return Wait::TIMED_OUT;
        }
        // With 30 ms left the poll takes 30 ms, with 5 s left it takes 100 ms and the loop looks
        // at the flag again.
        const auto slice = std::min<Clock::duration>(end - now, STOP_CHECK);
        if (socket.poll(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(slice).count()), mode)) {
            return Wait::READY;
        }
    }
}
