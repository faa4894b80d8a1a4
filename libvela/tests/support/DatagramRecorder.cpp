#include "DatagramRecorder.h"

#include "Eventually.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vela::test {

namespace {

int bindUdp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot bind UDP port " + std::to_string(port) + ": " + reason);
    }
    return fd;
}

/// When the kernel received the datagram, on the monotonic clock: the time
/// this thread read it would move with how long a busy machine held it off.
std::chrono::steady_clock::time_point arrivalOf(msghdr& message) {
    const auto now = std::chrono::steady_clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec received{};
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
            const auto waited = std::chrono::system_clock::now().time_since_epoch() -
                                (std::chrono::seconds(received.tv_sec) + std::chrono::nanoseconds(received.tv_nsec));
            return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::max(waited, std::chrono::system_clock::duration::zero()));
        }
    }
    return now;
}

} // namespace

DatagramRecorder::DatagramRecorder(const std::vector<std::uint16_t>& ports) : datagrams(ports.size()) {
    try {
        for (const std::uint16_t port : ports) {
            sockets.push_back(bindUdp(port));
            const int on = 1;
            ::setsockopt(sockets.back(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        }
    } catch (...) {
        for (const int fd : sockets)
            ::close(fd);
        throw;
    }
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        for (const int fd : sockets)
            ::close(fd);
        throw std::runtime_error("pipe failed");
    }
    receiver = std::thread([this] { receive(); });
}

DatagramRecorder::~DatagramRecorder() {
    const char stop = 0;
    static_cast<void>(::write(stopPipe[1], &stop, 1));
    receiver.join();
    for (const int fd : sockets)
        ::close(fd);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

void DatagramRecorder::receive() {
    std::vector<pollfd> polled;
    for (const int fd : sockets)
        polled.push_back({fd, POLLIN, 0});
    polled.push_back({stopPipe[0], POLLIN, 0});
    char buffer[65536];
    for (;;) {
        if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR)
            return;
        if (polled.back().revents != 0)
            return;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if ((polled[i].revents & POLLIN) == 0)
                continue;
            for (;;) {
                iovec data{buffer, sizeof buffer};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr message{};
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t size = ::recvmsg(sockets[i], &message, 0);
                if (size < 0)
                    break;
                const auto arrival = arrivalOf(message);
                std::lock_guard<std::mutex> lock(mutex);
                datagrams[i].push_back({arrival, std::string(buffer, static_cast<std::size_t>(size))});
            }
        }
    }
}

std::vector<DatagramRecorder::Datagram> DatagramRecorder::received(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    return datagrams.at(index);
}

std::size_t DatagramRecorder::count(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    return datagrams.at(index).size();
}

namespace {

std::uint16_t sequenceOf(const std::string& rtp) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(rtp[2]) << 8) | static_cast<unsigned char>(rtp[3]));
}

/// The number of leading datagrams that carry the same payload in both.
std::size_t twinCount(const std::vector<DatagramRecorder::Datagram>& direct,
                      const std::vector<DatagramRecorder::Datagram>& delayed) {
    const std::size_t pairs = std::min(direct.size(), delayed.size());
    for (std::size_t k = 0; k < pairs; ++k) {
        if (direct[k].bytes.substr(12) != delayed[k].bytes.substr(12)) {
            ADD_FAILURE() << "datagram " << k << " differs";
            return k;
        }
    }
    return pairs;
}

} // namespace

int missingDatagrams(const std::vector<DatagramRecorder::Datagram>& stream) {
    int missing = 0;
    for (std::size_t k = 1; k < stream.size(); ++k) {
        missing += static_cast<std::uint16_t>(sequenceOf(stream[k].bytes) - sequenceOf(stream[k - 1].bytes)) - 1;
    }
    return missing;
}

std::vector<double> pairedDelaysMs(const std::vector<DatagramRecorder::Datagram>& direct,
                                   const std::vector<DatagramRecorder::Datagram>& delayed) {
    std::vector<double> delays;
    for (std::size_t k = 0, pairs = twinCount(direct, delayed); k < pairs; ++k) {
        delays.push_back(std::chrono::duration<double, std::milli>(delayed[k].arrival - direct[k].arrival).count());
    }
    return delays;
}

std::vector<double> pairedDelaysInDatagrams(const std::vector<DatagramRecorder::Datagram>& direct,
                                            const std::vector<DatagramRecorder::Datagram>& delayed) {
    std::vector<double> delays;
    for (std::size_t k = 0, pairs = twinCount(direct, delayed); k < pairs; ++k) {
        const auto cameBefore = std::upper_bound(direct.begin(), direct.end(), delayed[k].arrival,
                                                 [](std::chrono::steady_clock::time_point at,
                                                    const DatagramRecorder::Datagram& d) { return at < d.arrival; });
        delays.push_back(static_cast<double>(cameBefore - direct.begin()) - static_cast<double>(k));
    }
    return delays;
}

double delaySpread(const std::vector<double>& delays) {
    std::vector<double> medians;
    for (std::size_t start = 0; start + 50 <= delays.size(); start += 50) {
        medians.push_back(median(std::vector<double>(delays.begin() + start, delays.begin() + start + 50)));
    }
    const auto [low, high] = std::minmax_element(medians.begin(), medians.end());
    return medians.empty() ? 0 : *high - *low;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool waitUntilUdpBound(std::uint16_t port, std::chrono::milliseconds timeout) {
    return eventually(
        [port] {
            try {
                ::close(bindUdp(port));
                return false;
            } catch (const std::runtime_error&) {
                return true;
            }
        },
        timeout);
}

} // namespace vela::test
