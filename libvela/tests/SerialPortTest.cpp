// ctest-batch
#include "io/SerialPort.h"
#include "io/SerialPortImpl.h"
#include "io/Termios2.h"

#include "CoreWait.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::ReturnCode;
using vela::SerialPort;
using vela::test::coreWait;
using vela::test::LogCapture;

/// A pty pair: the port opens the slave by name; `master` is the far end of
/// the line and `slave` a second descriptor to read the line settings back.
class SerialPortTest : public ::testing::Test {
protected:
    // openpty writes the slave's name into the buffer without being told its size, hence the
    // generous 128 bytes. The null arguments leave the terminal settings and window size at the
    // system's defaults, so the raw mode the tests look for has to come from the port.
    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }
    void TearDown() override {
        ::close(master);
        ::close(slave);
    }
    /// A new pair for the next case: the device keeps the rate and the flow
    /// state a case left behind.
    void replaceLine() {
        // Close first, then open: SetUp overwrites both descriptors and the path, and the old pair
        // would leak otherwise. A port has to be constructed after this call, since it opens the
        // line by the new path.
        TearDown();
        SetUp();
    }

    // Collects up to n bytes and gives up after about 2 s, returning what came so far, so a
    // shortfall shows in the caller's comparison. Polling in slices of 100 ms lets the loop look
    // at the deadline again on a quiet line.
    std::string readMaster(std::size_t n) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        char buffer[64];
        while (bytes.size() < n && std::chrono::steady_clock::now() < deadline) {
            // A line that carries fewer bytes than expected must not hold the read forever.
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) {
                continue;
            }
            // Asks for no more than is still missing. Bytes beyond n stay in the pty, where a
            // later poll or read can find them.
            const ssize_t got = ::read(master, buffer, std::min(sizeof(buffer), n - bytes.size()));
            if (got > 0) {
                bytes.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return bytes;
    }
    void writeMaster(const std::string& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::this_thread::sleep_for(50ms); // the pty hands bytes over asynchronously
    }
    // Reads through the test's own slave descriptor. Terminal settings belong to the device and
    // not to a descriptor, so this shows what the port set through its own. It uses EXPECT because
    // a fatal gtest assertion cannot be used in a function that returns a value; on failure the
    // caller gets zeroed settings.
    termios lineSettings() {
        termios settings{};
        EXPECT_EQ(::tcgetattr(slave, &settings), 0);
        return settings;
    }

    int master = -1;
    int slave = -1;
    std::string path;
};

TEST_F(SerialPortTest, BytesPassBothWaysUnchanged) {
    SerialPort port(path);
    // Bytes a terminal in its default mode would alter or act on: CR and LF may be translated, and
    // NUL and 0xff show that the data is not treated as text. The length 9 is needed for the
    // string to run past the NUL.
    const std::string bytes("hel\r\nlo\0\xff", 9);
    EXPECT_EQ(port.write(bytes), 9);
    EXPECT_EQ(readMaster(9), bytes);

    writeMaster("hello");
    char buffer[5] = {};
    EXPECT_EQ(port.read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    writeMaster("\xfe");
    // The single-byte read returns the byte as an unsigned value, 254 here. Sign extension would
    // give -2 and would turn 0xff into -1, the value this overload returns when no byte came.
    EXPECT_EQ(port.read(), 0xfe);
}

TEST_F(SerialPortTest, ConstructionMakesTheLineRaw8N1) {
    SerialPort port(path);
    const termios settings = lineSettings();
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_lflag, 0u);
    EXPECT_EQ(settings.c_oflag, 0u);
    // With VMIN at 1 the terminal itself would wait for a byte without limit. The 1 s end that
    // ReadsEndByOneDeadline expects of a port as constructed therefore has to come from the port's
    // own code.
    EXPECT_EQ(settings.c_cc[VMIN], 1);
    vela::termios2::LineSpeed speed{};
    ASSERT_TRUE(vela::termios2::readLineSpeed(slave, &speed));
    EXPECT_EQ(speed.inputSpeed, 115200u);
}

