// ctest-batch
#include "AudioSignal.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"
#include "audio/AudioEncoder.h"
#include "audio/OutputInfo.h"
#include "audio/StreamOutput.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace vela;

// Set in the copy of this program that runs in a network namespace of its own.
constexpr const char* kInsideVariable = "VELA_TEST_IN_NETNS";
// A fresh network namespace holds this address only while the test keeps it on loopback, so
// deleting it there leaves no route and sends begin to fail.
const char* const kAddress = "10.9.9.9";

bool inside() {
    return std::getenv(kInsideVariable) != nullptr;
}

TEST(NetworkUnreachableTest, RunsInANamespaceOfItsOwn) {
    if (inside()) {
        GTEST_SKIP() << "the outer half";
    }
    int status = 0;
    // The pid is written into the path because /proc/self/exe would name the program that opens
    // it, here env, and not this test binary.
    const std::string output =
        test::runCommand(std::string("unshare -n env ") + kInsideVariable + "=1 /proc/" + std::to_string(getpid()) +
                             "/exe --gtest_filter='NetworkUnreachableInside.*' 2>&1",
                         &status);
    EXPECT_EQ(status, 0) << output;
    // A run that skipped its test, or whose filter matched nothing, also exits with 0, so the
    // summary must show one test that passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// ASSERT_EQ returns from this helper alone: a failing ip command marks the test as failed, but the
// caller carries on with its next step.
void ip(const std::string& arguments) {
    int status = 0;
    const std::string output = test::runCommand("ip " + arguments + " 2>&1", &status);
    ASSERT_EQ(status, 0) << arguments << ": " << output;
}

// Counts the datagrams arriving on one address and port.
class Receiver {
public:
    explicit Receiver(const Poco::Net::SocketAddress& address) : socket(address) {
        // With this 100 ms timeout receiveBytes throws when nothing arrives, so the loop gets back
        // to its check of stop and the destructor's join can return.
        socket.setReceiveTimeout(Poco::Timespan(0, 100000));
        thread = std::thread([this] {
            char buffer[2048];
            while (!stop) {
                try {
                    if (socket.receiveBytes(buffer, sizeof buffer) > 0) {
                        ++datagrams;
                    }
                } catch (const Poco::Exception&) {
                }
            }
        });
    }
    // Joining before the members are destroyed keeps the loop off a dead socket; after that the
    // port is free to bind again.
    ~Receiver() {
        stop = true;
        thread.join();
    }

    Poco::Net::DatagramSocket socket;
    std::atomic<int> datagrams{0};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(NetworkUnreachableInside, OutputClosesAndResumesWhenTheAddressReturns) {
    if (!inside()) {
        GTEST_SKIP() << "the inner half of NetworkUnreachableTest.RunsInANamespaceOfItsOwn, which runs it in a "
                        "network namespace of its own (unshare -n: root or CAP_SYS_ADMIN, and the ip command); "
                        "run by itself it would change the addresses of the machine's loopback";
    }
    ip("link set lo up");
    ip(std::string("addr add ") + kAddress + "/32 dev lo");
    auto receiver = std::make_unique<Receiver>(Poco::Net::SocketAddress(kAddress, 0));
    const Poco::UInt16 port = receiver->socket.address().port();

    test::LogCapture log;
    const FrameFormat format(ChannelLayout::MONO, SampleFormat::S16I, 44100);
    StreamOutput output("udp://" + std::string(kAddress) + ":" + std::to_string(port), "mpegts");
    auto encoder = output.getOutputInfo()->createEncoder(CodecId::MP2, format, {});
    // The deleter does nothing because output lives on the stack; being declared before encoder,
    // it is also destroyed after it.
    encoder->setPacketSink(std::shared_ptr<PacketSink>(&output, [](PacketSink*) {}));
    ASSERT_EQ(output.openStream({}, {}), ReturnCode::OK);
    std::int64_t position = 0;
    // A second of frames; stops at the write that closed the output.
    auto writeSecond = [&] {
        // 40 frames of 1152 samples are 46080, about 1.04 s at 44100 Hz. The early return skips
        // the increment, so position stays at the frame whose write closed the output.
        for (int i = 0; i < 40; ++i, position += 1152) {
            AudioFrame frame = test::makeFrame(format, 1152, 0, test::SamplePattern::RAMP, position);
            const ReturnCode result = encoder->writeFrame(frame);
            if (!output.isOpen()) {
                return result;
            }
            EXPECT_EQ(result, ReturnCode::OK);
        }
        return ReturnCode::OK;
    };
    EXPECT_EQ(writeSecond(), ReturnCode::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(receiver->datagrams.load(), 0);

    ip(std::string("addr del ") + kAddress + "/32 dev lo");
    receiver.reset();
    // The write that closes the output is expected to return OK as well, so it takes isOpen to
    // tell this case from a full second written.
    EXPECT_EQ(writeSecond(), ReturnCode::OK);
    EXPECT_FALSE(output.isOpen());
    EXPECT_EQ(output.getLastErrorMsg(), "Stream closed");
    EXPECT_EQ(log.count("Reconnecting", Poco::Message::PRIO_ERROR), 1) << log.dump();
    AudioFrame frame = test::makeFrame(format, 1152, 0, test::SamplePattern::RAMP, position);
    EXPECT_EQ(encoder->writeFrame(frame), ReturnCode::E_BADSTATE);
    position += 1152;

    // The peer comes back on the same port; the same encoder goes on.
    ip(std::string("addr add ") + kAddress + "/32 dev lo");
    // Binding works only once the address is back. The new receiver counts from zero, so the final
    // check cannot be met by datagrams from before the outage.
    receiver = std::make_unique<Receiver>(Poco::Net::SocketAddress(kAddress, port));
    ASSERT_EQ(output.openStream({}, {}), ReturnCode::OK);
    EXPECT_TRUE(output.isOpen());
    EXPECT_EQ(writeSecond(), ReturnCode::OK);
    EXPECT_TRUE(output.isOpen()) << log.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(receiver->datagrams.load(), 0);
}

} // namespace
