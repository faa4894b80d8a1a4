#pragma once

#include "CodecTable.h"
#include "ErrorRepeatCounter.h"
#include "FrameFormat.h"
#include "RetryBackoff.h"
#include "ReturnCode.h"
#include "ScheduledExecutor.h"
#include "audio/AbstractPlayer.h"
#include "audio/ChannelDescriptor.h"
#include "audio/FrameSourceImpl.h"
#include "audio/LevelMeter.h"
#include "audio/StreamInput.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vela {

class ChainControl;
class Equalizer;
class FrameSink;
class GenericDecoderChain;
class MetadataExporter;
class ObjectBase;
class SourceInfo;

/// The state machine behind GenericPlayer: the facade's operations, the worker
/// thread that opens, buffers, plays and drains, and the 200 ms watch on the
/// executor. The derived players change the behaviour through the four hooks.
///
/// Locking: `mutex` guards the state changes, the chain and the blocks around
/// it; it is never held during an input open or read, a wait or a drain.
/// `callbackMutex` (taken under `mutex`, never the other way) guards the user's
/// callbacks and the queue of deliveries.
class GenericPlayerImpl : public FrameSourceImpl {
public:
    using State = AbstractPlayer::State;
    using MetadataCallback = std::function<void(std::map<std::string, std::string>)>;

    /// Throws InvalidArgumentsException "device and sink cannot be both
    /// empty" and Poco's exception for an unparsable URL; starts nothing.
    GenericPlayerImpl(const ObjectBase* owner, std::string url, std::string device, const FrameFormat& format,
                      const std::shared_ptr<FrameSink>& sink);
    ~GenericPlayerImpl() override;

    /// Starts the 200 ms watch and the worker; once, after construction (the
    /// hooks are virtual).
    void startThreads();
    /// Sets quit and ends the executor and the worker; before the derived
    /// part is destroyed. Idempotent.
    void stopThreads();

    /// After every packet read with OK, in BUFFERING and PLAYING (worker).
    virtual void onPacketRead();
    /// Every 200 ms with the milliseconds since `startTime` (executor).
    virtual void onTimer(std::uint64_t elapsedMs);
    /// First thing `open` does; another result than OK refuses the opening.
    virtual ReturnCode validateBeforeOpen();
    /// Once the chain is built; another result than OK retries the opening.
    virtual ReturnCode validateBeforeBuffering();

    ReturnCode open();
    ReturnCode play();
    ReturnCode stop();
    ReturnCode mute(bool on);
    ReturnCode setGain(double gain, unsigned int durationMs, unsigned int delayMs);
    ReturnCode getGain(double* out) const;
    long long getBufferLevel(int unit) const;
    ReturnCode setGainMask(double mask);
    double getGainMask() const;
    State getState() const;
    const std::string& getUrl() const;
    void setStateCallback(std::function<void(State)> callback);
    void setFaderCallback(std::function<void(FaderEvent)> callback);
    void setMetadataCallback(MetadataCallback callback);
    ReturnCode setInputBufferLength(int ms);
    ReturnCode setOutputBufferLength(int ms);
    ReturnCode setReadyThreshold(int ms);
    ReturnCode setInputTimeout(int timeoutMs, int marginMs);
    ReturnCode setPlaybackLoop(bool loop);
    ReturnCode forceCodec(CodecId codec);
    ReturnCode forceInputFormat(const std::string& format, const std::map<std::string, std::string>& options);
    ReturnCode setEqualizer(const std::vector<std::map<std::string, std::string>>& bands);
    void enableEqualizer(bool on);
    ReturnCode setEqualizerGain(const std::string& band, double gainDb);
    ReturnCode setEqualizerFrequency(const std::string& band, double frequency);
    ReturnCode setEqualizerQFactor(const std::string& band, double width);
    void enableLevelMeter(int windowMs);
    MeterLevels getMeterLevels(ChannelId channel) const;

    /// Steers `control` instead of the chain's own controls from now on: the
    /// derived players' tables run against a fake chain.
    void replaceChainControl(const std::shared_ptr<ChainControl>& control);

protected:
    /// Under `mutex`: the chain's controls, or null without a chain.
    ChainControl* chainControl() const;
    /// Under `mutex`: `gainMask` times `internalMask` to the chain, if any.
    void applyMasks();
    /// Under `mutex`: logs "cannot get buffer level. state=%d chain=null" and
    /// gives 0 without a chain.
    long long levelLocked(int unit) const;
    /// Under `mutex`.
    void p_setState(State newState);

