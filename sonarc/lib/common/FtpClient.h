#pragma once

#include "common/FtpControl.h"

#include "LowSpeedRule.h"

#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <string>

/// A small FTP client for downloads, in passive mode (EPSV, then PASV when
/// the server refuses it): every reply is read through FtpControl's bounds,
/// and every wait for data ends at the step time-out, the deadline or a
/// stop, and a transfer's data is under the low-speed rule. Throws
/// FtpConnectionError when the control connection is lost (nothing more can
/// be asked of it) and vela::InputOutputException when the server refuses a
/// request; the texts carry the server's reply line. Use on one thread.
class FtpClient {
public:
    /// Connects and reads the greeting.
    FtpClient(const Poco::Net::SocketAddress& server, const FtpWaits& waits);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void login(const std::string& username, const std::string& password);
    /// TYPE I: files arrive byte for byte.
    void setBinary();
    void changeDirectory(const std::string& path);

    /// Opens a data connection and asks for `path`; read it with receive()
    /// and end it with endDownload().
    void beginDownload(const std::string& path);
    /// What receive() answers besides a count of bytes.
    static constexpr long FAILED = -1;
    static constexpr long TOO_SLOW = -2;
    /// Reads at most `size` bytes of the download: how many came, 0 at its
    /// end, FAILED when the data connection failed or stayed silent for the
    /// step time-out, TOO_SLOW when the low-speed rule ended it.
    long receive(char* buffer, std::size_t size);
    /// Closes the data connection and reads the transfer's reply: throws
    /// vela::InputOutputException when it is no 2xx (a cut transfer's 426).
    void endDownload();

    /// Says goodbye; a server that does not answer costs at most a step.
    void quit() noexcept;

private:
    Poco::Net::SocketAddress passiveAddress();

    FtpControl control;
    Poco::Net::StreamSocket data;
    vela::LowSpeedRule pace;
    bool extendedPassive = true;
};
