// ctest-labels: threads
#include "audio/GenericDecoderChain.h"

#include "Exception.h"
#include "LibraryInit.h"
#include "audio/AlsaSink.h"
#include "FrameCapture.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "TestStreamInfo.h"
#include "audio/AudioPacket.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vela {
namespace {

using Clock = std::chrono::steady_clock;

// Runs whole decoder chains on generated MP3 streams and checks what comes out at the sink.
// Packets enter through writePacket() and pass the optional packet FIFO, the decoder, the
// resampler, the optional PCM FIFO, the connector and the gain stage. The connector holds the
// output until startOutput(), which lets tests fill the FIFOs or block a writer on purpose. Most
// checks compare sample counts or buffer levels after drain(), flush() or destruction. Tests that
// write everything before starting the output depend on the stream fitting into the FIFOs.
const FrameFormat kStereo44(ChannelLayout::STEREO, SampleFormat::S16I, 44100);
const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

// Polls every 10 ms until the condition holds or the time is up, and returns false on timeout so
// that the caller can assert on it. The condition is tested before the deadline, so it is checked
// at least once even with a timeout of zero.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Counts samples from the first frame that holds a non-zero byte, including all of that frame.
// Later silence counts too: a silent, a sounding and another silent frame of 1024 samples each
// give 2048.
std::int64_t samplesAfterLeadingSilence(const test::FrameCapture& capture) {
    std::int64_t total = 0;
    bool sound = false;
    for (const test::CapturedFrame& frame : capture.frames()) {
        // Once sound is set the scan ends, and for later frames it does not start.
        for (std::size_t i = 0; !sound && i < frame.data.size(); ++i) {
            sound = frame.data[i] != 0;
        }
        if (sound) {
            total += frame.samples;
        }
    }
    return total;
}

/// A 1 kHz 44.1 kHz stereo MP3 of `seconds`, its description and its packets.
struct TestStream {
    std::shared_ptr<const StreamInfo> info;
    std::vector<AudioPacket> packets;
};

class GenericDecoderChainTest : public ::testing::Test {
protected:
    // Encodes a sine file, takes the stream description from StreamInput and reads the packets
    // separately from the same file. The directory is static, so all calls share it, and the
    // duration keeps the names apart: 1 second gives "sine1.000000.mp3".
    static TestStream load(double seconds) {
        static test::TestDirectory dir;
        const std::string path = dir.file("sine" + std::to_string(seconds) + ".mp3");
        test::makeSine(path, {"-c:a", "libmp3lame", "-b:a", "128k"}, seconds);
        StreamInput input;
        EXPECT_TRUE(input.open(path, "", {}, CodecId::UNKNOWN).ok);
        TestStream stream;
        // The description is shared, so it stays valid after input is destroyed at the end of this
        // method. at() throws if the file has no stream.
        stream.info = input.getSourceInfo()->streams.at(0);
        stream.packets = test::readPackets(path);
        return stream;
    }

    // A FIFO length of 0 leaves that FIFO out of the chain.
    static GenericDecoderChain::Config config(const TestStream& stream, int packetFifoMs, int pcmFifoMs,
                                              const FrameFormat& output = kStereo44) {
        GenericDecoderChain::Config c;
        c.streamInfo = stream.info;
        c.outputFormat = output;
        c.packetFifoMs = packetFifoMs;
        c.pcmFifoMs = pcmFifoMs;
        return c;
    }

    /// Writes every packet (running `afterFirst` after the 21st), drains,
    /// and returns the samples that reached the sink.
    std::int64_t play(const TestStream& stream, const std::function<void(GenericDecoderChain&)>& afterFirst,
                      const FrameFormat& output = kStereo44) {
        // Declared before the chain so that it outlives it; the chain writes into this capture's
        // sink.
        test::FrameCapture capture;
        GenericDecoderChain chain(config(stream, 0, 0, output));
        chain.attachSink(capture.sink());
        // Has to come before the first packet: without a FIFO, writePacket() itself would block at
        // the held connector.
        chain.startOutput();
        for (std::size_t i = 0; i < stream.packets.size(); ++i) {
            // writePacket() takes a packet that is not const, so it gets a copy; the same stream
            // is played again for the comparison.
            AudioPacket packet = stream.packets[i];
            EXPECT_TRUE(chain.writePacket(packet).ok);
            if (i == 20) { // removing audio needs some consumed first
                afterFirst(chain);
            }
        }
        // The count is complete only after draining, when the stages have passed on what they
        // still held.
        chain.drain(false);
        return capture.sampleCount();
    }

