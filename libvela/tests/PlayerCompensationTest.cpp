// ctest-labels: threads
// ctest-batch
// The derived players' hooks, driven on implementations whose worker is not
// started, against a fake chain.
#include "FakeChainControl.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"
#include "TestStreamInfo.h"
#include "audio/BurstConstDelayPlayerImpl.h"
#include "audio/ConstDelayPlayerImpl.h"
#include "audio/FullBufferPlayerImpl.h"
#include "audio/NullFrameSink.h"
#include "audio/SourceInfo.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vela {
namespace {

using Calls = std::vector<std::string>;
using State = AbstractPlayer::State;

// Checks how three players react to buffer levels and elapsed time by comparing, call for call,
// the text record of what they ask of the chain. A Probe swaps the fake chain into a real
// implementation and lets a test set state and stream rate directly. packetAt then moves the
// clock, sets the level, feeds one read and hands back the calls recorded. The fake, the log and
// the clock belong to the fixture and outlive a loop's probes, so leftovers of one case must be
// drained or reset before the next. The burst tests also sleep, because arrival rates are measured
// in real time while the fixture's clock stands still.
const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

/// An implementation whose state and stream the test sets, on a fake chain.
template <typename Implementation> class Probe : public Implementation {
public:
    // An empty `device` gives the implementation a NullFrameSink; a named one is passed on with a
    // null sink. The tests that call open() use a name.
    Probe(const ObjectBase* owner, const std::shared_ptr<test::FakeChainControl>& fake, const std::string& device)
        : Implementation(owner, "file:///burst.mp3", device, kStereo48,
                         device.empty() ? std::make_shared<NullFrameSink>(kStereo48) : nullptr) {
        // The base class depends on a template parameter, so its members are found only through
        // `this->`.
        this->replaceChainControl(fake);
    }
    void enter(State state) {
        // The mutex is held for the state change alone and released on return, before a test calls
        // the next hook.
        std::lock_guard<std::mutex> lock(this->mutex);
        this->p_setState(state);
    }
    // Replaces the whole source info by one with a single stream. The burst's accepted range
    // follows from this rate, so the burst tests set it before validateBeforeBuffering().
    void setStreamRate(int rate) {
        auto info = std::make_shared<SourceInfo>();
        info->streams.push_back(
            std::make_shared<test::TestStreamInfo>(SampleFormat::FLTP, ChannelLayout::STEREO, 2, rate));
        this->sourceInfo = info;
    }
};

/// The numbers of the burst's "low >= rate <= high" line.
struct RateLine {
    int low = 0;
    int rate = 0;
    // Set only when a text matched in full, so it stays 0, and a check on it fails, if the line
    // was never logged.
    int high = 0;
};

// Takes the first text in which all three numbers convert; later matches are ignored.
RateLine rateLine(const test::LogCapture& log) {
    RateLine line;
    for (const std::string& text : log.texts()) {
        if (std::sscanf(text.c_str(), "%d >= %d <= %d", &line.low, &line.rate, &line.high) == 3) {
            break;
        }
    }
    return line;
}

class PlayerCompensationTest : public ::testing::Test {
protected:
    /// One packet at `levelUs`, `msLater` after the previous clock.
    template <typename P> Calls packetAt(P& probe, long long levelUs, std::int64_t msLater = 0) {
        // The clock accumulates over calls and reaches the player before the read, so an interval
        // that ends at this time is evaluated by this very packet.
        clockMs += msLater;
        probe.onTimer(static_cast<std::uint64_t>(clockMs));
        fake->levelUs = levelUs;
        probe.onPacketRead();
        // Taking also empties the record, so the next call's result starts clean.
        return fake->take();
    }

