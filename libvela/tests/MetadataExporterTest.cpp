// ctest-labels: threads
// ctest-batch
#include "audio/MetadataExporter.h"

#include "FrameFactory.h"
#include "FrameFormat.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using vela::AudioFrame;
using vela::MetadataExporter;
using vela::ReturnCode;
using Metadata = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Checks a stage that passes audio frames on to a sink and hands their metadata to a callback on a
// thread of its own. The tests write frames from their own thread, and Received collects the maps
// under a mutex. Delivery is asynchronous, so a test has to wait for the expected number before it
// looks at them. Tests that use Received declare it before the exporter, so that it outlives the
// thread calling into it.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

AudioFrame frameWith(Metadata metadata) {
    AudioFrame frame = vela::test::makeFrame(kFormat, 32);
    frame.metadata = std::move(metadata);
    return frame;
}

/// Records the maps the callback receives and the thread it ran on.
struct Received {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Metadata> maps;
    std::vector<std::thread::id> threads;

    MetadataExporter::MetadataCallback callback() {
        // The callback keeps a bare pointer to this object, which must therefore outlive its use
        // by the exporter.
        return [this](Metadata metadata) { add(std::move(metadata)); };
    }
    void add(Metadata metadata) {
        // One lock covers both vectors, so equal indexes belong to the same call.
        std::lock_guard<std::mutex> lock(mutex);
        maps.push_back(std::move(metadata));
        threads.push_back(std::this_thread::get_id());
        cond.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns at once if enough maps are already there, and false after ten seconds without
        // them.
        return cond.wait_for(lock, 10s, [&] { return maps.size() >= count; });
    }
    std::vector<Metadata> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return maps;
    }
};

TEST(MetadataExporterTest, DeliversInWriteOrderOnItsOwnThreadWithoutBlockingTheWriter) {
    Received received;
    std::promise<void> release;
    // Shared because every one of the 1000 callback calls waits on it; a plain future would serve
    // one get.
    std::shared_future<void> released = release.get_future().share();
    MetadataExporter exporter;
    exporter.setMetadataCallback([&](Metadata metadata) {
        // Holds the delivery thread until all frames are written. If writeFrame waited for the
        // callback, the loop below would never reach set_value.
        released.wait();
        received.add(std::move(metadata));
    });
    constexpr int kFrames = 1000;
    for (int i = 0; i < kFrames; ++i) {
        auto frame = frameWith({{"seq", std::to_string(i)}});
        ASSERT_EQ(ReturnCode::OK, exporter.writeFrame(frame));
    }
    release.set_value();
    ASSERT_TRUE(received.waitFor(kFrames));

    const auto maps = received.snapshot();
    ASSERT_EQ(static_cast<std::size_t>(kFrames), maps.size());
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(Metadata({{"seq", std::to_string(i)}}), maps[i]) << i;
    // Read without the mutex, which is possible only because all 1000 calls have been recorded by
    // now.
    for (const auto& id : received.threads)
        EXPECT_NE(std::this_thread::get_id(), id);
}

TEST(MetadataExporterTest, RepeatedMapIsReportedEachTimeAndAThrowingCallbackStopsNothing) {
    Received received;
    MetadataExporter exporter;
    exporter.setMetadataCallback([&](Metadata metadata) {
        if (metadata.at("seq") == "1")
            throw std::runtime_error("application failure");
        received.add(std::move(metadata));
    });
    const Metadata same = {{"title", "T"}, {"artist", "A"}};
    for (int i = 0; i < 4; ++i) {
        Metadata metadata = same;
        metadata["seq"] = std::to_string(i);
        auto frame = frameWith(metadata);
        EXPECT_EQ(exporter.writeFrame(frame), ReturnCode::OK);
    }
    // Four maps are written, but the one with seq 1 throws before it is recorded, leaving 0, 2 and
    // 3.
    ASSERT_TRUE(received.waitFor(3));
    const auto maps = received.snapshot();
    ASSERT_EQ(3u, maps.size());
    EXPECT_EQ("0", maps[0].at("seq"));
    EXPECT_EQ("2", maps[1].at("seq"));
    EXPECT_EQ("3", maps[2].at("seq"));
    for (const auto& map : maps)
        EXPECT_EQ("T", map.at("title"));
}

