// ctest-labels: threads
// ctest-timeout: 400
// ctest-long: RtpAudioSourceTest.UndescribableQueryIsTriedOnceASecond
// An rtp source against ffmpeg senders on 127.0.0.1: query URLs received
// through a session description, bare URLs of a static payload type, absent
// senders, unusable URLs and streams the decoder chain cannot take.
#include "timings/Timings.h"
#include "engine/RtpAudioSource.h"
#include "engine/SourceManager.h"

#include "engine/RecordingEngine.h"
#include "engine/ScriptedSource.h"
#include "engine/SourceStepper.h"

#include "Eventually.h"
#include "Executors.h"
#include "GarbageDatagramSender.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "RtpToneSender.h"
#include "TestDirectory.h"
#include "Utf8Text.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::kStepBound;
using sonarc::test::SourceStepper;
using vela::test::eventually;
using vela::test::RtpToneSender;
using vela::test::timed;
using S = AudioSourceState;
using Clock = std::chrono::steady_clock;

/// Every opening ends in exactly one of these lines.
const char* const kOpeningEnds[] = {
    "exception getting SDP",       "failed to open input",   "source loaded: ",         "could not get input info.",
    "source info has no streams.", "stream is not playable", "exception building chain"};

class RtpAudioSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    void TearDown() override {
        // As main does at its end: the sources' last tear-downs (their pumps
        // log) end within the test.
        vela::Executors::shutdown();
        timings::apply(timings::defaults());
    }

    /// Puts a shorter opening interval in force where the test only counts openings.
    static std::chrono::milliseconds shortenOpeningInterval(std::chrono::milliseconds interval) {
        timings::apply({{Timing::rtpOpeningInterval, "rtp.openingInterval", interval}});
        return interval;
    }

    std::string bareUrl() const { return "rtp://127.0.0.1:" + std::to_string(port); }
    /// What the source makes of `url` (the URI parser gives a query a path).
    static std::string sourceUrl(const std::string& url) { return Poco::URI(url).toString(); }
    std::shared_ptr<RtpAudioSource> makeSource(const std::string& url, const std::string& name = "rtp") {
        return std::make_shared<RtpAudioSource>(Poco::URI(url), engineTestFormat(), name);
    }
    /// ffmpeg sending a lavfi source as RTP to the test's port, encoded with
    /// `codec` (arguments after the input); stopped when the result goes.
    std::unique_ptr<vela::test::PeerProcess> sendRtp(const std::string& lavfi, const std::vector<std::string>& codec) {
        std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", lavfi};
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.insert(argv.end(), {"-f", "rtp", bareUrl()});
        return vela::test::PeerProcess::launch(argv, dir.file("sender.out"), dir.file("sender.err"));
    }
    /// The pcm_mulaw sender of payload type 0 that a bare URL can receive.
    std::unique_ptr<vela::test::PeerProcess> sendStaticPcmu() {
        return sendRtp("sine=frequency=440:sample_rate=8000:samples_per_frame=160",
                       {"-ac", "1", "-c:a", "pcm_mulaw", "-payload_type", "0"});
    }
    int openings() const {
        int ends = 0;
        for (const char* end : kOpeningEnds) {
            ends += log.count(end);
        }
        return ends;
    }
    /// Steps `source` on this thread as the manager's task does, every 100 ms,
    /// until `done` holds after a step; false when `within` has passed.
    template <typename Done> static bool stepUntil(AudioSource& source, Done done, std::chrono::milliseconds within) {
        const auto end = Clock::now() + within;
        while (Clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(source.mutex);
                source.process(source.getState());
            }
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void undescribableQueryIsTriedOncePerInterval();

    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
    const std::uint16_t port = vela::test::freeRtpPort();
};