// The classic termios interface has no B constant for 250000, so the rate needs the termios2 path.
// Parity and flow control are set afterwards because writing those settings back through the
// classic interface could drop the custom rate.
TEST_F(SerialPortTest, CustomBaudRateSurvivesLaterSettings) {
    SerialPort port(path);
    ASSERT_EQ(port.setBaudRate(static_cast<SerialPort::BaudRate>(250000)), ReturnCode::OK);
    ASSERT_EQ(port.setParity(SerialPort::Parity::EVEN), ReturnCode::OK);
    ASSERT_EQ(port.setFlowControl(SerialPort::FlowControl::HARDWARE), ReturnCode::OK);

    vela::termios2::LineSpeed speed{};
    ASSERT_TRUE(vela::termios2::readLineSpeed(slave, &speed));
    EXPECT_TRUE(speed.customRate);
    EXPECT_EQ(speed.inputSpeed, 250000u);
    EXPECT_EQ(speed.outputSpeed, 250000u);
    EXPECT_NE(lineSettings().c_cflag & CRTSCTS, 0u);
}

TEST_F(SerialPortTest, ParityAndFlowControlSetTheirFlags) {
    struct Case {
        SerialPort::Parity parity;
        SerialPort::FlowControl flow;
        tcflag_t cflags; // of PARODD, CRTSCTS (a pty always clears PARENB)
        tcflag_t iflags; // of IXON, IXOFF, IXANY
    };
    // One port goes through all rows, so each setting also has to clear what the row before left:
    // HARDWARE must drop the three IX flags of SOFTWARE, and NONE must drop CRTSCTS. With PARENB
    // cleared by the pty, EVEN and NONE look alike here, and PARODD alone tells the parities
    // apart.
    const std::vector<Case> cases = {
        {SerialPort::Parity::ODD, SerialPort::FlowControl::SOFTWARE, PARODD, IXON | IXOFF | IXANY},
        {SerialPort::Parity::EVEN, SerialPort::FlowControl::HARDWARE, CRTSCTS, 0},
        {SerialPort::Parity::ODD, SerialPort::FlowControl::NONE, PARODD, 0},
        {static_cast<SerialPort::Parity>(9), SerialPort::FlowControl::NONE, 0, 0}, // acts as NONE
    };
    SerialPort port(path);
    for (const auto& c : cases) {
        ASSERT_EQ(port.setParity(c.parity), ReturnCode::OK);
        ASSERT_EQ(port.setFlowControl(c.flow), ReturnCode::OK);
        const termios settings = lineSettings();
        EXPECT_EQ(settings.c_cflag & (PARODD | CRTSCTS), c.cflags) << static_cast<int>(c.parity);
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY), c.iflags) << static_cast<int>(c.flow);
    }
}

TEST_F(SerialPortTest, UnknownFlowControlChangesNothing) {
    SerialPort port(path);
    ASSERT_EQ(port.setFlowControl(SerialPort::FlowControl::SOFTWARE), ReturnCode::OK);
    const termios before = lineSettings();
    LogCapture log;
    EXPECT_EQ(port.setFlowControl(static_cast<SerialPort::FlowControl>(3)), ReturnCode::E_IO);
    EXPECT_EQ(log.count("unknown flow control option '3'", Poco::Message::PRIO_ERROR), 1);
    const termios after = lineSettings();
    // Compares the whole structure, so a change to any setting counts, not just one to the flow
    // control flags.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(termios)), 0);
    // A later apply must not carry a half-made change either.
    ASSERT_EQ(port.setParity(SerialPort::Parity::NONE), ReturnCode::OK);
    EXPECT_EQ(lineSettings().c_iflag & (IXON | IXOFF | IXANY), static_cast<tcflag_t>(IXON | IXOFF | IXANY));
}

TEST_F(SerialPortTest, ReadModesWaitAsConfigured) {
    struct Case {
        bool nonBlocking;
        int timeoutMs;
        int vtime;
        bool readNow; // false: the wait is too long to try
        std::chrono::milliseconds minWait;
        std::chrono::milliseconds maxWait;
        bool logs;
    };
    // VTIME counts tenths of a second in one byte. The expected values follow timeoutMs / 100 + 1,
    // held at 255: 250 gives 3, and 30000 gives 301 and is held at 255. A timeout of 0 stays 0 and
    // does not become 1, so the read returns at once.
    const std::vector<Case> cases = {
        {false, 250, 3, true, 200ms, 800ms, true},   {true, 0, 0, true, 0ms, 100ms, false},
        {false, 0, 0, true, 0ms, 100ms, true},       {false, 30000, 255, false, 0ms, 0ms, false},
        {false, 25600, 255, false, 0ms, 0ms, false}, // 257 tenths would wrap to 1
    };
    SerialPort port(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        ASSERT_EQ(port.setNonBlocking(c.nonBlocking, c.timeoutMs), ReturnCode::OK);
        const termios settings = lineSettings();
        // VMIN 0 makes VTIME a limit on the wait for the first byte, so a read on a quiet line can
        // return 0 instead of blocking.
        EXPECT_EQ(settings.c_cc[VMIN], 0);
        EXPECT_EQ(settings.c_cc[VTIME], c.vtime);
        if (!c.readNow) {
            continue;
        }
        LogCapture log;
        char byte = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.read(&byte, 1), 0);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, c.minWait);
        EXPECT_LE(waited, c.maxWait);
        EXPECT_EQ(port.read(), -1);
        // Both reads above came back empty, hence two messages. The nonBlocking flag decides
        // whether an empty read is an error, not the length of the wait: a timeout of 0 without
        // the flag still logs.
        EXPECT_EQ(log.count("error reading. expected=1 read=0", Poco::Message::PRIO_ERROR), c.logs ? 2 : 0);
    }
}