    test::LogCapture log;
};

TEST_F(GenericDecoderChainTest, CompensationAddsOrRemovesRoundedSamples) {
    const TestStream stream = load(10);
    const struct {
        // A reference is enough here because the rows name constants of this file, which outlive
        // the table.
        const FrameFormat& output;
        long long amount;
        int unitsPerSecond;
        std::int64_t samples; ///< at the output
    } cases[] = {
        // 441, 132.3, 220.5 and 110.25 samples at 44.1 kHz, halves away from zero
        {kStereo44, 10, 1000, 441},
        {kStereo44, -3, 1000, -132},
        {kStereo44, 5, 1000, 221},
        {kStereo44, -5, 1000, -221},
        {kStereo44, 2500, 1000000, 110},
        {kStereo44, 0, 1000, 0},
        // Resampled to 48 kHz the amount is still that much time: 10 ms are
        // 480 samples played, not 441 taken at the output rate (522).
        {kStereo48, 10, 1000, 480},
        {kStereo48, -3, 1000, -144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.output.sampleRate()) + " Hz: " + std::to_string(c.amount) + "/" +
                     std::to_string(c.unitsPerSecond));
        // The same stream played without compensation. Subtracting it removes what the codec
        // itself adds or drops, so that only the compensation is left.
        const std::int64_t reference = play(
            stream, [](GenericDecoderChain&) {}, c.output);
        const std::int64_t total = play(
            stream,
            [&](GenericDecoderChain& chain) { EXPECT_TRUE(chain.addCompensation(c.amount, c.unitsPerSecond).ok); },
            c.output);
        // The resampler removes one sample fewer than asked (a fault reported
        // against it), and rounds a resampled amount; additions at the same
        // rate are exact.
        const int tolerance = c.output.sampleRate() != 44100 ? 2 : (c.samples < 0 ? 1 : 0);
        // For -3 ms at 44.1 kHz the total must be 132 samples below the reference, give or take
        // one.
        EXPECT_NEAR(total - reference, c.samples, tolerance);
    }
}

TEST_F(GenericDecoderChainTest, SizesAndLevelsAddUpTheFifos) {
    const TestStream stream = load(1);
    // Sizes are the sum of both FIFOs. At 44.1 kHz, 44100 / 1000 is cut to 44, and 44 * 3000 =
    // 132000 samples last 2993 ms; at 48 kHz the division is exact and 3000 ms stay 3000. The
    // dispatch mode and the target delay need a PCM FIFO, so rows without one expect E_BADSTATE.
    const struct {
        int packetFifoMs;
        int pcmFifoMs;
        FrameFormat output;
        long long sizeMs;
        ReturnCode dispatchMode; // result of setDispatchMode
    } cases[] = {
        {0, 3000, kStereo44, 2993, ReturnCode::OK}, // 132000 samples: the rate is divided first
        {0, 3000, kStereo48, 3000, ReturnCode::OK},
        {0, 20, kStereo48, 20, ReturnCode::OK}, // 960 samples: the FIFO keeps its own frame size
        {57000, 3000, kStereo48, 60000, ReturnCode::OK},
        {5000, 0, kStereo48, 5000, ReturnCode::E_BADSTATE},
        {0, 0, kStereo44, 0, ReturnCode::E_BADSTATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.packetFifoMs) + "/" + std::to_string(c.pcmFifoMs));
        GenericDecoderChain chain(config(stream, c.packetFifoMs, c.pcmFifoMs, c.output));
        // The argument is the number of units per second, so 1000 asks for milliseconds.
        EXPECT_EQ(chain.getBufferSize(1000), c.sizeMs);
        EXPECT_EQ(chain.getBufferLevel(1000), 0);
        EXPECT_EQ(chain.setDispatchMode(SilenceFeedMode::WAIT_FOR_DATA), c.dispatchMode);
        EXPECT_EQ(chain.setTargetDelayMode(true, 0), c.dispatchMode);
    }
}

