// ctest-labels: threads
// ctest-batch
#include "AudioSignal.h"
#include "Exception.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "audio/AudioFrame.h"
#include "audio/StreamOutput.h"
#include "audio/StreamerEndpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vela;
using test::LogCapture;

// Both formats hold 16-bit samples, so one sample position takes 4 bytes in stereo and 2 bytes in
// mono. The factors 4 and 2 in the file size checks below come from here.
const FrameFormat kStereo48k(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
const FrameFormat kMono48k(ChannelLayout::MONO, SampleFormat::S16I, 48000);
const std::map<std::string, std::string> kNoOptions;

// Gives -1 when stat fails, so a file that was never created can't be mistaken for an empty one of
// size 0.
std::int64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

/// The status reports an endpoint made, in order.
class StatusLog {
public:
    // The returned function holds a bare pointer to this log, so the log has to outlive the
    // endpoint that calls it. The tests declare the log before the endpoint, which makes it the
    // later of the two to be destroyed.
    std::function<void(bool, std::string)> callback() {
        return [this](bool streaming, std::string text) {
            // The endpoint may report from a thread other than the one that reads the log, so both
            // sides take the lock.
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(streaming, std::move(text));
        };
    }
    // Returns a copy made under the lock, so a test compares a stable list even if another report
    // arrives meanwhile.
    std::vector<std::pair<bool, std::string>> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::pair<bool, std::string>> reports;
};

/// PCM endpoints writing raw files, so that every frame becomes one packet
/// and file sizes count the samples that arrived.
class StreamerEndpointTest : public ::testing::Test {
protected:
    // The raw format adds no header, so the size of the file is exactly the bytes of the samples
    // written. Each call makes a new, unopened output, even for a name used before.
    std::shared_ptr<StreamOutput> rawOutput(const std::string& name) {
        return std::make_shared<StreamOutput>(dir.file(name), "s16le");
    }
    // The layout is the one the encoder gets in normal mode. In one-output mode the input format
    // decides the channels instead.
    static std::shared_ptr<StreamerEndpoint> pcmEndpoint(ChannelLayout layout = ChannelLayout::STEREO) {
        return std::make_shared<StreamerEndpoint>(CodecId::S16LE, 48000, layout, false);
    }
    /// Writes `count` frames of `format`, each of kFrame samples: the
    /// encoder's block, so that every frame leaves as one packet at once.
    static void write(StreamerEndpoint& endpoint, const FrameFormat& format, int count, double amplitude = 8000) {
        // The signal for the whole call is made once and then cut up: with a count of 3 the frames
        // start at samples 0, 300 and 600, and their timestamps move on by the same steps.
        const auto samples = test::sineSamples(format.numChannels(), 48000, 1000, amplitude, kFrame * count, pts);
        for (int i = 0; i < count; ++i) {
            AudioFrame frame = test::makeFrameFrom(format, samples, kFrame * i, kFrame, pts + kFrame * i);
            // OK is required even where a test expects the frames to be dropped, so callers check
            // the effect through file sizes and status. A failure here leaves only this helper,
            // not the calling test, and then pts is not advanced.
            ASSERT_EQ(endpoint.writeFrame(frame), ReturnCode::OK);
        }
        pts += kFrame * count;
    }

    /// Stereo input, then each output added with its delay and opened.
    static void addOpenOutputs(StreamerEndpoint& endpoint,
                               const std::vector<std::pair<std::shared_ptr<StreamOutput>, unsigned int>>& outputs) {
        // With the format set first, the chain is built by the first addOutput, so whatever must
        // be fixed before that, such as the level trigger, has to be set before calling this
        // helper. It suits normal mode only: in one-output mode this order builds no chain.
        ASSERT_EQ(endpoint.setInFrameFormat(kStereo48k), ReturnCode::OK);
        for (const auto& [output, delayMs] : outputs) {
            ASSERT_EQ(endpoint.addOutput(output, delayMs), ReturnCode::OK);
            // In normal mode opening and closing the outputs is the caller's work, so they are
            // opened here and the tests close them again.
            ASSERT_EQ(output->openStream(kNoOptions, kNoOptions), ReturnCode::OK);
        }
    }

    // 300 samples are 6.25 ms at 48 kHz, and 1200 bytes in stereo. The gain test checks that the
    // endpoint reports this same frame size once its chain exists.
    static constexpr int kFrame = 300;

    // Belongs to the fixture, so it outlives the endpoints and outputs that are local to a test
    // body.
    test::TestDirectory dir;
    // Static and never reset: timestamps keep rising over successive write() calls, and over the
    // tests that run in one process, so no test may rely on starting at 0.
    static inline std::int64_t pts = 0;
};

/// The order of set-up calls decides when the chain comes into being.
struct OrderCase {
    // Becomes the suffix of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    bool oneOutputMode;
    bool formatFirst;
    // The expected outcome: whether a chain exists once both the format and the output are set.
    bool chainAfterBoth;
};

class ChainOrderTest : public StreamerEndpointTest, public ::testing::WithParamInterface<OrderCase> {};

// The chain is not visible directly, so the test infers it from setInputDelay: E_BADSTATE means
// that a chain exists and has fixed the configuration, OK means that there is none yet.
TEST_P(ChainOrderTest, ChainExistsAfterFormatAndOutputInTheRightOrder) {
    const OrderCase& c = GetParam();
    LogCapture log;
    auto endpoint = pcmEndpoint();
    if (c.oneOutputMode) {
        // The mode has to be chosen before there is a chain; afterwards a change of mode is
        // refused, as the mode_change case shows.
        ASSERT_EQ(endpoint->enableOneOutputMode(), ReturnCode::OK);
    }
    auto output = rawOutput("a.raw");
    if (c.formatFirst) {
        ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
        // A frame size of 0 stands for "no chain": the format alone is not enough to build one in
        // either mode.
        EXPECT_EQ(endpoint->getFrameSize(), 0);
        ASSERT_EQ(endpoint->addOutput(output, 0), ReturnCode::OK);
    } else {
        ASSERT_EQ(endpoint->addOutput(output, 0), ReturnCode::OK);
        ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
    }
    // The output is registered in all four cases, including the one where no chain came of it.
    EXPECT_EQ(endpoint->getOutputs(), std::vector<std::shared_ptr<StreamOutput>>{output});
    EXPECT_EQ(log.count("Adding output '" + output->getObjectName() + "' with delay 0ms"), 1) << log.dump();
    if (c.chainAfterBoth) {
        EXPECT_EQ(endpoint->setInputDelay(10), ReturnCode::E_BADSTATE);
        if (c.oneOutputMode) {
            // Closed first, so that the output being open afterwards can only be the work of
            // enable().
            output->closeStream();
            EXPECT_EQ(endpoint->enable(), ReturnCode::OK);
            EXPECT_TRUE(output->isOpen());
        }
    } else {
        // Without a chain: nothing is fixed, writes and enable are refused.
        EXPECT_EQ(endpoint->setInputDelay(10), ReturnCode::OK);
        // Without a chain a write is an error. That differs from a chain that exists but is not
        // enabled, where the frame is dropped and the writer gets OK.
        AudioFrame frame = test::makeFrame(kStereo48k, 480);
        EXPECT_EQ(endpoint->writeFrame(frame), ReturnCode::E_BADSTATE);
        EXPECT_EQ(endpoint->enable(), ReturnCode::E_BADSTATE);
        // One error line is expected for the two refused calls together, not one for each.
        EXPECT_EQ(log.count("encoder chain is not created", Poco::Message::PRIO_ERROR), 1) << log.dump();
        EXPECT_EQ(endpoint->getFrameSize(), 0);
        // Disabling without a chain is allowed and still logs the request, with the argument shown
        // as yes or no text.
        endpoint->disable(false);
        EXPECT_EQ(log.count("Disable streamer endpoint. Closing(no)"), 1);
    }
    // Runs in every case, with or without a chain. In the one-output case it also closes the
    // output that enable() opened.
    endpoint->disable(true);
}

// The four cases are all combinations of mode and order. Only one-output mode with the format
// first ends without a chain: the format call finds no output, and the later addOutput does not
// build the chain by itself.
INSTANTIATE_TEST_SUITE_P(Cases, ChainOrderTest,
                         ::testing::Values(OrderCase{"normal_format_first", false, true, true},
                                           OrderCase{"normal_output_first", false, false, true},
                                           OrderCase{"one_output_output_first", true, false, true},
                                           // In one-output mode the chain waits for a later setInFrameFormat.
                                           OrderCase{"one_output_format_first", true, true, false}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

/// A configuration call once the chain exists: refused, logged, state kept.
struct RefusalCase {
    const char* name;
    bool oneOutputMode;
    // Gets the output that is already registered, because the duplicate case has to pass that same
    // object again.
    std::function<ReturnCode(StreamerEndpoint&, const std::shared_ptr<StreamOutput>&)> call;
    const char* message;
    // E_BADSTATE where the call comes too late or in the wrong mode, E_BADVAL where the argument
    // itself is refused.
    ReturnCode result;
};

class RefusalTest : public StreamerEndpointTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedWithItsLineAndResult) {
    const RefusalCase& c = GetParam();
    auto endpoint = pcmEndpoint();
    if (c.oneOutputMode) {
        ASSERT_EQ(endpoint->enableOneOutputMode(), ReturnCode::OK);
    }
    auto output = rawOutput("a.raw");
    // Output first and format second is the order that builds the chain in both modes, so one
    // set-up serves all cases. The other order would leave the one-output cases without a chain
    // and the calls would not be refused as expected.
    ASSERT_EQ(endpoint->addOutput(output, 0), ReturnCode::OK);
    ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
    // Read before the refused call and compared after it, to show that the existing chain was left
    // as it was.
    const int frameSize = endpoint->getFrameSize();
    // Capturing starts after the set-up, so only lines from the refused call are counted.
    LogCapture log;
    EXPECT_EQ(c.call(*endpoint, output), c.result);
    EXPECT_EQ(log.count(c.message, Poco::Message::PRIO_ERROR), 1) << log.dump();
    EXPECT_EQ(log.count("", Poco::Message::PRIO_ERROR), 1) << log.dump();
    // The two cases that try to add an output would leave 2 here if the refusal came after the
    // output had been stored.
    EXPECT_EQ(endpoint->getOutputs().size(), 1U);
    EXPECT_EQ(endpoint->getFrameSize(), frameSize);
}

// Each case differs from the set-up in one respect only, so that a single rule can refuse it. The
// format case, for instance, asks for mono where the chain was built for stereo.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"input_format", false,
                    [](StreamerEndpoint& e, const auto&) { return e.setInFrameFormat(kMono48k); },
                    "Not possible to change input format! Encoder chain already created.", ReturnCode::E_BADSTATE},
        RefusalCase{"encoder_options", false,
                    [](StreamerEndpoint& e, const auto&) {
                        return e.setEncoderOptions({{"b", "1"}});
                    },
                    "encoder chain already created", ReturnCode::E_BADSTATE},
        RefusalCase{"input_delay", true, [](StreamerEndpoint& e, const auto&) { return e.setInputDelay(100); },
                    "encoder chain is already created", ReturnCode::E_BADSTATE},
        RefusalCase{"level_trigger", false,
                    [](StreamerEndpoint& e, const auto&) { return e.setTriggerOnLevel(-30, 1000); },
                    "encoder chain is already created", ReturnCode::E_BADSTATE},
        RefusalCase{"mode_change", false, [](StreamerEndpoint& e, const auto&) { return e.enableOneOutputMode(); },
                    "Encoder chain already working in a different mode", ReturnCode::E_BADSTATE},
        RefusalCase{"output_options_normal_mode", false,
                    [](StreamerEndpoint& e, const auto&) { return e.setOutputOptions(kNoOptions, kNoOptions); },
                    "Function not supported for an encoder chain with multiple outputs", ReturnCode::E_BADSTATE},
        RefusalCase{"duplicated_output", false,
                    [](StreamerEndpoint& e, const auto& output) { return e.addOutput(output, 0); },
                    "Duplicated output!", ReturnCode::E_BADVAL},
        RefusalCase{"second_output_one_output_mode", true,
                    [](StreamerEndpoint& e, const auto&) {
                        // A new object, so the refusal comes from the limit of one output and not
                        // from the duplicate check. It is never opened here, so nothing is written
                        // to the path.
                        return e.addOutput(std::make_shared<StreamOutput>("/tmp/unused.raw", "s16le"), 0);
                    },
                    "working in compatibility mode. It only accepts one output", ReturnCode::E_BADSTATE}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The options travel in a std::map, which sorts by key: zeta is given first but alpha is logged
// first. Protocol options come before muxer options, each under its own heading.
TEST_F(StreamerEndpointTest, OptionListsAreLoggedPerEntryInKeyOrder) {
    LogCapture log;
    auto endpoint = pcmEndpoint();
    ASSERT_EQ(endpoint->setEncoderOptions({{"zeta", "2"}, {"alpha", "1"}}), ReturnCode::OK);
    // Needed before setOutputOptions, which normal mode refuses. The exact comparison below also
    // means that this call may not log a line under the endpoint's name.
    ASSERT_EQ(endpoint->enableOneOutputMode(), ReturnCode::OK);
    ASSERT_EQ(endpoint->setOutputOptions({{"timeout", "5"}}, {{"flush_packets", "1"}}), ReturnCode::OK);
    const auto texts = log.texts(endpoint->getObjectName());
    const std::vector<std::string> expected{"Set encoder options:",  "alpha: 1",   "zeta: 2",
                                            "Set protocol options:", "timeout: 5", "Set muxer options:",
                                            "flush_packets: 1"};
    EXPECT_EQ(texts, expected);
}

// Duplicates are judged by the output object and not by its target: two objects for the same path
// both count, while the same object twice is refused with E_BADVAL.
TEST_F(StreamerEndpointTest, ADifferentOutputWithTheSameTargetIsAccepted) {
    auto endpoint = pcmEndpoint();
    ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
    EXPECT_EQ(endpoint->addOutput(rawOutput("same.raw"), 0), ReturnCode::OK);
    EXPECT_EQ(endpoint->addOutput(rawOutput("same.raw"), 0), ReturnCode::OK);
    EXPECT_EQ(endpoint->getOutputs().size(), 2U);
}

TEST_F(StreamerEndpointTest, ChainConstructionExceptionsLeaveNoChain) {
    // A window the chain's level meter refuses makes its construction throw.
    auto endpoint = pcmEndpoint();
    // The setter accepts a window of 0 without checking it, so the problem only shows when the
    // chain is built.
    ASSERT_EQ(endpoint->setTriggerOnLevel(-30, 0), ReturnCode::OK);
    ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
    // With the format already set, adding the output is what builds the chain, so the exception
    // leaves through addOutput instead of becoming a ReturnCode.
    EXPECT_THROW(endpoint->addOutput(rawOutput("a.raw"), 0), vela::Exception);
    // The output must not stay registered after the throw, or a later attempt would start with a
    // leftover entry.
    EXPECT_TRUE(endpoint->getOutputs().empty());
    EXPECT_EQ(endpoint->getFrameSize(), 0);
    // OK is the proof that no half-built chain remained, since an existing chain refuses this
    // call. The new window replaces the 0, and the next addOutput succeeds.
    EXPECT_EQ(endpoint->setTriggerOnLevel(-30, 500), ReturnCode::OK);
    EXPECT_EQ(endpoint->addOutput(rawOutput("a.raw"), 0), ReturnCode::OK);
}

// The rate is checked while the endpoint is constructed, before any format or output is known, so
// the caller gets an exception and no object.
TEST_F(StreamerEndpointTest, AnUnsupportedRateThrowsFromTheConstructor) {
    EXPECT_THROW(StreamerEndpoint(CodecId::S16LE, 11025, ChannelLayout::STEREO, false), UnsupportedException);
}

TEST_F(StreamerEndpointTest, AWriteBeforeTheFirstEnableIsDroppedAndDoesNotBlockEnable) {
    auto endpoint = pcmEndpoint();
    auto output = rawOutput("a.raw");
    addOpenOutputs(*endpoint, {{output, 0}});
    // The explicit launch policy forces a separate thread. A deferred task would not run until
    // get(), and wait_for would then never report ready.
    auto written = std::async(std::launch::async, [&] {
        AudioFrame frame = test::makeFrame(kStereo48k, 480);
        return endpoint->writeFrame(frame);
    });
    // The time limit turns a blocked writer into a failed check. The same guard is used for
    // enable() below, which must not wait for the earlier frame.
    ASSERT_EQ(written.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(written.get(), ReturnCode::OK);
    auto enabled = std::async(std::launch::async, [&] { return endpoint->enable(); });
    ASSERT_EQ(enabled.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(enabled.get(), ReturnCode::OK);
    // Enabling only arms the endpoint; it counts as streaming once a frame has come through.
    EXPECT_FALSE(endpoint->isStreaming());
    write(*endpoint, kStereo48k, 3);
    // Closed before the size is read, so that data still held in buffers has reached the file.
    output->closeStream();
    // Only the frames written after enable arrived.
    EXPECT_EQ(fileSize(dir.file("a.raw")), 3 * kFrame * 4);
}

TEST_F(StreamerEndpointTest, StatusFollowsEnableAndDisableWithTheFirstFrameAfterEach) {
    StatusLog status;
    auto endpoint = pcmEndpoint();
    auto output = rawOutput("a.raw");
    endpoint->setStatusCallback(status.callback());
    addOpenOutputs(*endpoint, {{output, 0}});
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    EXPECT_FALSE(endpoint->isStreaming());
    // Two frames but only one "Start encoding" in the list below: a report marks a change of
    // state, not a frame.
    write(*endpoint, kStereo48k, 2);
    EXPECT_TRUE(endpoint->isStreaming());
    endpoint->disable(true);
    // The normal mode leaves its outputs to the caller.
    EXPECT_TRUE(output->isOpen());
    EXPECT_FALSE(endpoint->isStreaming());
    // These frames are accepted with OK and dropped, so the size at the end counts the 2 frames
    // before disable() and the 1 after the second enable(): 3600 bytes.
    write(*endpoint, kStereo48k, 2);
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    write(*endpoint, kStereo48k, 1);
    output->closeStream();
    const std::vector<std::pair<bool, std::string>> expected{
        {true, "Start encoding"}, {false, "Stop encoding"}, {true, "Start encoding"}};
    EXPECT_EQ(status.all(), expected);
    // Frames written while disabled were dropped at the switch.
    EXPECT_EQ(fileSize(dir.file("a.raw")), 3 * kFrame * 4);
}

TEST_F(StreamerEndpointTest, AClosedOutputStopsTheEndpointButTheWriterSeesOk) {
    StatusLog status;
    LogCapture log;
    auto endpoint = pcmEndpoint();
    auto first = rawOutput("a.raw");
    auto second = rawOutput("b.raw");
    addOpenOutputs(*endpoint, {{first, 0}, {second, 0}});
    endpoint->setStatusCallback(status.callback());
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    write(*endpoint, kStereo48k, 1);
    // Closes the output behind the endpoint's back, so the next frame fails on this output while
    // the other one can still take it.
    first->closeStream();
    write(*endpoint, kStereo48k, 1);
    EXPECT_FALSE(endpoint->isStreaming());
    // The failure shows up as one warning and as a status report with its own text, "Stream
    // closed" in place of "Stop encoding". The writer still got OK, which write() checks.
    EXPECT_EQ(log.count("Streamer error", Poco::Message::PRIO_WARNING), 1) << log.dump();
    const std::vector<std::pair<bool, std::string>> expected{{true, "Start encoding"}, {false, "Stream closed"}};
    EXPECT_EQ(status.all(), expected);
    // The other output stays open and got the failing frame too.
    EXPECT_TRUE(second->isOpen());
    second->closeStream();
    // 2 frames of 1200 bytes, so 2400: a failure on the first output must not keep the frame from
    // the ones after it.
    EXPECT_EQ(fileSize(dir.file("b.raw")), 2 * kFrame * 4);
}

TEST_F(StreamerEndpointTest, OneOutputModeOpensOnEnableClosesOnDisableAndEncodesTheInputsChannels) {
    auto endpoint = pcmEndpoint(ChannelLayout::STEREO);
    auto output = rawOutput("a.raw");
    ASSERT_EQ(endpoint->enableOneOutputMode(), ReturnCode::OK);
    // Asking for the mode twice is harmless as long as no chain exists.
    ASSERT_EQ(endpoint->enableOneOutputMode(), ReturnCode::OK);
    ASSERT_EQ(endpoint->addOutput(output, 0), ReturnCode::OK);
    // Comes after addOutput on purpose, because in this mode the format call is the one that
    // builds the chain.
    ASSERT_EQ(endpoint->setInFrameFormat(kMono48k), ReturnCode::OK);
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    EXPECT_TRUE(output->isOpen());
    write(*endpoint, kMono48k, 4);
    endpoint->disable(false);
    EXPECT_TRUE(output->isOpen());
    // The endpoint is already disabled, yet the call still closes the output: closing depends on
    // the argument and not on a change of state.
    endpoint->disable(true);
    EXPECT_FALSE(output->isOpen());
    // Mono samples, not the stereo the constructor named.
    EXPECT_EQ(fileSize(dir.file("a.raw")), 4 * kFrame * 2);
}

TEST_F(StreamerEndpointTest, OneOutputModeEnableFailsWhenTheOutputCannotOpen) {
    auto endpoint = pcmEndpoint();
    auto output = std::make_shared<StreamOutput>(dir.file("missing/dir/a.raw"), "s16le");
    ASSERT_EQ(endpoint->enableOneOutputMode(), ReturnCode::OK);
    // Accepted although the directory does not exist, since the target is not opened until
    // enable().
    ASSERT_EQ(endpoint->addOutput(output, 0), ReturnCode::OK);
    ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
    EXPECT_EQ(endpoint->enable(), ReturnCode::E_IO);
    // The write still returns OK after the failed enable(); the frame is dropped and streaming
    // does not start.
    write(*endpoint, kStereo48k, 1);
    EXPECT_FALSE(endpoint->isStreaming());
}

TEST_F(StreamerEndpointTest, OutputOptionsWhileStreamingReopenTheOutput) {
    LogCapture log;
    auto endpoint = pcmEndpoint();
    auto output = rawOutput("a.raw");
    ASSERT_EQ(endpoint->enableOneOutputMode(), ReturnCode::OK);
    ASSERT_EQ(endpoint->addOutput(output, 0), ReturnCode::OK);
    ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    write(*endpoint, kStereo48k, 5);
    // Allowed although a chain exists, unlike encoder options. Even empty option lists close and
    // reopen the output, which is open again when the call returns.
    ASSERT_EQ(endpoint->setOutputOptions(kNoOptions, kNoOptions), ReturnCode::OK);
    EXPECT_TRUE(output->isOpen());
    write(*endpoint, kStereo48k, 2);
    endpoint->disable(true);
    // The reopened file starts afresh.
    EXPECT_EQ(fileSize(dir.file("a.raw")), 2 * kFrame * 4);
}

TEST_F(StreamerEndpointTest, ADelayedOutputLagsByItsDelay) {
    auto endpoint = pcmEndpoint();
    auto direct = rawOutput("direct.raw");
    auto delayed = rawOutput("delayed.raw");
    addOpenOutputs(*endpoint, {{direct, 0}, {delayed, 250}});
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    write(*endpoint, kStereo48k, 100);
    // A drain ends at the replicator: the delay line keeps its 250 ms.
    endpoint->drain(true);
    AudioFrame late = test::makeFrame(kStereo48k, 480);
    // A drain is final for input: later frames are refused with E_BADSTATE, while the outputs stay
    // open for the caller to close.
    EXPECT_EQ(endpoint->writeFrame(late), ReturnCode::E_BADSTATE);
    EXPECT_TRUE(direct->isOpen());
    EXPECT_TRUE(delayed->isOpen());
    direct->closeStream();
    delayed->closeStream();
    EXPECT_EQ(fileSize(dir.file("direct.raw")), 100 * kFrame * 4);
    // 250 ms are 40 blocks; the line releases one per write once it holds them.
    EXPECT_EQ(fileSize(dir.file("delayed.raw")), (100 - 39) * kFrame * 4);
}

TEST_F(StreamerEndpointTest, GainIsKeptForTheChainAndRefusedValuesAreNotStored) {
    auto endpoint = pcmEndpoint();
    // Set before there is a chain, so the endpoint has to remember the value and hand it over when
    // the chain is built.
    EXPECT_EQ(endpoint->setGain(0.0), ReturnCode::OK);
    auto output = rawOutput("a.raw");
    ASSERT_EQ(endpoint->setInFrameFormat(kStereo48k), ReturnCode::OK);
    ASSERT_EQ(endpoint->addOutput(output, 0), ReturnCode::OK);
    EXPECT_EQ(endpoint->getFrameSize(), kFrame);
    // Refused without touching the gain of 0. Had the value been taken over, the sine would reach
    // the file and the level below would not be 0.
    EXPECT_EQ(endpoint->setGain(-1.0), ReturnCode::E_BADVAL);
    ASSERT_EQ(output->openStream(kNoOptions, kNoOptions), ReturnCode::OK);
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    write(*endpoint, kStereo48k, 3);
    output->closeStream();
    const auto samples = test::readRawS16(dir.file("a.raw"));
    // 3 frames of 300 samples in 2 channels are 1800 values. Checked before the level, so that an
    // empty file can't pass for silence.
    ASSERT_EQ(samples.size(), 3U * kFrame * 2);
    EXPECT_EQ(test::rms(samples), 0.0);
}

TEST_F(StreamerEndpointTest, TheLevelTriggerOpensAndClosesTheOutputsAndReportsInsteadOfEncoding) {
    StatusLog status;
    auto endpoint = pcmEndpoint();
    auto output = rawOutput("a.raw");
    // Has to come before addOpenOutputs, which builds the chain and thereby fixes the trigger
    // settings.
    ASSERT_EQ(endpoint->setTriggerOnLevel(-30, 100), ReturnCode::OK);
    addOpenOutputs(*endpoint, {{output, 0}});
    endpoint->setStatusCallback(status.callback());
    ASSERT_EQ(endpoint->enable(), ReturnCode::OK);
    write(*endpoint, kStereo48k, 5, 8000);
    // 20 frames are 6000 samples or 125 ms of silence, enough to outlast the window and bring the
    // measured level under the trigger. 5 frames would be only about 31 ms.
    write(*endpoint, kStereo48k, 20, 0);
    EXPECT_FALSE(output->isOpen());
    // The endpoint was not disabled in between: the trigger alone closes the output on silence and
    // opens it again when the signal returns.
    write(*endpoint, kStereo48k, 5, 8000);
    EXPECT_TRUE(output->isOpen());
    const std::vector<std::pair<bool, std::string>> expected{{true, "Audio level above trigger, start streaming..."},
                                                             {false, "Audio level below trigger, stop streaming..."},
                                                             {true, "Audio level above trigger, start streaming..."}};
    EXPECT_EQ(status.all(), expected);
    endpoint->disable(true);
    output->closeStream();
}

} // namespace