// A read ends by one deadline for the whole call, on a quiet line and on
// one that trickles bytes slower than asked for.
TEST_F(SerialPortTest, ReadsEndByOneDeadline) {
    struct Case {
        const char* name;
        int timeoutMs; ///< -1: as constructed
        std::chrono::milliseconds wait;
    };
    // A timeout of 500 ms becomes 500 / 100 + 1 = 6 tenths, so the wait expected is 600 ms.
    const std::vector<Case> cases = {
        {"as constructed", -1, 1000ms},
        {"timed", 500, 600ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port for each row, so that "as constructed" really runs without a call to
        // setNonBlocking.
        SerialPort port(path);
        if (c.timeoutMs >= 0) {
            ASSERT_EQ(port.setNonBlocking(false, c.timeoutMs), ReturnCode::OK);
        }
        LogCapture log;
        char buffer[100] = {};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.read(buffer, 5), 0);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.wait - 50ms);
        EXPECT_LT(took, c.wait + 1s);
        EXPECT_EQ(log.count("error reading. expected=5 read=0", Poco::Message::PRIO_ERROR), 1) << log.dump();

        // One byte every 100 ms, for longer than the wait.
        std::atomic<bool> stop{false};
        // The gaps of 100 ms are shorter than either wait. A timer that restarted with each byte
        // would not run out, and the read would go on until the buffer's 100 bytes were full,
        // after about 10 s; the checks on count and took rule that out. The limit of 100 rounds
        // ends the thread even if stop were not set.
        std::thread farEnd([&] {
            for (int i = 0; i < 100 && !stop; ++i) {
                EXPECT_EQ(::write(master, "t", 1), 1);
                std::this_thread::sleep_for(100ms);
            }
        });
        start = std::chrono::steady_clock::now();
        const int count = port.read(buffer, sizeof(buffer));
        took = std::chrono::steady_clock::now() - start;
        // Set before the join, which would otherwise wait for the remaining rounds. The thread
        // uses stop and master by reference, so it has to end within this iteration.
        stop = true;
        farEnd.join();
        EXPECT_GT(count, 0);
        EXPECT_LT(count, 100);
        // The max keeps a negative count from turning into a huge size_t; the test then reports a
        // failure above instead of reading far outside the buffer.
        EXPECT_EQ(std::string(static_cast<std::size_t>(std::max(count, 0)), 't'),
                  std::string(buffer, static_cast<std::size_t>(std::max(count, 0))));
        EXPECT_GE(took, c.wait - 50ms);
        EXPECT_LT(took, c.wait + 1s);
    }
}