    mutable std::mutex mutex;
    const std::string url;
    std::string sdpText;
    const std::string device;
    double gain = 1.0;         ///< Protected by mutex.
    double gainMask = 1.0;     ///< Protected by mutex.
    double internalMask = 1.0; ///< Protected by mutex.
    bool muted = false;        ///< Protected by mutex.
    const bool singleShot;
    std::atomic<bool> playRequested{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> playbackLoop{false};
    std::atomic<State> state{State::STOPPED}; ///< Written under mutex.
    std::atomic<int> outputBufferLength{1000};
    std::atomic<int> inputBufferLength{0};
    std::atomic<int> readyThreshold{2000};
    std::atomic<int> inputTimeout{5000};
    std::atomic<int> timeoutMargin{0};
    std::string forcedFormat;                                       ///< Written only while STOPPED.
    std::map<std::string, std::string> forcedFormatOptions;         ///< Written only while STOPPED.
    CodecId forcedCodec = UNKNOWN;                                  ///< Written only while STOPPED.
    std::vector<std::map<std::string, std::string>> equalizerBands; ///< Protected by mutex.
    std::shared_ptr<SourceInfo> sourceInfo;                         ///< Worker thread only.
    StreamInput input;
    const FrameFormat outputFormat;
    std::shared_ptr<FrameSink> outputSink;              ///< Protected by mutex.
    std::shared_ptr<Equalizer> equalizer;               ///< Protected by mutex.
    std::shared_ptr<MetadataExporter> metadataExporter; ///< Protected by mutex.
    MetadataCallback metadataCallback;                  ///< Protected by mutex.
    bool equalizerEnabled = false;                      ///< Protected by mutex.
    std::atomic<bool> levelMeterEnabled{false};
    std::atomic<int> levelMeterWindow{0};
    std::shared_ptr<GenericDecoderChain> chain;    ///< Protected by mutex.
    std::shared_ptr<ChainControl> controlOverride; ///< Protected by mutex.
    const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

private:
    // The worker (GenericPlayerWorker.cpp). Each state's step returns true to
    // go on with the pass in the new state, false to end the pass.
    void workerFunction();
    void innerWorkerFunction();
    bool stoppedStep();
    bool openingStep();
    bool bufferingStep();
    bool readyStep();
    bool playingStep();
    bool drainingStep();
    bool finishedStep();
    /// Under `mutex`: the checks each state makes first (state left, quit,
    /// stop). A value ends the step with it.
    std::optional<bool> leaveStep(std::unique_lock<std::mutex>& lock, State current);
    /// Under `mutex`: starts the output and sets PLAYING.
    void startPlaying(const char* message);
    /// Opens the input; true when a chain was built and BUFFERING set.
    bool openOnce();
    /// Builds and installs the chain and the blocks behind it.
    void buildChain();
    /// Reads one packet into the chain without the lock.
    ReturnCode readOnePacket();
    void logReadFailure(const ReturnCode& result);
    /// Under `mutex`: FINISHED or STOPPED after `singleShot`.
    void finishOrStop(std::unique_lock<std::mutex>& lock, const char* suffix);
    /// Under `mutex`: releases what a pass built.
    void cleanUp();
    /// Under `mutex`: releases a chain that is not played and what was built
    /// for it, keeping the sink this player was given.
    void cleanUpChain();
    /// Waits before the next attempt of a failed opening: `delay` after the
    /// first failure, at least 1 s after the second, doubling up to 30 s.
    /// `failure` (not empty) is logged, a repeated one only now and then.
    void retryOpening(std::chrono::milliseconds delay, const std::string& failure);
    /// A wait cut short by stop or quit.
    void waitFor(std::chrono::milliseconds duration);
    void periodicTask();
    void innerFaderCallback(FaderEvent event);
    /// Queues `call` and has the executor deliver the oldest queued call.
    void deliver(std::function<void()> call);

    std::condition_variable wakeup; ///< With mutex: play, stop, open, quit.
    mutable std::mutex callbackMutex;
    std::function<void(State)> myStateCallback;      ///< Protected by callbackMutex.
    std::function<void(FaderEvent)> myFaderCallback; ///< Protected by callbackMutex.
    std::deque<std::function<void()>> pendingCalls;  ///< Protected by callbackMutex.
    std::unique_ptr<ScheduledExecutor> executor;
    std::thread worker;
    bool threadsStopped = false;
    /// Worker only: failed openings since the last good one.
    int openFailures = 0;
    RetryBackoff openBackoff{std::chrono::seconds(1), std::chrono::seconds(30)};
    ErrorRepeatCounter openErrors;
};

} // namespace vela