TEST(MetadataExporterTest, EmptyMapsAndFramesWithoutACallbackQueueNothing) {
    Received received;
    auto sink = std::make_shared<vela::test::RecordingFrameStage>("S");
    MetadataExporter exporter;
    exporter.setFrameSink(sink);
    auto early = frameWith({{"seq", "early"}});
    // Metadata written while no callback is set is dropped, not kept for one set later.
    EXPECT_EQ(exporter.writeFrame(early), ReturnCode::OK);
    exporter.setMetadataCallback(received.callback());
    auto empty = frameWith({});
    EXPECT_EQ(exporter.writeFrame(empty), ReturnCode::OK);
    auto late = frameWith({{"seq", "late"}});
    EXPECT_EQ(exporter.writeFrame(late), ReturnCode::OK);
    // Delivery keeps write order, so a wrongly queued early map would come first.
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(std::vector<Metadata>({{{"seq", "late"}}}), received.snapshot());

    // Every frame went on unchanged.
    const auto frames = sink->frames();
    ASSERT_EQ(3u, frames.size());
    // Equal pointers show that the sink got the same sample buffer, not a copy.
    EXPECT_EQ(empty.frame->data[0], frames[1].frame->data[0]);
    // Frames count whether or not their metadata is delivered: 3 frames of 32 give 96.
    EXPECT_EQ(3 * 32, exporter.getcurrentFrameCount());
}

TEST(MetadataExporterTest, StoppedSinkGivesBadStateAndTheMetadataStillArrives) {
    Received received;
    auto sink = std::make_shared<vela::test::RecordingFrameStage>("S");
    // Draining the sink beforehand makes it refuse the frame written below.
    sink->drain(false);
    MetadataExporter exporter;
    exporter.setFrameSink(sink);
    exporter.setMetadataCallback(received.callback());
    auto frame = frameWith({{"title", "x"}});
    // The sink's refusal reaches the writer as the return value but does not hold back the
    // metadata.
    EXPECT_EQ(ReturnCode::E_BADSTATE, exporter.writeFrame(frame));
    ASSERT_TRUE(received.waitFor(1));
}

TEST(MetadataExporterTest, DrainAndFlushReachTheAttachedSink) {
    auto log = std::make_shared<vela::test::CallLog>();
    auto sink = std::make_shared<vela::test::RecordingFrameStage>("S", log);
    MetadataExporter exporter;
    exporter.setFrameSink(sink);
    exporter.drain(true);
    exporter.flush();
    EXPECT_EQ(std::vector<std::string>({"S.drain", "S.flush"}), log->entries());
}

TEST(MetadataExporterTest, DestructionWaitsForTheRunningCallbackAndDropsTheRest) {
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    std::promise<void> entered;
    {
        MetadataExporter exporter;
        exporter.setMetadataCallback([&](Metadata) {
            // Only the first call sees 0. The promise can be set just once, so a second set_value
            // would throw.
            if (calls++ == 0) {
                entered.set_value();
                // Keeps the callback running while the exporter is being destroyed at the end of
                // the scope.
                std::this_thread::sleep_for(100ms);
                finished = true;
            }
        });
        for (int i = 0; i < 5; ++i) {
            auto frame = frameWith({{"seq", std::to_string(i)}});
            EXPECT_EQ(exporter.writeFrame(frame), ReturnCode::OK);
        }
        // Without this wait the destructor could run before any callback had started, and the
        // checks below would fail.
        entered.get_future().wait();
    }
    EXPECT_TRUE(finished);
    // The other four maps were still queued behind the sleeping call and are dropped.
    EXPECT_EQ(1, calls.load());
}

TEST(MetadataExporterTest, ReplacingTheCallbackWhileFramesFlowIsSafe) {
    MetadataExporter exporter;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            auto frame = frameWith({{"seq", std::to_string(i)}});
            EXPECT_EQ(exporter.writeFrame(frame), ReturnCode::OK);
        }
        done = true;
    });
    for (int i = 0; !done; ++i) {
        // Every third round removes the callback and the others install a new one, so the writer
        // meets both states and the changes between them.
        if (i % 3 == 0)
            exporter.setMetadataCallback(nullptr);
        else
            exporter.setMetadataCallback([&calls](Metadata) { ++calls; });
    }
    writer.join();
    // Only an upper bound holds: frames written while no callback is set are not reported, and how
    // many those are depends on timing.
    EXPECT_LE(calls.load(), 2000);
}

} // namespace