    test::LogCapture log;
    ObjectBase owner{"player"};
    // Shared by successive probes of a test; calls that nobody takes show up in the next
    // packetAt() result.
    std::shared_ptr<test::FakeChainControl> fake = std::make_shared<test::FakeChainControl>();
    // Loops that make a probe per case set it back to 0, so that each probe's intervals start from
    // the same time.
    std::int64_t clockMs = 0;
};

// Out of sync the step follows the shortfall up to 13/1000: 40 ms short gives 10, 1000 ms short
// gives 13. In sync it is held to 3. Drift is target minus average, so 1970 against 2000 logs +30,
// and a drift equal to the maximum already loses sync while 29 keeps it.
TEST_F(PlayerCompensationTest, ConstDelayStepsAndSyncFollowTheAverage) {
    const struct {
        const char* name;
        std::vector<long long> averagesMs; // one packet per second
        Calls lastCalls;
        const char* line;
    } cases[] = {
        {"40 ms short while out of sync", {1960}, {"comp 10/1000"}, nullptr},
        {"far too little, clamped", {1000}, {"comp 13/1000"}, nullptr},
        {"far too much, clamped", {2100}, {"comp -13/1000"}, nullptr},
        // In sync the buffer is no longer held at the target.
        {"on target regains sync",
         {2000},
         {"comp 0/1000", "mask 1", "delay 0 0"},
         "(re)gained sync. drift=+0 (max=30) ms"},
        {"in sync, 20 short", {2000, 1980}, {"comp 3/1000"}, nullptr},
        {"in sync, 29 short", {2000, 1971}, {"comp 3/1000"}, nullptr},
        {"in sync, exactly the maximum",
         {2000, 1970},
         {"comp 3/1000", "mask 0", "delay 1 2000"},
         "lost sync. drift=+30 (max=30) ms"},
        {"in sync, 30 too much",
         {2000, 2030},
         {"comp -3/1000", "mask 0", "delay 1 2000"},
         "lost sync. drift=-30 (max=30) ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        clockMs = 0;
        Probe<ConstDelayPlayerImpl> probe(&owner, fake, "");
        ASSERT_EQ(probe.validateBeforeOpen(), ReturnCode::OK);
        // Opening mutes the output; "mask 1" later undoes this when sync is gained.
        EXPECT_EQ(fake->take(), Calls{"mask 0"});
        probe.enter(State::PLAYING);
        // The first read while playing ends the silence and holds the buffer
        // at the target.
        EXPECT_EQ(packetAt(probe, c.averagesMs.front() * 1000), (Calls{"mode 0", "delay 1 2000"}));
        Calls last;
        for (const long long average : c.averagesMs) {
            EXPECT_EQ(packetAt(probe, average * 1000), Calls{}); // within the second
            // 1001 ms carries the clock past the one-second interval. Every level fed within an
            // interval is the same, so the average equals it exactly, however many reads are
            // counted.
            last = packetAt(probe, average * 1000, 1001);
        }
        EXPECT_EQ(last, c.lastCalls);
        if (c.line) {
            // Losing sync presupposes gaining it, so those cases start with an average of 2000.
            // The log is cleared per case, which makes a count of exactly 1 meaningful.
            EXPECT_EQ(log.count(c.line, Poco::Message::PRIO_INFORMATION), 1) << log.dump();
        } else {
            EXPECT_FALSE(log.contains("lost sync"));
        }
    }
}

TEST_F(PlayerCompensationTest, ConstDelayMeasuresFromTheFirstReadWhilePlaying) {
    Probe<ConstDelayPlayerImpl> probe(&owner, fake, "");
    EXPECT_EQ(probe.validateBeforeOpen(), ReturnCode::OK);
    fake->take();
    // The device plays silence while the buffer fills.
    EXPECT_EQ(probe.validateBeforeBuffering(), ReturnCode::OK);
    EXPECT_EQ(fake->take(), Calls{"mode 2"});
    probe.enter(State::BUFFERING);
    // Were this 500 ms level counted, the average of the next read would fall short of 2000 and
    // bring a positive step instead of "comp 0/1000".
    EXPECT_EQ(packetAt(probe, 500000, 5000), Calls{}); // not counted
    probe.enter(State::PLAYING);
    // The clock does not move here, but the 5000 ms spent buffering already exceed the interval.
    // One read therefore ends the silence, holds the buffer, evaluates and gains sync, in this
    // order.
    EXPECT_EQ(packetAt(probe, 2000000), (Calls{"mode 0", "delay 1 2000", "comp 0/1000", "mask 1", "delay 0 0"}));
    // Gained sync stays until the next opening, which mutes and restarts.
    probe.enter(State::STOPPED);
    ASSERT_EQ(probe.validateBeforeOpen(), ReturnCode::OK);
    EXPECT_EQ(fake->take(), Calls{"mask 0"});
    probe.enter(State::BUFFERING);
    EXPECT_EQ(packetAt(probe, 2000000, 1001), Calls{});
    // setGainMask while muted passes the user's mask times 0.
    EXPECT_EQ(probe.setGainMask(0.5), ReturnCode::OK);
    EXPECT_EQ(fake->take(), Calls{"mask 0"});
    probe.enter(State::PLAYING);
    // Unmuting restores the user's 0.5 rather than 1, so a mask set while muted is kept until sync
    // returns.
    EXPECT_EQ(packetAt(probe, 2000000, 1001),
              (Calls{"mode 0", "delay 1 2000", "comp 0/1000", "mask 0.5", "delay 0 0"}));
    EXPECT_EQ(probe.setMaxDelta(50), ReturnCode::E_BADSTATE);
}

// The limits are an input buffer of 0, at least 500 ms of output and a threshold of at least 20
// ms. Each refused case breaks one of them, and the last sits on both lower limits.
TEST_F(PlayerCompensationTest, ConstDelayRefusesUnsuitableBuffers) {
    const struct {
        const char* name;
        int inputMs;
        int outputMs;
        int thresholdMs;
        ReturnCode result;
    } cases[] = {
        {"packet FIFO", 100, 1000, 2000, ReturnCode::E_UNSUPPORTED},
        {"short output", 0, 499, 2000, ReturnCode::E_UNSUPPORTED},
        {"small threshold", 0, 500, 19, ReturnCode::E_UNSUPPORTED},
        {"smallest accepted", 0, 500, 20, ReturnCode::OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Probe<ConstDelayPlayerImpl> probe(&owner, fake, "null");
        EXPECT_EQ(probe.setInputBufferLength(c.inputMs), ReturnCode::OK);
        EXPECT_EQ(probe.setOutputBufferLength(c.outputMs), ReturnCode::OK);
        EXPECT_EQ(probe.setReadyThreshold(c.thresholdMs), ReturnCode::OK);
        EXPECT_EQ(probe.open(), c.result);
        EXPECT_EQ(log.contains("failed validation before open. error='Unsupported'"), c.result != ReturnCode::OK);
        // After a refused open the maximum drift can still be set; after a successful one it is
        // locked.
        EXPECT_EQ(probe.setMaxDelta(10), c.result == ReturnCode::OK ? ReturnCode::E_BADSTATE : ReturnCode::OK);
    }
}

// The steps build on one another in a single probe. The level is compared as a whole percentage of
// the threshold: 199 of 2000 ms is 9.95 %, cut to 9 and thus critical, while 200 is 10 and is not.
// Refilling ends above the threshold, not at it.
TEST_F(PlayerCompensationTest, FullBufferRefillsBelowATenthOfTheThreshold) {
    Probe<FullBufferPlayerImpl> probe(&owner, fake, "");
    EXPECT_EQ(probe.setReadyThreshold(2000), ReturnCode::OK);
    const struct {
        long long levelMs;
        Calls calls;
    } steps[] = {
        {1500, {}},         // refilling from the start, changing no mode
        {2000, {}},         // not above the threshold
        {2001, {"mode 1"}}, // refill complete
        {200, {}},          // 10 %
        {199, {"mode 2"}},  // 9 %
        {2000, {}},         {2001, {"mode 1"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.levelMs);
        EXPECT_EQ(packetAt(probe, step.levelMs * 1000), step.calls);
    }
    EXPECT_EQ(log.count("buffer level critical. start filling - lv=199ms th=2000ms", Poco::Message::PRIO_NOTICE), 1);
    // Two, because the first fill counts as a refill as well.
    EXPECT_EQ(log.count("buffer refill complete (lv=2001ms). resuming audio", Poco::Message::PRIO_NOTICE), 2);
}

TEST_F(PlayerCompensationTest, FullBufferSteersTheFillTowards99Percent) {
    // With one second of buffer, 99 % is 990000 us, which the "diff" cases measure from.
    fake->sizeUs = 1000000;
    const struct {
        const char* name;
        // A one-off correction is a quarter of the difference to 990000, limited to 1000 either
        // way: 989600 is 400 short and gives 100, 989997 is 3 short and rounds to none, 994004 is
        // 4004 over and gives -1000 rather than -1001. In the long case 21 low levels raise the
        // rate by 0.00025 each to 0.00525, and the 97 % level takes one step back to 0.00500.
        std::vector<long long> levelsUs; // one evaluation each
        Calls lastCalls;
    } cases[] = {
        {"below 90 % raises the rate", {850000}, {"rate 1 1.00025"}},
        {"90 % corrects once", {900000}, {"comp 1000/1000000"}},
        {"95 % corrects once", {950000}, {"comp 1000/1000000"}},
        {"97 % with a low rate corrects once", {970000}, {"comp 1000/1000000"}},
        {"97 % lowers a rate above 0.005",
         {850000, 850000, 850000, 850000, 850000, 850000, 850000, 850000, 850000, 850000, 850000,
          850000, 850000, 850000, 850000, 850000, 850000, 850000, 850000, 850000, 850000, 970000},
         {"rate 1 1.00500"}},
        {"exactly 99 % has nothing to correct", {990000}, {}},
        {"above 99 % lowers the rate to 0", {850000, 995000}, {"rate 0 0.00000"}},
        {"above 99 % at rate 0 corrects down", {995000}, {"comp -1000/1000000"}},
        {"diff 4003", {985997}, {"comp 1000/1000000"}},
        {"diff 400", {989600}, {"comp 100/1000000"}},
        {"diff 3", {989997}, {}},
        {"diff -40", {990040}, {"comp -10/1000000"}},
        {"diff -4004", {994004}, {"comp -1000/1000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clockMs = 0;
        Probe<FullBufferPlayerImpl> probe(&owner, fake, "");
        // A threshold of 1 ms lets the first packet end the refill, so that rate control can
        // begin.
        EXPECT_EQ(probe.setReadyThreshold(1), ReturnCode::OK);
        packetAt(probe, c.levelsUs.front()); // ends the first refill, counted in the first average
        Calls last;
        for (const long long level : c.levelsUs) {
            last = packetAt(probe, level, 1000);
        }
        EXPECT_EQ(last, c.lastCalls);
    }
}

TEST_F(PlayerCompensationTest, FullBufferRateStopsAtItsCeilingInDoubles) {
    fake->sizeUs = 1000000;
    Probe<FullBufferPlayerImpl> probe(&owner, fake, "");
    EXPECT_EQ(probe.setReadyThreshold(1), ReturnCode::OK);
    packetAt(probe, 850000);
    double expected = 0;
    // Adds step by step as the player does, since 50 * 0.00025 need not round to the same double;
    // the ratio is later compared for exact equality.
    for (int i = 0; i < 50; ++i) {
        expected += 0.00025;
    }
    EXPECT_EQ(expected, 0.01250000000000001);
    // Ten evaluations more than the ceiling needs: 50 steps of 0.00025 reach 0.0125, and the rest
    // must leave the ratio alone.
    for (int i = 0; i < 60; ++i) {
        packetAt(probe, 850000, 1000);
    }
    ASSERT_EQ(fake->ratios.size(), 50u);
    EXPECT_EQ(fake->ratios.back(), 1 + expected);
    // At the ceiling the player falls back to one-off corrections.
    EXPECT_EQ(packetAt(probe, 850000, 1000), Calls{"comp 1000/1000000"});
    EXPECT_TRUE(log.contains("average compensation --> x1.0125 speed"));
}

TEST_F(PlayerCompensationTest, FullBufferWithoutAChainCountsZero) {
    Probe<FullBufferPlayerImpl> probe(&owner, fake, "");
    // Without a chain both level and size are reported as missing and taken as 0; the read must
    // get through this without dereferencing the null pointer.
    probe.replaceChainControl(nullptr);
    packetAt(probe, 0, 1000);
    EXPECT_TRUE(log.contains("cannot get buffer level. state=0 chain=null"));
    EXPECT_TRUE(log.contains("cannot get buffer size. state=0 chain=null"));
}

TEST_F(PlayerCompensationTest, BurstEndsWhenTheRateSettles) {
    Probe<BurstConstDelayPlayerImpl> probe(&owner, fake, "null");
    probe.setStreamRate(44100);
    ASSERT_EQ(probe.validateBeforeBuffering(), ReturnCode::OK);
    // The buffer is held at 1980 ms, 20 below the 2000 that compensation aims at later.
    EXPECT_EQ(fake->take(), (Calls{"mode 2", "delay 1 1980"}));
    EXPECT_EQ(log.count("receiving initial burst...", Poco::Message::PRIO_ERROR), 1);

    // A read within 20 ms of the interval's start takes no measurement.
    fake->samplesDelivered = 100000;
    EXPECT_EQ(packetAt(probe, 0), Calls{});
    // A jump of 4299378 samples in about 100 ms
    // is far above the range (32 bits would wrap it to about 44107 Hz).
    std::uint32_t samples = 4299378;
    fake->samplesDelivered = samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(packetAt(probe, 0), Calls{});
    auto lastRead = std::chrono::steady_clock::now();
    EXPECT_FALSE(log.contains("have reached the desired sample rate")) << log.dump();
    // Three intervals near the nominal rate push the jump out of the average:
    // 46000 Hz over the time that really passed, so that a late wake-up on a
    // busy machine does not read as a slow device.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto now = std::chrono::steady_clock::now();
        // The counter is a running total, so each interval adds to it. 46000 Hz lies between 39690
        // and 48510.
        samples += static_cast<std::uint32_t>(46000 * std::chrono::duration<double>(now - lastRead).count());
        fake->samplesDelivered = samples;
        // Must be the instant the samples were computed for; a later one would drop the samples of
        // the time between and lower the rate.
        lastRead = now;
        const Calls calls = packetAt(probe, 0);
        if (i < 2) {
            EXPECT_EQ(calls, Calls{});
        } else {
            // The held delay is released before the silence ends.
            EXPECT_EQ(calls, (Calls{"delay 0 0", "mode 0"}));
        }
    }
    EXPECT_TRUE(log.contains("have reached the desired sample rate")) << log.dump();
    const RateLine line = rateLine(log);
    // The range is 10 % either side of the stream's rate: 44100 * 0.9 and 44100 * 1.1.
    EXPECT_EQ(line.low, 39690);
    EXPECT_EQ(line.high, 48510);
    EXPECT_GE(line.rate, line.low);
    EXPECT_LE(line.rate, line.high);
    // Widened before multiplying, because over 4.29 million samples times 1000 do not fit in 32
    // bits.
    const long long totalMs = static_cast<long long>(samples) * 1000 / 44100;
    EXPECT_TRUE(log.contains("total burst size: " + std::to_string(totalMs) + " ms")) << log.dump();
    // Compensation from now on.
    EXPECT_EQ(packetAt(probe, 1980000, 1), Calls{"comp 3/1000"});
}

TEST_F(PlayerCompensationTest, BurstRangeAndRefusals) {
    const struct {
        int rate;
        int low;
        int high;
    } ranges[] = {{44100, 39690, 48510}, {48000, 43200, 52800}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.rate);
        log.clear();
        Probe<BurstConstDelayPlayerImpl> probe(&owner, fake, "null");
        probe.setStreamRate(r.rate);
        ASSERT_EQ(probe.validateBeforeBuffering(), ReturnCode::OK);
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // 105 % of the rate over the time that passed: a busy machine's sleep
        // overshoots by tens of ms, which at a fixed count reads as a slower
        // burst and leaves the range's line unwritten.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        // Over exactly 200 ms at 44100 Hz this is 9261 samples, read as 46305 Hz. One such reading
        // is enough for the range to be logged.
        fake->samplesDelivered = static_cast<std::uint32_t>(r.rate * 1.05 * seconds);
        packetAt(probe, 0);
        const RateLine line = rateLine(log);
        EXPECT_EQ(line.low, r.low) << log.dump();
        EXPECT_EQ(line.high, r.high);
    }
    // A chain that refuses the target delay makes validation fail with the chain's own code.
    fake->targetDelayResult = ReturnCode::E_BADVAL;
    Probe<BurstConstDelayPlayerImpl> refused(&owner, fake, "null");
    EXPECT_EQ(refused.validateBeforeBuffering(), ReturnCode::E_BADVAL);

    // The input buffer must be 0 and the output buffer strictly longer than the threshold: 2001
    // over 2000 passes, 2000 over 2000 does not.
    const struct {
        const char* name;
        int inputMs;
        int outputMs;
        int thresholdMs;
        ReturnCode result;
    } buffers[] = {
        {"packet FIFO", 500, 3000, 2000, ReturnCode::E_UNSUPPORTED},
        {"threshold equal to the output", 0, 2000, 2000, ReturnCode::E_UNSUPPORTED},
        {"threshold below the output", 0, 2001, 2000, ReturnCode::OK},
    };
    for (const auto& c : buffers) {
        SCOPED_TRACE(c.name);
        Probe<BurstConstDelayPlayerImpl> probe(&owner, fake, "null");
        EXPECT_EQ(probe.setInputBufferLength(c.inputMs), ReturnCode::OK);
        EXPECT_EQ(probe.setOutputBufferLength(c.outputMs), ReturnCode::OK);
        EXPECT_EQ(probe.setReadyThreshold(c.thresholdMs), ReturnCode::OK);
        EXPECT_EQ(probe.open(), c.result);
    }
    Probe<BurstConstDelayPlayerImpl> probe(&owner, fake, "null");
    log.clear();
    // 4 is the highest level accepted.
    EXPECT_EQ(probe.setCompensationLevel(5), ReturnCode::E_BADVAL);
    EXPECT_EQ(log.count("invalid value for compensation level: 5", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(probe.setCompensationLevel(4), ReturnCode::OK);
    EXPECT_EQ(log.count("set compensation level to 4", Poco::Message::PRIO_INFORMATION), 1);
}

TEST_F(PlayerCompensationTest, BurstCompensationByModeAndLevel) {
    using Mode = BurstConstDelayPlayer::CompensationMode;
    const struct {
        const char* name;
        Mode mode;
        unsigned int level;
        // In AVERAGE mode the rate follows the deviation from 2000: 1980 is 1 % short and gives
        // 1.0005, 1940 is 3 % short and gives 1.001, and 2020 mirrors the first to 0.9995. A
        // repeated deviation sends nothing, and 1998, 0.1 % off, switches the rate off if it was
        // on.
        std::vector<long long> averagesMs; // one evaluation each
        Calls lastCalls;
    } cases[] = {
        {"step, 20 ms short", Mode::STEP, 2, {1980}, {"comp 3/1000"}},
        {"step, 2 ms over", Mode::STEP, 2, {2002}, {"comp 0/1000"}},
        {"step at level 4", Mode::STEP, 4, {1900}, {"comp 10/1000"}},
        {"step at level 0", Mode::STEP, 0, {1990}, {"comp 1/1000"}},
        {"average, 1 %", Mode::AVERAGE, 2, {1980}, {"rate 1 1.00050"}},
        {"average, 1 % again", Mode::AVERAGE, 2, {1980, 1980}, {}},
        {"average, then 3 %", Mode::AVERAGE, 2, {1980, 1980, 1940}, {"rate 1 1.00100"}},
        {"average, sign change", Mode::AVERAGE, 2, {1980, 2020}, {"rate 1 0.99950"}},
        {"average, within 0.1 %", Mode::AVERAGE, 2, {1980, 1998}, {"rate 0 0.00000"}},
        {"average, within 0.1 % at 0", Mode::AVERAGE, 2, {1998}, {}},
        {"none", Mode::NONE, 2, {1000}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clockMs = 0;
        Probe<BurstConstDelayPlayerImpl> probe(&owner, fake, "null");
        probe.setCompensationMode(c.mode);
        EXPECT_EQ(probe.setCompensationLevel(c.level), ReturnCode::OK);
        // Drops whatever setting the mode and level sent to the chain, so the result holds the
        // evaluations' calls alone.
        fake->take();
        // AVERAGE evaluates over ten seconds instead of one; the extra millisecond carries the
        // clock past the interval.
        const std::int64_t period = c.mode == Mode::AVERAGE ? 10001 : 1001;
        Calls last;
        for (const long long average : c.averagesMs) {
            last = packetAt(probe, average * 1000, period);
        }
        EXPECT_EQ(last, c.lastCalls);
    }
    // Leaving AVERAGE switches the chain's rate off; coming back leaves it off.
    Probe<BurstConstDelayPlayerImpl> probe(&owner, fake, "null");
    probe.setCompensationMode(Mode::AVERAGE);
    EXPECT_EQ(packetAt(probe, 1980000, 10001), Calls{"rate 1 1.00050"});
    probe.setCompensationMode(Mode::STEP);
    EXPECT_EQ(fake->take(), Calls{"rate 0 0.00000"});
    probe.setCompensationMode(Mode::AVERAGE);
    EXPECT_EQ(fake->take(), Calls{});
    EXPECT_EQ(packetAt(probe, 1980000, 10001), Calls{}); // 1 % with the kept rate: no change
}

} // namespace
} // namespace vela