// A far end that takes nothing holds a write no longer than the time its
// bytes need on the line at the port's settings plus the write timeout; the
// call returns what reached the line and logs the shortfall.
TEST_F(SerialPortTest, WriteToAFarEndThatTakesNothingEndsByLineTimePlusTimeout) {
    struct Case {
        const char* name;
        int baud;
        SerialPort::Parity parity;
        bool flowStopped; ///< the far end sent XOFF; otherwise it never reads
        std::size_t length;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds lineTime;
    };
    constexpr auto kDefault = vela::SerialPortImpl::kWriteTimeout;
    // The line time is length * bits per byte / baud. 8N1 takes 10 bits: 1048576 * 10 / 4000000 is
    // 2621 ms, and 4096 * 10 / 9600 is 4266 ms. The parity bit makes it 11, and 4096 * 11 / 9600
    // is 4693 ms.
    const std::vector<Case> cases = {
        // More than a pty holds: the rest waits for a reader that never comes.
        {"never reads, 1 MiB at 4 Mbit/s", 4000000, SerialPort::Parity::NONE, false, 1 << 20, kDefault, 2621ms},
        {"never reads, 200 ms timeout", 4000000, SerialPort::Parity::NONE, false, 1 << 20, 200ms, 2621ms},
        {"stopped, 4 KiB at 9600 8N1", 9600, SerialPort::Parity::NONE, true, 4096, kDefault, 4266ms},
        {"stopped, 4 KiB at 9600 8E1", 9600, SerialPort::Parity::EVEN, true, 4096, kDefault, 4693ms},
    };
    // Turns durations of different units into plain millisecond counts, which gtest can print when
    // a comparison fails.
    const auto ms = [](auto duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replaceLine();
        const std::string bytes(c.length, 'w');
        LogCapture log;
        // Uses the implementation class directly because its constructor takes the write timeout,
        // which the row varies.
        vela::SerialPortImpl port(Poco::Logger::get("serial.test"), path, c.timeout);
        ASSERT_EQ(port.setBaudRate(c.baud), ReturnCode::OK) << log.dump();
        // The pty drops PARENB, so the time for the parity bit cannot be derived from settings
        // read back from the device. The 427 ms it adds are well above the 50 ms of slack in the
        // lower bound, so leaving the bit out of the calculation would fail the 8E1 row.
        ASSERT_EQ(port.setParity(c.parity), ReturnCode::OK) << log.dump();
        if (c.flowStopped) {
            ASSERT_EQ(port.setFlowControl(SerialPort::FlowControl::SOFTWARE), ReturnCode::OK) << log.dump();
            // XOFF, which stops the port's output. Software flow control has to be on already, or
            // the terminal would take the byte as ordinary input; the pause in writeMaster lets it
            // take effect before the write starts.
            writeMaster("\x13");
        }
        const auto start = std::chrono::steady_clock::now();
        const auto heldOffBefore = coreWait();
        const int written = port.write(bytes.data(), static_cast<unsigned>(bytes.size()));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(ms(took), ms(c.lineTime + c.timeout - 50ms));
        // Not counting the time a busy machine kept this thread from a core.
        EXPECT_LT(ms(took - (coreWait() - heldOffBefore)), ms(c.lineTime + c.timeout + 1500ms));
        if (c.flowStopped) {
            // With the flow stopped no byte gets out and the result is -1, not 0. In the other
            // rows the pty accepts what it can hold, and the result is that partial count.
            EXPECT_EQ(written, -1);
        } else {
            EXPECT_GT(written, 0);
            EXPECT_LT(written, static_cast<int>(c.length));
        }
        // The message carries the same number the call returned, -1 included. On Linux for x86 and
        // Arm, errno 110 is ETIMEDOUT.
        EXPECT_EQ(log.count("error writing. expected=" + std::to_string(c.length) +
                                ", written=" + std::to_string(written) + ", errno=110",
                            Poco::Message::PRIO_ERROR),
                  1)
            << log.dump();
        const auto sent = static_cast<std::size_t>(std::max(written, 0));
        // Takes out exactly the bytes the write reported. Draining the master also makes room, so
        // anything still queued beyond that count would move up and be seen by the poll below. For
        // a result of -1 nothing is read, and the poll checks that the line stayed silent.
        EXPECT_EQ(readMaster(sent), bytes.substr(0, sent));
        pollfd more{master, POLLIN, 0};
        EXPECT_EQ(::poll(&more, 1, 100), 0) << "more bytes reached the line than counted";
    }
}

