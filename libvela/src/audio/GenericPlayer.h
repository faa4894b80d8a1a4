#pragma once

#include "CodecTable.h"
#include "FrameFormat.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/AbstractPlayer.h"
#include "audio/ChannelDescriptor.h"
#include "audio/FrameSource.h"
#include "audio/LevelMeter.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vela {

class FrameSink;
class GenericPlayerImpl;

/// Plays one URL (file, HTTP, RTP, anything the stream input opens) to an
/// ALSA device it opens itself, or to a frame sink handed to it. A worker
/// thread runs the states; a single-worker executor runs a 200 ms watch and
/// delivers every callback, one after another in the order of the changes.
/// A player on a device stops and can be opened again; a player given a sink
/// ends FINISHED. Configuration is accepted while STOPPED.
class VELA_API GenericPlayer : public AbstractPlayer, public FrameSource {
public:
    /// Stereo S16I at `sampleRate` on `alsaDevice`. Throws Poco's exception
    /// for a URL it cannot parse, before any thread starts.
    GenericPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate);
    /// Plays into `sink`, which takes `format`. Throws
    /// InvalidArgumentsException when the sink is empty.
    GenericPlayer(const std::string& url, const FrameFormat& format, const std::shared_ptr<FrameSink>& sink);
    /// Stops the worker and the executor (a worker blocked in a read returns
    /// at the latest after the input timeout), then releases everything.
    ~GenericPlayer() override;

    const std::string& getUrl() const override;
    const std::string& getActiveResourceUrl() const override;
    /// Replaced only while STOPPED.
    void setStateCallback(std::function<void(State)> callback) override;
    /// Replaced only while STOPPED.
    void setFaderCallback(std::function<void(FaderEvent)> callback) override;
    /// E_BADSTATE unless STOPPED (and for a player whose sink was released
    /// with no device to fall back on); the worker does the opening.
    ReturnCode open() override;
    /// Starts the output now, or as soon as the chain exists.
    ReturnCode play() override;
    /// Asks the worker to stop (playing out the buffer first when PLAYING).
    ReturnCode stop() override;
    /// Stored for the next chain; E_BADSTATE without a chain.
    ReturnCode mute(bool on) override;
    /// Stored for the next chain (applied without fade); E_BADSTATE without a chain.
    ReturnCode setGain(double gain, unsigned int durationMs, unsigned int delayMs) override;
    ReturnCode getGain(double* gain) const override;
    /// 0, logged, without a chain.
    long long getBufferLevel(int unit) const override;
    ReturnCode setGainMask(double mask) override;
    double getGainMask() const override;
    State getState() const override;
    ReturnCode setInputBufferLength(int ms) override;
    ReturnCode setOutputBufferLength(int ms) override;
    /// In any state; read at each check.
    ReturnCode setReadyThreshold(int ms) override;

    /// Receives the metadata maps of the frames played.
    void setMetadataCallback(std::function<void(std::map<std::string, std::string>)> callback);
    /// Input I/O timeout; with a margin of at least 1 the timeout follows the
    /// buffer level minus the margin while PLAYING (never below `timeoutMs`).
    /// E_BADVAL for a timeout under 100 ms or a negative margin, and for a
    /// margin above the buffers' length minus the timeout in force. Failed
    /// openings are retried ever later while they keep failing (after 1 s,
    /// doubling up to 30 s), and logged.
    ReturnCode setInputTimeout(int timeoutMs, int marginMs);
    /// Reopens the URL at its end instead of draining.
    ReturnCode setPlaybackLoop(bool loop);
    ReturnCode forceCodec(CodecId codec);
    ReturnCode forceInputFormat(const std::string& format, const std::map<std::string, std::string>& options);
    /// Builds the equalizer now (its exception passes, keeping the old bands).
    ReturnCode setEqualizer(const std::vector<std::map<std::string, std::string>>& bands);
    void enableEqualizer(bool on);
    ReturnCode setEqualizerGain(const std::string& band, double gainDb);
    ReturnCode setEqualizerFrequency(const std::string& band, double frequency);
    ReturnCode setEqualizerQFactor(const std::string& band, double width);
    /// Takes effect with the next chain.
    void enableLevelMeter(int windowMs);
    /// Throws NotFoundException "decoder chain is not created" without a chain.
    MeterLevels getMeterLevels(ChannelId channel) const;

    GenericPlayerImpl& impl();
    const GenericPlayerImpl& impl() const;

protected:
    /// For the derived players, which install their own implementation.
    GenericPlayer();
    /// Destroys the implementation it replaces (worker and executor with it)
    /// and starts the new one's threads.
    VELA_LOCAL void setImpl(std::unique_ptr<GenericPlayerImpl> implementation);

private:
    std::unique_ptr<GenericPlayerImpl> playerImpl;
};

} // namespace vela
