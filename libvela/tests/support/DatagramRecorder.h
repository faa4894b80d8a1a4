#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vela::test {

/// UDP ports of the test on 127.0.0.1, bound at construction, each datagram
/// noted with the kernel's arrival time (on the monotonic clock) by one
/// receiving thread.
class DatagramRecorder {
public:
    struct Datagram {
        std::chrono::steady_clock::time_point arrival;
        std::string bytes;
    };

    /// Binds every port; throws std::runtime_error when one is taken.
    explicit DatagramRecorder(const std::vector<std::uint16_t>& ports);
    /// Stops and joins the receiving thread.
    ~DatagramRecorder();
    DatagramRecorder(const DatagramRecorder&) = delete;
    DatagramRecorder& operator=(const DatagramRecorder&) = delete;

    /// What the port at `index` of the constructor's list received so far.
    std::vector<Datagram> received(std::size_t index) const;
    std::size_t count(std::size_t index) const;

private:
    void receive();

    std::vector<int> sockets;
    int stopPipe[2] = {-1, -1};
    mutable std::mutex mutex;
    /// Protected by mutex.
    std::vector<std::vector<Datagram>> datagrams;
    std::thread receiver;
};

/// Sequence gaps in one RTP stream.
int missingDatagrams(const std::vector<DatagramRecorder::Datagram>& stream);

/// Pairs the k-th datagrams of a delayed and the undelayed output, which
/// must carry the same payload past an RTP header's 12 bytes (a test failure,
/// and the pairing stops, where they differ); how much later each came, in
/// ms, in order.
std::vector<double> pairedDelaysMs(const std::vector<DatagramRecorder::Datagram>& direct,
                                   const std::vector<DatagramRecorder::Datagram>& delayed);

/// Pairs as pairedDelaysMs; for each delayed datagram, how many of the
/// undelayed output had come by its arrival, less its own index: the delay in
/// packets. A capture that lost audio to an overrun moves the arrivals of
/// everything after the loss, not this count.
std::vector<double> pairedDelaysInDatagrams(const std::vector<DatagramRecorder::Datagram>& direct,
                                            const std::vector<DatagramRecorder::Datagram>& delayed);

/// How far the delay moves over the run: the spread of its median over
/// windows of one second (50 packets), which capture scheduling jitter of
/// single packets does not reach.
double delaySpread(const std::vector<double>& delays);

double median(std::vector<double> values);

/// Waits at most `timeout` until another socket holds UDP `port` on 127.0.0.1.
bool waitUntilUdpBound(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace vela::test
