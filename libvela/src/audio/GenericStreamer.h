#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/ChannelDescriptor.h"
#include "audio/LevelMeter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vela {

class StreamerEndpoint;

/// Captures stereo S16 from an ALSA device on a worker thread of its own and
/// fans every frame out to streamer endpoints, each fed both channels or one
/// of them. The worker opens the device on start (retrying every 2 s while it
/// cannot), streams, rides over overruns and, when streaming ends, disables
/// every endpoint (DRAINING) and rests in STOPPED. A stop leaves the device
/// open for the next start. A device that fails while streaming (its sound
/// server gone) is closed and opened again (OPENING), 100 ms after the
/// failure and then at doubling intervals up to 5 s, the endpoints staying
/// enabled; anything else that goes wrong while streaming (or anything
/// thrown) closes the device and stops.
///
/// Configuration, start and stop exclude the worker's reads but not its
/// waits for audio: they return at once whatever the device does, and
/// endpoints and the level meter may be added while it runs. State and endpoint status
/// callbacks run on the worker's (or a delivery) thread and must not call
/// this streamer's configuration, start or stop.
class VELA_API GenericStreamer : public ObjectBase {
public:
    enum class State : int { STOPPED = 0, OPENING = 1, STREAMING = 2, DRAINING = 3 };

    /// Sizes in frames, 0 for the device's default; `multiThread` gives each
    /// sink of the main replicator its own delivery thread. Throws
    /// UnsupportedException for an unsupported rate, before any thread starts.
    GenericStreamer(const std::string& device, int sampleRate, unsigned int bufferSize, unsigned int periodSize,
                    bool multiThread);
    /// Disables every endpoint (closing), then ends the worker after its
    /// current pass.
    ~GenericStreamer() override;

    /// Enables every endpoint and asks the worker to stream.
    void start();
    /// Disables every endpoint (`close` closes one-output endpoints' outputs)
    /// and asks the worker to stop.
    void stop(bool close);
    /// Sets the endpoint's input format (stereo for ALL, mono for one channel)
    /// and attaches it; the endpoint's refusal is returned and nothing changes.
    ReturnCode addEndpoint(const std::shared_ptr<StreamerEndpoint>& endpoint, ChannelId channel);
    State getState() const;
    /// Called on the worker thread with each new state.
    void setStateCallback(const std::function<void(State)>& callback);
    /// With true, the endpoints added so far stop the whole streamer when they
    /// report a failure (a fall below the level trigger is no failure). This
    /// replaces their status callbacks.
    void stopByEndpointFailure(bool enable);
    std::vector<std::shared_ptr<StreamerEndpoint>> getEndpoints() const;
    /// Meters the captured audio from now on; a second call changes nothing.
    /// Throws the meter's exception for a window below 1.
    void enableLevelMeter(int windowMs);
    /// Throws Poco::NotFoundException "level meter not enabled" without a meter.
    MeterLevels getMeterLevels(ChannelId channel) const;

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