TEST_F(RtpAudioSourceTest, BuffersAreConfiguredOnlyWhileClosed) {
    const struct {
        int in, out, ready;
        const char* warning;
    } cases[] = {
        {0, 60, 30, nullptr},
        {58000, 2000, 10000, nullptr},
        {0, 40, 10, "dangerous buffer configuration: in=0ms out=40ms ready_th=10ms - lockup may occur!"},
        {100, 100, 180, "dangerous buffer configuration: in=100ms out=100ms ready_th=180ms - lockup may occur!"},
        {0, 40, 0, nullptr},
        {0, 1000, 976, "dangerous buffer configuration: in=0ms out=1000ms ready_th=976ms - lockup may occur!"},
        {0, 1000, 975, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.out) + "/" + std::to_string(c.ready));
        log.clear();
        auto source = makeSource(RtpToneSender::url(port));
        EXPECT_TRUE(source->configureBuffers(c.in, c.out, c.ready).ok);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning, Poco::Message::PRIO_WARNING), 1) << log.dump();
        } else {
            EXPECT_EQ(log.count("dangerous"), 0) << log.dump();
        }
    }

    log.clear();
    auto source = makeSource(RtpToneSender::url(port));
    EXPECT_TRUE(log.contains("loaded url: " + sourceUrl(RtpToneSender::url(port))));
    EXPECT_EQ(source->getBufferLevel(1000), 0);
    EXPECT_EQ(source->getBufferSize(1000), 0);
    ASSERT_TRUE(source->configureBuffers(0, 60, 30).ok);
    ASSERT_TRUE(source->open().ok);
    EXPECT_EQ(source->configureBuffers(58000, 2000, 10000), vela::ReturnCode::E_BADSTATE);
    EXPECT_EQ(log.count("cannot configure buffers from state OPENING", Poco::Message::PRIO_ERROR), 1);
    // The description only binds the port: the chain exists without a sender.
    ASSERT_TRUE(stepUntil(
        *source, [&] { return log.contains("source loaded: "); }, 3s))
        << log.dump();
    EXPECT_EQ(source->getBufferSize(1000), 60) << "the refused values are not used";
    EXPECT_EQ(source->getActiveResourceUrl(), sourceUrl(RtpToneSender::url(port)));
}