TEST_F(GenericDecoderChainTest, RefusedConfigurationsThrowBeforeAnyStageExists) {
    const TestStream stream = load(1);
    auto noFormat =
        std::make_shared<test::TestStreamInfo>(static_cast<SampleFormat>(7), ChannelLayout::STEREO, 2, 44100);
    const struct {
        const char* name;
        std::function<void(GenericDecoderChain::Config&)> change;
        bool invalidArguments; // else UnsupportedException
        const char* text;      // "" = any
    } cases[] = {
        {"negative packet FIFO", [](auto& c) { c.packetFifoMs = -1; }, true, ""},
        {"negative PCM FIFO", [](auto& c) { c.pcmFifoMs = -1000; }, true, ""},
        {"no stream", [](auto& c) { c.streamInfo.reset(); }, true, ""},
        {"meter window 0",
         [](auto& c) {
             c.enableLevelMeter = true;
             c.levelMeterWindowMs = 0;
         },
         true, "bad measurement/decay window"},
        {"unknown sample format", [&](auto& c) { c.streamInfo = noFormat; }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a working configuration and spoils one aspect of it, so the
        // exception can be put down to that change.
        GenericDecoderChain::Config cfg = config(stream, 1000, 1000);
        c.change(cfg);
        try {
            GenericDecoderChain chain(cfg);
            ADD_FAILURE() << "no exception";
        } catch (const InvalidArgumentsException& e) {
            // The two handlers tell wrong arguments from unsupported input. Any other exception
            // type leaves the loop and fails the test.
            EXPECT_TRUE(c.invalidArguments) << e.what();
            if (*c.text != '\0') {
                EXPECT_STREQ(e.what(), c.text);
            }
        } catch (const UnsupportedException& e) {
            EXPECT_FALSE(c.invalidArguments) << e.what();
        }
    }
}

TEST_F(GenericDecoderChainTest, ControlResults) {
    const TestStream stream = load(1);
    GenericDecoderChain chain(config(stream, 0, 3000, kStereo48));
    // The calls run in this order on one chain and build on each other's state. The delay limits
    // follow from the 3000 ms PCM FIFO: 3001 is refused and 2000 fits. A compensation of 0
    // succeeds even before any audio, while 5 ms needs audio to work on.
    const struct {
        const char* name;
        std::function<ReturnCode()> call;
        ReturnCode code;
    } cases[] = {
        {"mask 2.0", [&] { return chain.setGainMask(2.0); }, ReturnCode::OK},
        {"mask 2.5", [&] { return chain.setGainMask(2.5); }, ReturnCode::E_BADVAL},
        {"mask -0.1", [&] { return chain.setGainMask(-0.1); }, ReturnCode::E_BADVAL},
        {"gain -1 (refused by the stage)", [&] { return chain.setGain(-1.0, 0, 0); }, ReturnCode::OK},
        {"mute", [&] { return chain.mute(true); }, ReturnCode::OK},
        {"unmute", [&] { return chain.mute(false); }, ReturnCode::OK},
        {"target delay 50000 ms", [&] { return chain.setTargetDelayMode(true, 50000); }, ReturnCode::E_BADVAL},
        {"target delay 3001 ms", [&] { return chain.setTargetDelayMode(true, 3001); }, ReturnCode::E_BADVAL},
        {"target delay 2000 ms", [&] { return chain.setTargetDelayMode(true, 2000); }, ReturnCode::OK},
        {"target delay off", [&] { return chain.setTargetDelayMode(false, 0); }, ReturnCode::OK},
        {"no compensation", [&] { return chain.addCompensation(0, 1000); }, ReturnCode::OK},
        {"compensation before audio", [&] { return chain.addCompensation(5, 1000); }, ReturnCode::E_BADSTATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.code);
    }
    // The refused masks 2.5 and -0.1 must have left the accepted value in place.
    EXPECT_EQ(chain.getGainMask(), 2.0);
    try {
        // config() does not enable the meter, so asking for its levels has to throw.
        chain.getMeterLevels(ChannelId::ALL);
        ADD_FAILURE() << "no exception";
    } catch (const NotFoundException& e) {
        EXPECT_STREQ(e.what(), "level meter not being used");
    }
}

TEST_F(GenericDecoderChainTest, DescriptionListsEveryStageButTheMeter) {
    const TestStream stream = load(1);
    // The first row enables the meter yet expects no line for it. Packet FIFO lengths of 0 and
    // 57000 ms show that a stage which was left out is not listed either.
    const struct {
        int packetFifoMs;
        bool meter;
        std::vector<std::string> prefixes;
    } cases[] = {
        {0,
         true,
         {"INPUT(packets) -->", "  Decoder     decoder.", "  Resampler   resampler.", "  PCM Fifo    ",
          "  Connector   ", "  Audio Gain  ", " --> OUTPUT(frames)"}},
        {57000,
         false,
         {"INPUT(packets) -->", "  Packet Fifo ", "  Decoder     decoder.", "  Resampler   resampler.",
          "  PCM Fifo    ", "  Connector   ", "  Audio Gain  ", " --> OUTPUT(frames)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packetFifoMs);
        GenericDecoderChain::Config cfg = config(stream, c.packetFifoMs, 3000);
        cfg.enableLevelMeter = c.meter;
        cfg.levelMeterWindowMs = 100;
        GenericDecoderChain chain(cfg);
        const std::string text = chain.toString();
        ASSERT_FALSE(text.empty());
        // Checked on its own because getline() below yields the same lines with or without a final
        // newline.
        EXPECT_EQ(text.back(), '\n');
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), c.prefixes.size()) << text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // rfind() with position 0 can match only at the start of the line, which makes this a
            // prefix test.
            EXPECT_EQ(lines[i].rfind(c.prefixes[i], 0), 0u) << lines[i];
        }
        EXPECT_NE(text.find(": codec=MP3\n"), std::string::npos) << text;
        EXPECT_NE(text.find(": 44100 > 44100\n"), std::string::npos) << text;
        // The PCM FIFO is asked for 3000 ms but reports 2993 ms, from the same rounding at 44.1
        // kHz as in the size test.
        EXPECT_NE(text.find(": duration=2993ms\n"), std::string::npos) << text;
        if (c.packetFifoMs != 0) {
            EXPECT_NE(text.find(": duration=57000ms\n"), std::string::npos) << text;
        }
    }
}