// A slow line that is healthy takes its time: 4 KiB at 9600 bit/s need over
// 4 s on the line. A far end that holds the flow for part of that, as a busy
// line would, still gets the whole message, with nothing logged.
TEST_F(SerialPortTest, AWriteOnAHealthySlowLineArrivesWhole) {
    struct Case {
        const char* name;
        std::chrono::milliseconds held; ///< 0: the far end reads at once
    };
    const std::vector<Case> cases = {
        {"read at once", 0ms},
        {"flow held for 2 s", 2000ms},
    };
    std::string bytes;
    // A repeating alphabet instead of one letter, so that bytes out of order show in the
    // comparison as well as missing ones.
    for (int i = 0; i < 4096; ++i) {
        bytes += static_cast<char>('a' + i % 26);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replaceLine();
        SerialPort port(path);
        ASSERT_EQ(port.setBaudRate(SerialPort::BaudRate::BAUD_9600), ReturnCode::OK);
        ASSERT_EQ(port.setFlowControl(SerialPort::FlowControl::SOFTWARE), ReturnCode::OK);
        // Stays empty in the row without a hold, which is why the join below asks joinable first.
        // No fatal assertion may stand between the start of the thread and its join: leaving the
        // test there would destroy a running std::thread, which ends the process.
        std::thread farEnd;
        if (c.held > 0ms) {
            writeMaster("\x13");
            // Sends XON after the hold. The 2 s are shorter than the 4266 ms the message needs at
            // 9600 8N1, so the hold stays within the time the write is allowed even before its
            // timeout is added.
            farEnd = std::thread([&] {
                std::this_thread::sleep_for(c.held);
                EXPECT_EQ(::write(master, "\x11", 1), 1);
            });
        }
        LogCapture log;
        const int written = port.write(bytes);
        if (farEnd.joinable()) {
            farEnd.join();
        }
        EXPECT_EQ(written, 4096);
        EXPECT_EQ(log.count("error writing", Poco::Message::PRIO_ERROR), 0) << log.dump();
        // Runs after write has returned, so the pty has to be able to buffer all 4096 bytes; a
        // much longer message would need a reader running alongside.
        EXPECT_EQ(readMaster(bytes.size()), bytes);
    }
}

TEST_F(SerialPortTest, BaudRatesBelowOneAreRefused) {
    SerialPort port(path);
    // Covers zero, the negative value next to it and the smallest int, which has no positive
    // counterpart. The log capture is made anew in each round, so the count of 1 belongs to that
    // rate alone.
    for (const int rate : {0, -1, INT_MIN}) {
        SCOPED_TRACE(rate);
        LogCapture log;
        EXPECT_EQ(port.setBaudRate(static_cast<SerialPort::BaudRate>(rate)), ReturnCode::E_BADVAL);
        EXPECT_EQ(log.count("invalid baud rate " + std::to_string(rate), Poco::Message::PRIO_ERROR), 1);
    }
    // Later settings send the rate that stood.
    ASSERT_EQ(port.setParity(SerialPort::Parity::ODD), ReturnCode::OK);
    vela::termios2::LineSpeed speed{};
    ASSERT_TRUE(vela::termios2::readLineSpeed(slave, &speed));
    // 115200 is the rate set at construction. Had a refused rate been stored, setParity would have
    // sent it to the device along with the parity.
    EXPECT_EQ(speed.inputSpeed, 115200u);
}

TEST_F(SerialPortTest, WriteDiscardsUnreadInput) {
    SerialPort port(path);
    // Without waiting, a read returns what is there, so the 16-byte read below can end with 5
    // bytes. If the write had left the old input in place, that read would return the 10 bytes
    // "stalefresh".
    ASSERT_EQ(port.setNonBlocking(true, 0), ReturnCode::OK);
    writeMaster("stale");
    EXPECT_EQ(port.write("x"), 1);
    EXPECT_EQ(readMaster(1), "x");
    writeMaster("fresh");
    char buffer[16] = {};
    EXPECT_EQ(port.read(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "fresh");
}

TEST_F(SerialPortTest, UnusablePathsThrowAndLeaveNothingOpen) {
    vela::test::TestDirectory dir;
    std::ofstream(dir.file("plain")) << "not a tty";
    struct Case {
        std::string path;
        std::string message;
    };
    // The first two paths fail at the open itself. The plain file opens but has no terminal
    // settings, so in that row the constructor already holds a descriptor and has to close it
    // before throwing: the destructor of an object whose constructor throws does not run. The
    // system's error texts are part of the messages and are expected in English.
    const std::vector<Case> cases = {
        {"/nonexistent/tty", "error opening '/nonexistent/tty' - 'No such file or directory'"},
        {dir.path(), "error opening '" + dir.path() + "' - 'Is a directory'"},
        {dir.file("plain"), "error getting termios for '" + dir.file("plain") + "' - Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Counts the process's open descriptors before the attempt and again after the handler, so
        // one left open by the failed constructor shows as a difference.
        const int before = vela::test::countEntries("/proc/self/fd");
        try {
            SerialPort port(c.path);
            ADD_FAILURE() << "no throw for " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(log.count(c.message, Poco::Message::PRIO_ERROR), 1) << log.dump();
        EXPECT_EQ(vela::test::countEntries("/proc/self/fd"), before) << c.path;
    }
}

} // namespace
