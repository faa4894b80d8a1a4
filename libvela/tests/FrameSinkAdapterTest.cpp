// ctest-labels: threads
// ctest-batch
#include "FrameFactory.h"
#include "LogCapture.h"

#include "FrameFormat.h"
#include "audio/FrameSinkAdapter.h"
#include "ReturnCodePrinter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vela::AudioFrame;
using vela::FrameSinkAdapter;
using vela::ReturnCode;

// Exercises the hold gate of FrameSinkAdapter with writers on threads of their own: a held
// writeFrame() blocks, and either a release or a stop ends the wait with a different result.
// Counting ties the pieces together, since writeAsync() sends one frame through the adapter and
// returns the code as a future, while the handler counts the frames that got through. The tests
// tell a blocked writer from a finished one by waiting on that future with a timeout. The last
// test drops the threads and looks at handlers that throw, return an error or are empty.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

// An adapter whose handler counts its calls.
struct Counting {
    // Atomic because the handler runs on the writers' threads while the test thread reads the
    // count. It is declared before the adapter whose handler uses it, so it is destroyed after it.
    std::atomic<int> calls{0};
    std::shared_ptr<FrameSinkAdapter> adapter = std::make_shared<FrameSinkAdapter>([this](AudioFrame&) {
        ++calls;
        return ReturnCode::OK;
    });

    std::future<ReturnCode> writeAsync() {
        // std::launch::async forces a real thread; a deferred task would run only inside get(),
        // and wait_for() would not report a timeout. The task uses this object, so the tests
        // declare their futures after the sink: such a future waits for its task when destroyed.
        return std::async(std::launch::async, [this] {
            AudioFrame frame = vela::test::makeFrame(kFormat, 10);
            return adapter->writeFrame(frame);
        });
    }
};

TEST(FrameSinkAdapterTest, ReleasingTheHoldLetsEveryHeldWriterThroughOnce) {
    Counting sink;
    sink.adapter->setHold(true);
    auto first = sink.writeAsync();
    auto second = sink.writeAsync();
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    // No further wait is needed, as the second writer has had the 200 ms above as well.
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(sink.calls, 0);

    sink.adapter->setHold(false);
    ASSERT_EQ(first.wait_for(1s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(first.get(), ReturnCode::OK);
    EXPECT_EQ(second.get(), ReturnCode::OK);
    EXPECT_EQ(sink.calls, 2);
}

TEST(FrameSinkAdapterTest, OnlyAReleaseLetsAHeldWriterGo) {
    Counting sink;
    sink.adapter->setHold(true);
    auto writer = sink.writeAsync();
    // Gives the writer time to reach the hold, so that the repeated setHold(true) calls meet a
    // waiting writer.
    std::this_thread::sleep_for(50ms);
    sink.adapter->setHold(true);
    sink.adapter->setHold(true);
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);

    // Held again at once: the writer was released and still goes.
    sink.adapter->setHold(false);
    sink.adapter->setHold(true);
    ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(writer.get(), ReturnCode::OK);
    EXPECT_EQ(sink.calls, 1);
}

TEST(FrameSinkAdapterTest, StoppingReleasesHeldWritersWithoutTheHandler) {
    for (bool drain : {true, false}) {
        SCOPED_TRACE(drain ? "drain" : "flush");
        // A new capture for each pass keeps the exact message counts below from including the pass
        // before.
        vela::test::LogCapture logs;
        Counting sink;
        sink.adapter->setHold(true);
        auto first = sink.writeAsync();
        auto second = sink.writeAsync();
        std::this_thread::sleep_for(200ms); // both are waiting
        if (drain) {
            sink.adapter->drain(false);
        } else {
            sink.adapter->flush();
        }
        EXPECT_EQ(first.get(), ReturnCode::E_BADSTATE);
        EXPECT_EQ(second.get(), ReturnCode::E_BADSTATE);
        EXPECT_EQ(sink.calls, 0);
        EXPECT_EQ(logs.count("cannot write frame. connector is 'STOPPED'", Poco::Message::PRIO_INFORMATION), 2)
            << logs.dump();

        sink.adapter->setHold(true);
        EXPECT_EQ(logs.count("cannot set hold=1: connector is STOPPED", Poco::Message::PRIO_INFORMATION), 1);
        sink.adapter->setHold(false);
        EXPECT_EQ(logs.count("cannot set hold=0: connector is STOPPED", Poco::Message::PRIO_INFORMATION), 1);
        // get() has no timeout here, so a stopped adapter that still held its writers would hang
        // the test.
        EXPECT_EQ(sink.writeAsync().get(), ReturnCode::E_BADSTATE);
    }
}

TEST(FrameSinkAdapterTest, HandlerFailuresReachTheWriterAndLeaveTheSinkUsable) {
    bool fail = true;
    FrameSinkAdapter adapter([&](AudioFrame&) {
        if (fail) {
            throw std::runtime_error("handler failed");
        }
        return ReturnCode::E_IO;
    });
    AudioFrame frame = vela::test::makeFrame(kFormat, 10);
    EXPECT_THROW(adapter.writeFrame(frame), std::runtime_error);
    fail = false;
    EXPECT_EQ(adapter.writeFrame(frame), ReturnCode::E_IO);
    adapter.setHold(false); // the guard is free again

    FrameSinkAdapter empty{FrameSinkAdapter::Handler()};
    EXPECT_THROW(empty.writeFrame(frame), std::bad_function_call);
    // The second throw shows that the first did not stop the adapter: a stopped one would return
    // E_BADSTATE without calling the handler.
    EXPECT_THROW(empty.writeFrame(frame), std::bad_function_call);
}

} // namespace