TEST_F(GenericDecoderChainTest, NothingLeavesBeforeStartOutputThenEverything) {
    const TestStream stream = load(2);
    // Without a packet FIFO the writing thread decodes straight into the PCM FIFO; with one, a
    // dispatcher carries the packets on.
    for (int packetFifoMs : {0, 5000}) {
        SCOPED_TRACE(packetFifoMs);
        test::FrameCapture capture;
        GenericDecoderChain::Config cfg = config(stream, packetFifoMs, 3000);
        cfg.enableLevelMeter = true;
        cfg.levelMeterWindowMs = 50;
        auto chain = std::make_shared<GenericDecoderChain>(cfg);
        chain->attachSink(capture.sink());
        ASSERT_TRUE(chain->setDispatchMode(SilenceFeedMode::WAIT_FOR_DATA).ok);
        // The stream lasts 2 s and fits into the 3000 ms PCM FIFO. A longer one could block
        // writePacket() for good, since the output is started only after this loop.
        for (const AudioPacket& original : stream.packets) {
            AudioPacket packet = original;
            ASSERT_TRUE(chain->writePacket(packet).ok);
        }
        // Everything decoded waits in the FIFOs behind the held connector.
        ASSERT_TRUE(waitFor([&] { return chain->getBufferLevel(1000) > 1900; }));
        // The level only shows that the audio has arrived; the pause gives frames that slip past
        // the hold time to reach the sink.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(capture.sampleCount(), 0);

        chain->startOutput();
        // Must finish before the counters and the capture are read, as the buffered audio is still
        // on its way to the sink until then.
        chain->drain(false);
        const DecoderCounters counters = chain->getDecoderCounters();
        EXPECT_GT(counters.framesDelivered.load(), 0u);
        // The chain starts in FEED_WHEN_EMPTY: a silence frame may wait at the
        // connector before WAIT_FOR_DATA is set.
        EXPECT_EQ(samplesAfterLeadingSilence(capture), static_cast<std::int64_t>(counters.samplesDelivered.load()));
        EXPECT_EQ(chain->getBufferLevel(1000), 0);
        EXPECT_GT(chain->getMeterLevels(ChannelId::FRONT_LEFT).windows, 0);

        // After a drain the chain takes no more packets and reports the end of the stream.
        AudioPacket late = stream.packets.front();
        EXPECT_EQ(chain->writePacket(late), ReturnCode::E_EOF);
    }
}