// A query URL is received through the description made from it, a bare URL is
// opened directly, and a query that makes no description is an error.
TEST_F(RtpAudioSourceTest, DescriptionComesOnlyFromAQuery) {
    enum class Sender { TONE_PT97, PCMU_PT0, NONE };
    const std::string p = std::to_string(port);
    const struct {
        std::string url;
        Sender sender;
        std::string expected;
        bool described;
    } cases[] = {
        {RtpToneSender::url(port), Sender::TONE_PT97,
         "opening SDP:\nv=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Korvel Components Lib SDP\r\nc=IN IP4 127.0.0.1\r\n"
         "t=0 0\r\na=tool:vela-lib gen1\r\nm=audio " +
             p + " RTP/AVP 97\r\nb=AS:64\r\na=rtpmap:97 PCMU/8000/1\r\n",
         true},
        {bareUrl() + "?format=mulaw&rate=8000&channels=1&pt=0", Sender::PCMU_PT0,
         "m=audio " + p + " RTP/AVP 0\r\nb=AS:64\r\na=rtpmap:0 PCMU/8000/1\r\n", true},
        {bareUrl(), Sender::PCMU_PT0, "input data is available", false},
        {bareUrl() + "?format=g722&rate=8000&channels=1", Sender::NONE,
         "exception getting SDP: url='" + sourceUrl(bareUrl() + "?format=g722&rate=8000&channels=1") +
             "' 'msg='Unsupported format: 'g722''",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        log.clear();
        std::unique_ptr<RtpToneSender> tone;
        std::unique_ptr<vela::test::PeerProcess> pcmu;
        if (c.sender == Sender::TONE_PT97) {
            tone = std::make_unique<RtpToneSender>(port);
        } else if (c.sender == Sender::PCMU_PT0) {
            pcmu = sendStaticPcmu();
        }
        auto source = makeSource(c.url);
        ASSERT_TRUE(source->configureBuffers(0, 60, 30).ok);
        ASSERT_TRUE(source->open().ok);
        SourceStepper stepper(source);
        EXPECT_TRUE(eventually([&] { return log.contains(c.expected); }, 12s)) << log.dump();
        EXPECT_EQ(log.contains("opening SDP:"), c.described);
        if (c.sender != Sender::NONE) {
            EXPECT_TRUE(eventually([&] { return log.contains("input data is available"); }, 5s)) << log.dump();
            EXPECT_EQ(log.count("source loaded: input=input."), 1) << log.dump();
            EXPECT_TRUE(eventually([&] { return source->getState() == S::READY; }, 2s)) << log.dump();
        }
        if (c.sender != Sender::NONE) {
            EXPECT_EQ(log.count("", Poco::Message::PRIO_ERROR), 0) << log.dump();
        }
        EXPECT_LT(stepper.longestStep(), kStepBound);
    }
}

// A channel URL is the portal's text, any bytes and any length: the lines
// that name it quote it as UTF-8, cut at 2 KiB.
TEST_F(RtpAudioSourceTest, LinesQuoteTheChannelUrl) {
    const std::string url = bareUrl() + "?format=" + std::string(4096, '\xE9') + "&rate=8000&channels=1";
    auto source = makeSource(url);
    ASSERT_TRUE(source->configureBuffers(0, 60, 30).ok);
    ASSERT_TRUE(source->open().ok);
    SourceStepper stepper(source);
    ASSERT_TRUE(eventually([&] { return log.contains("exception getting SDP: "); }, 12s)) << log.dump();
    const std::string cut = "\xE2\x80\xA6(" + std::to_string(sourceUrl(url).size()) + " bytes)";
    for (const char* start : {"loaded url: ", "exception getting SDP: url='"}) {
        SCOPED_TRACE(start);
        int lines = 0;
        for (const std::string& text : log.texts()) {
            if (text.rfind(start, 0) == 0) {
                ++lines;
                EXPECT_TRUE(vela::isUtf8(text)) << text;
                EXPECT_NE(text.find(sourceUrl(bareUrl() + "?format=") + "\xC3\xA9\xC3\xA9"), std::string::npos) << text;
                EXPECT_NE(text.find(cut), std::string::npos) << text;
            }
        }
        EXPECT_EQ(lines, 1) << log.dump();
    }
}

// An input lost before the source plays drops what it buffered before the
// source goes CLOSING; the pump's end then closes it.
TEST_F(RtpAudioSourceTest, InputLostBeforePlayingDropsTheBuffer) {
    RtpToneSender sender(port, 1.0, 330);
    auto source = makeSource(RtpToneSender::url(port));
    ASSERT_TRUE(source->configureBuffers(0, 2000, 1000).ok);
    ASSERT_TRUE(source->open().ok);
    ASSERT_TRUE(stepUntil(
        *source, [&] { return source->getState() == S::READY; }, 5s))
        << log.dump();
    EXPECT_GE(source->getBufferLevel(1000), 1000);
    sender.stop();
    ASSERT_TRUE(stepUntil(
        *source, [&] { return source->getState() != S::READY; }, 2s))
        << log.dump();
    EXPECT_EQ(source->getState(), S::CLOSING);
    EXPECT_EQ(source->getBufferLevel(1000), 0);
    EXPECT_TRUE(stepUntil(
        *source, [&] { return source->getState() == S::CLOSED; }, 2s))
        << log.dump();
}

// While no sender is there, an opening waits on the network (a bare URL's
// probe, a described stream's first read) and every call on the source and
// on its manager returns at once.
TEST_F(RtpAudioSourceTest, AbsentSenderNeverHoldsTheSourceOrItsManager) {
    for (const std::string& url : {bareUrl(), RtpToneSender::url(port)}) {
        SCOPED_TRACE(url);
        log.clear();
        auto engine = std::make_shared<sonarc::test::RecordingEngine>();
        engine->setCloseOnStop(true);
        auto manager = std::make_unique<SourceManager>(engine);
        auto source = makeSource(url);
        ASSERT_TRUE(source->configureBuffers(58000, 2000, 10000).ok);
        manager->setSource(source, "MAIN", 300, BG, false);
        ASSERT_TRUE(eventually([&] { return source->getState() == S::OPENING; }, 3s));
        std::this_thread::sleep_for(1500ms);

        EXPECT_LT(timed([&] { source->getBufferLevel(1000); }), 200ms);
        auto fallback = std::make_shared<sonarc::test::ScriptedSource>("fallback");
        fallback->readyOnFirstStep();
        EXPECT_LT(timed([&] { manager->setSource(fallback, "FALLBACK", 200, BG, false); }), 200ms);
        EXPECT_TRUE(eventually([&] { return fallback->getState() == S::RUNNING; }, 3s)) << "the passes go on";
        EXPECT_LT(timed([&] { source->close(); }), 200ms);
        const int stepsBefore = fallback->processCalls();
        std::this_thread::sleep_for(2s);
        EXPECT_GE(fallback->processCalls() - stepsBefore, 15) << "the manager's workers are free";
        EXPECT_LT(timed([&] { manager.reset(); }), 3s);

        auto reopened = makeSource(url);
        ASSERT_TRUE(reopened->open().ok);
        {
            SourceStepper stepper(reopened);
            std::this_thread::sleep_for(1500ms);
            EXPECT_LT(stepper.longestStep(), kStepBound);
        }
        EXPECT_LT(timed([&] { reopened.reset(); }), 200ms);
    }
}

/// A query that makes no description is tried once per opening interval:
/// about ten times in ten intervals.
void RtpAudioSourceTest::undescribableQueryIsTriedOncePerInterval() {
    const std::string url = sourceUrl(bareUrl() + "?format=g722&rate=8000&channels=1");
    auto source = makeSource(url);
    ASSERT_TRUE(source->open().ok);
    {
        SourceStepper stepper(source);
        std::this_thread::sleep_for(timings::get(Timing::rtpOpeningInterval) * 10);
    }
    const int errors = log.count("exception getting SDP: url='" + url + "'", Poco::Message::PRIO_ERROR);
    EXPECT_LE(errors, 11);
    EXPECT_GE(errors, 9);
    EXPECT_EQ(source->getState(), S::OPENING);
}

// Five steps of the source per interval.
TEST_F(RtpAudioSourceTest, UndescribableQueryIsTriedOncePerInterval) {
    shortenOpeningInterval(500ms);
    undescribableQueryIsTriedOncePerInterval();
}

TEST_F(RtpAudioSourceTest, UndescribableQueryIsTriedOnceASecond) {
    ASSERT_EQ(timings::get(Timing::rtpOpeningInterval), 1s);
    undescribableQueryIsTriedOncePerInterval();
}

// A chain that cannot be built (here from a negative FIFO length, which the
// configuration takes with its warning) leaves no input open behind it: every
// opening starts afresh, and once the cause is gone an opening gets READY.
TEST_F(RtpAudioSourceTest, ChainThatCannotBeBuiltIsTornDownAndTriedAgain) {
    RtpToneSender sender(port);
    auto source = makeSource(RtpToneSender::url(port));
    ASSERT_TRUE(source->configureBuffers(-1, 60, 30).ok);
    ASSERT_TRUE(source->open().ok);
    {
        SourceStepper stepper(source);
        ASSERT_TRUE(
            eventually([&] { return log.count("exception building chain: ", Poco::Message::PRIO_ERROR) >= 3; }, 5s))
            << log.dump();
        EXPECT_TRUE(log.contains("exception building chain: bad fifo sizes: packet=-1ms pcm=60ms")) << log.dump();
        EXPECT_EQ(log.count("failed to open input"), 0) << "no input is left open";
        EXPECT_EQ(source->getState(), S::OPENING);
        EXPECT_EQ(source->getBufferLevel(1000), 0);
        EXPECT_LT(stepper.longestStep(), kStepBound);
    }
    source->close();
    ASSERT_TRUE(source->configureBuffers(0, 60, 30).ok);
    ASSERT_TRUE(source->open().ok);
    SourceStepper stepper(source);
    EXPECT_TRUE(eventually([&] { return source->getState() == S::READY; }, 5s)) << log.dump();
    EXPECT_FALSE(log.contains("stream is already open."));
}

// Unusable URLs and senders: the source keeps trying, at most once per
// opening interval, and closes and goes at once.
TEST_F(RtpAudioSourceTest, BadInputIsRetriedCalmlyAndLetGo) {
    // Five steps of the source per interval.
    const auto interval = shortenOpeningInterval(500ms);
    enum class Peer { NONE, BOUND, GARBAGE, RATE_16000, PAYLOAD_0 };
    const std::string p = std::to_string(port);
    const struct {
        std::string url;
        Peer peer;
    } cases[] = {
        {"rtp://127.0.0.1", Peer::NONE},
        {"rtp://127.0.0.1?format=mulaw&rate=8000&channels=1", Peer::NONE},
        {"rtp://no-such-host.invalid:" + p, Peer::NONE},
        {"rtp://no-such-host.invalid:" + p + "?format=mulaw&rate=8000&channels=1", Peer::NONE},
        {RtpToneSender::url(port), Peer::BOUND},
        {bareUrl(), Peer::BOUND},
        {bareUrl() + "?format=mulaw&rate=8000&rate=16000&channels=1", Peer::NONE},
        {bareUrl() + "?format=mulaw&channels=1", Peer::NONE},
        {bareUrl() + "?format=mulaw&rate=eight&channels=1", Peer::NONE},
        {bareUrl() + "?format=mulaw&rate=8000&channels=6", Peer::NONE},
        {RtpToneSender::url(port), Peer::GARBAGE},
        {bareUrl(), Peer::GARBAGE},
        {RtpToneSender::url(port), Peer::RATE_16000},
        {RtpToneSender::url(port), Peer::PAYLOAD_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " peer " + std::to_string(static_cast<int>(c.peer)));
        log.clear();
        std::unique_ptr<Poco::Net::DatagramSocket> bound;
        std::unique_ptr<vela::test::GarbageDatagramSender> garbage;
        std::unique_ptr<vela::test::PeerProcess> sender;
        switch (c.peer) {
        case Peer::NONE:
            break;
        case Peer::BOUND:
            bound = std::make_unique<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress("127.0.0.1", port), false);
            break;
        case Peer::GARBAGE:
            garbage = std::make_unique<vela::test::GarbageDatagramSender>(port);
            break;
        case Peer::RATE_16000:
            sender = sendRtp("sine=frequency=440:sample_rate=16000:samples_per_frame=320",
                             {"-ac", "1", "-c:a", "pcm_mulaw", "-payload_type", "97"});
            break;
        case Peer::PAYLOAD_0:
            sender = sendStaticPcmu();
            break;
        }
        auto source = makeSource(c.url);
        ASSERT_TRUE(source->configureBuffers(0, 60, 30).ok);
        ASSERT_TRUE(source->open().ok);
        {
            SourceStepper stepper(source);
            // Openings at the start and after one, two and three intervals.
            std::this_thread::sleep_for(interval * 32 / 10);
            EXPECT_LT(stepper.longestStep(), kStepBound);
        }
        EXPECT_LE(openings(), 4) << log.dump();
        EXPECT_LT(timed([&] { source->close(); }), 200ms);
        EXPECT_LT(timed([&] { source.reset(); }), 200ms);
    }
}

} // namespace
