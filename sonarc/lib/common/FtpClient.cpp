/*
 * Fetches files over FTP in passive mode, with commands on the control connection and file bytes
 * on a separate connection for each download. A download runs from beginDownload() through
 * repeated receive() calls to endDownload(), which takes the server's closing reply off the
 * control connection before another command is sent. Refused commands throw, while receive()
 * reports timeouts and failed reads through its return value.
 */
#include "common/FtpClient.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdio>

namespace {

using Clock = FtpWaits::Clock;

constexpr int EXTENDED_PASSIVE_OK = 229;
constexpr int PASSIVE_OK = 227;

/// The port of an EPSV reply's "(|||port|)"; 0 when there is none.
int extendedPassivePort(const std::string& text) {
    // In "(|||6446|)" the character after the bracket is the delimiter, it must appear three
    // times, and the digits start four places after the bracket. The size check keeps all these
    // reads inside the text.
    const std::size_t open = text.find('(');
    if (open == std::string::npos || open + 4 >= text.size()) {
        return 0;
    }
    const char delimiter = text[open + 1];
    if (text[open + 2] != delimiter || text[open + 3] != delimiter) {
        return 0;
    }
    int port = 0;
    std::size_t i = open + 4;
    // Stops as soon as the value passes 65535, so a long run of digits cannot overflow the int.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535; ++i) {
        port = port * 10 + (text[i] - '0');
    }
    return i < text.size() && text[i] == delimiter && port <= 65535 ? port : 0;
}

/// The port of a PASV reply's "h1,h2,h3,h4,p1,p2"; 0 when there is none.
int passivePort(const std::string& text) {
    // The search starts past a leading "227 ", whose digits would otherwise be taken for the first
    // number.
    const std::size_t start = text.find_first_of("0123456789", 4);
    unsigned value[6];
    if (start == std::string::npos || std::sscanf(text.c_str() + start, "%u,%u,%u,%u,%u,%u", &value[0], &value[1],
                                                  &value[2], &value[3], &value[4], &value[5]) != 6) {
        return 0;
    }
    if (std::any_of(std::begin(value), std::end(value), [](unsigned v) { return v > 255; })) {
        return 0;
    }
    // High byte first: "10,0,0,5,195,80" gives 195 * 256 + 80 = 50000.
    return static_cast<int>(value[4] * 256 + value[5]);
}

} // namespace

FtpClient::FtpClient(const Poco::Net::SocketAddress& server, const FtpWaits& waits) : control(server, waits) {}

FtpClient::~FtpClient() {
    try {
        data.close();
    } catch (const Poco::Exception&) {
        // Never opened.
    }
}

void FtpClient::login(const std::string& username, const std::string& password) {
    FtpReply reply = control.command("USER", username);
    // A server may accept the user name alone; the password is sent only when it asks for more.
    if (reply.isIntermediate()) {
        reply = control.command("PASS", password);
    }
    if (!reply.isCompletion()) {
        throw vela::InputOutputException("FTP login denied: " + reply.firstLine());
    }
}

void FtpClient::setBinary() {
    const FtpReply reply = control.command("TYPE", "I");
    if (!reply.isCompletion()) {
        throw vela::InputOutputException("FTP cannot set the binary type: " + reply.firstLine());
    }
}

void FtpClient::changeDirectory(const std::string& path) {
    const FtpReply reply = control.command("CWD", path);
    if (!reply.isCompletion()) {
        throw vela::InputOutputException("FTP cannot change to directory '" + path + "': " + reply.firstLine());
    }
}

Poco::Net::SocketAddress FtpClient::passiveAddress() {
    // The data connection goes to the host of the control connection
    // whatever a PASV reply names: it may be a private address behind a
    // NAT, or another host altogether.
    const Poco::Net::IPAddress host = control.serverAddress().host();
    if (extendedPassive) {
        const FtpReply reply = control.command("EPSV");
        if (reply.code == EXTENDED_PASSIVE_OK) {
            const int port = extendedPassivePort(reply.text);
            if (port == 0) {
                throw vela::InputOutputException("FTP malformed EPSV reply: " + reply.firstLine());
            }
            return Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port));
        }
        // Remembered for this client, so later downloads go straight to PASV. A 229 reply that
        // cannot be parsed throws above instead of falling back.
        extendedPassive = false;
    }
    const FtpReply reply = control.command("PASV");
    if (reply.code != PASSIVE_OK) {
        throw vela::InputOutputException("FTP passive mode refused: " + reply.firstLine());
    }
    const int port = passivePort(reply.text);
    if (port == 0) {
        throw vela::InputOutputException("FTP malformed PASV reply: " + reply.firstLine());
    }
    return Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port));
}

void FtpClient::beginDownload(const std::string& path) {
    // The data connection is opened before RETR is sent, since in passive mode the server listens
    // and the client connects.
    data = FtpControl::connect(passiveAddress(), control.waits());
    const FtpReply reply = control.command("RETR", path);
    if (!reply.isPreliminary()) {
        data.close();
        throw vela::InputOutputException("FTP cannot download '" + path + "': " + reply.firstLine());
    }
    // The low-speed window starts afresh here, so the time spent on setting up the transfer is not
    // held against it.
    pace = vela::LowSpeedRule(control.waits().lowSpeedWindow);
}

long FtpClient::receive(char* buffer, std::size_t size) {
    const FtpWaits& waits = control.waits();
    // The wait ends at whichever comes first: the step timeout counted from now, the deadline of
    // the whole work, or the point where the low-speed rule runs out.
    const Clock::time_point end = std::min({Clock::now() + waits.stepTimeout, waits.deadline, pace.deadline()});
    if (FtpControl::waitFor(data, Poco::Net::Socket::SELECT_READ, end, waits, "RETR data") ==
        FtpControl::Wait::TIMED_OUT) {
        // The low-speed rule has precedence: once its deadline has passed the result is TOO_SLOW,
        // even if another limit has passed as well.
        return Clock::now() >= pace.deadline() ? TOO_SLOW : FAILED;
    }
    int received = 0;
    try {
        received = data.receiveBytes(buffer, static_cast<int>(size));
    } catch (const Poco::Exception&) {
        return FAILED;
    }
    if (received > 0) {
        pace.arrived(static_cast<std::uint64_t>(received));
    }
    // 0 means that the server closed the data connection, which is how the file ends. It does not
    // prove the file whole; endDownload() has the server's verdict.
    return received;
}

void FtpClient::endDownload() {
    try {
        data.close();
    } catch (const Poco::Exception&) {
        // Closed by a failed read.
    }
    // The second reply to RETR, after the preliminary one read in beginDownload(). Only a
    // completion code makes the transfer count as successful.
    const FtpReply reply = control.readReply("RETR");
    if (!reply.isCompletion()) {
        throw vela::InputOutputException("FTP transfer failed: " + reply.firstLine());
    }
}

void FtpClient::quit() noexcept {
    try {
        control.command("QUIT");
    } catch (const std::exception&) {
        // The files are in; how the server parts does not matter.
    }
    // Reached after a failed QUIT too, so the control connection is closed either way.
    control.close();
}