TEST_F(GenericDecoderChainTest, ForeignTimeBaseIsRefused) {
    const TestStream stream = load(1);
    GenericDecoderChain chain(config(stream, 1000, 1000));
    AudioPacket packet = stream.packets.front();
    // The time base is the only thing changed on a packet that the other tests write successfully,
    // so it must be the cause of the refusal.
    packet.timeBase = AVRational{1, 12345};
    EXPECT_EQ(chain.writePacket(packet), ReturnCode::E_BADVAL);
}

TEST_F(GenericDecoderChainTest, DestructionReleasesStagesBlockedBehindTheHeldOutput) {
    const TestStream stream = load(10);
    test::FrameCapture capture;
    // The PCM FIFO takes only 500 ms, so a total level of 1500 ms means that about 1000 ms have
    // piled up in the packet FIFO behind it. The two together hold 2500 ms, which leaves the
    // writer room to reach that level without blocking.
    auto chain = std::make_unique<GenericDecoderChain>(config(stream, 2000, 500));
    chain->attachSink(capture.sink());
    // The PCM FIFO fills behind the held connector, the packet FIFO's
    // dispatcher blocks writing into it, packets pile up in the packet FIFO.
    std::size_t next = 0;
    while (chain->getBufferLevel(1000) < 1500 && next < stream.packets.size()) {
        AudioPacket packet = stream.packets[next++];
        ASSERT_TRUE(chain->writePacket(packet).ok);
        // From 1000 ms on the writer slows down, giving the dispatcher time to move packets and
        // run into the full PCM FIFO.
        if (chain->getBufferLevel(1000) >= 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Shows that the loop ended because of the level and not because the packets ran out.
    ASSERT_LT(next, stream.packets.size());
    const auto start = Clock::now();
    chain.reset();
    // The destructor must not wait for the held output, which is not going to be released. A stage
    // that stayed blocked would hang in reset().
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // Destruction drops the buffered audio instead of playing it out.
    EXPECT_EQ(capture.sampleCount(), 0);
}

TEST_F(GenericDecoderChainTest, FlushReleasesAWriterHeldAtTheOutput) {
    const TestStream stream = load(2);
    // The writer is held in two different places: at the connector itself without a PCM FIFO, and
    // at the full FIFO with 300 ms, as the stream lasts 2 s.
    for (int pcmFifoMs : {0, 300}) {
        SCOPED_TRACE(pcmFifoMs);
        test::FrameCapture capture;
        auto chain = std::make_shared<GenericDecoderChain>(config(stream, 0, pcmFifoMs));
        chain->attachSink(capture.sink());
        // Set by the writer thread and polled by the test thread, hence atomic.
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            for (const AudioPacket& original : stream.packets) {
                AudioPacket packet = original;
                // The flush makes the blocked call return with a failure, which ends the loop and
                // lets the thread be joined.
                if (!chain->writePacket(packet).ok) {
                    break;
                }
            }
            writing = false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(writing) << "the writer should be held";
        const auto start = Clock::now();
        // Called from the test thread while the writer is still inside writePacket(), so the flush
        // must not need the writer to finish first.
        chain->flush();
        EXPECT_TRUE(waitFor([&] { return !writing.load(); }, std::chrono::seconds(2)));
        writer.join();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        AudioPacket late = stream.packets.front();
        // A flushed chain refuses further packets with the same code as a drained one.
        EXPECT_EQ(chain->writePacket(late), ReturnCode::E_EOF);
    }
}

TEST_F(GenericDecoderChainTest, DispatcherSurvivesADeviceThatCannotOpen) {
    initializeAudioLib();
    const TestStream stream = load(1);
    const FrameFormat s32(ChannelLayout::STEREO, SampleFormat::S32I, 48000);
    auto chain = std::make_shared<GenericDecoderChain>(config(stream, 0, 1500, s32));
    // Neither creating nor attaching the sink fails for the missing device; the error appears in
    // the log once the chain is used.
    chain->attachSink(std::make_shared<AlsaSink>("no_such_device", s32, 0, 0));
    ASSERT_TRUE(chain->setDispatchMode(SilenceFeedMode::WAIT_FOR_DATA).ok);
    chain->startOutput();
    // One second of audio fits into the 1500 ms PCM FIFO, so the writes succeed whatever happens
    // at the device.
    for (const AudioPacket& original : stream.packets) {
        AudioPacket packet = original;
        ASSERT_TRUE(chain->writePacket(packet).ok);
    }
    chain->drain(false);
    // More than one message means that the dispatcher went on to further frames after the first
    // failure instead of giving up.
    EXPECT_GT(log.count("failed to initialize alsa avdevice", Poco::Message::PRIO_ERROR), 1) << log.dump();
    // The buffered audio was used up although the device took none of it, so drain() could return.
    EXPECT_EQ(chain->getBufferLevel(1000), 0);
}

TEST_F(GenericDecoderChainTest, SilenceWhileRefillingLosesNoAudio) {
    const TestStream stream = load(3);
    test::FrameCapture capture;
    // The silence fed in during the refill must not be counted, or the total could not match the
    // decoder's count at the end.
    capture.setSkipSilence(true);
    // The 5000 ms packet FIFO has room for the remaining two thirds of the 3 s stream, so the
    // writer does not block while only silence goes out.
    auto chain = std::make_shared<GenericDecoderChain>(config(stream, 5000, 500));
    chain->attachSink(capture.sink());
    ASSERT_TRUE(chain->setDispatchMode(SilenceFeedMode::WAIT_FOR_DATA).ok);
    chain->startOutput();
    std::thread writer([&] {
        for (std::size_t i = 0; i < stream.packets.size(); ++i) {
            if (i == stream.packets.size() / 3) {
                // The buffer ran dry; the next packet finds the level critical.
                waitFor([&] { return chain->getBufferLevel(1000) == 0; });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            AudioPacket packet = stream.packets[i];
            ASSERT_TRUE(chain->writePacket(packet).ok);
            // The mode changes after this packet has been written, so real audio may already be on
            // its way through the chain. That audio has to survive the switch.
            if (i == stream.packets.size() / 3) {
                // A refill starts: silence only while the rest arrives.
                ASSERT_TRUE(chain->setDispatchMode(SilenceFeedMode::SILENCE_ONLY).ok);
            }
        }
    });
    // Joined before the mode is set back, or the writer's SILENCE_ONLY could come last and keep
    // the audio from playing.
    writer.join();
    ASSERT_TRUE(chain->setDispatchMode(SilenceFeedMode::WAIT_FOR_DATA).ok);
    chain->drain(false);
    // Each sample the decoder delivered must have reached the sink once, with none replaced by
    // silence.
    EXPECT_EQ(capture.sampleCount(), static_cast<std::int64_t>(chain->getDecoderCounters().samplesDelivered.load()));
}

} // namespace
} // namespace vela
