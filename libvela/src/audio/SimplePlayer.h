#pragma once

#include "VelaExport.h"

#include <functional>
#include <memory>
#include <string>

namespace vela {

/// Plays a URL on an ALSA device and starts the output by itself once the
/// player is ready; one status callback says whether it is playing.
class VELA_API SimplePlayer {
public:
    /// Input FIFO 0, output FIFO 2000 ms, ready at 1500 ms.
    SimplePlayer(std::string url, std::string alsaDevice, int sampleRate);
    ~SimplePlayer();

    SimplePlayer(const SimplePlayer&) = delete;
    SimplePlayer& operator=(const SimplePlayer&) = delete;

    /// True from READY until the player stops or `disconnect`.
    bool isConnected() const;
    /// Told true when playback starts, false when the player stops or finishes.
    void setStatusCallback(std::function<void(bool)> callback);
    void setInputTimeout(unsigned int ms);
    void setInputFifoDuration(unsigned int ms);
    /// The output FIFO length (only while stopped), and a ready threshold of
    /// three quarters of it.
    void setOutputFifoDuration(int ms);
    /// Opens and plays; 1 with "already connected!" unless stopped.
    int connect();
    /// Opens and plays muted; 1 unless stopped.
    int connectSource();
    /// Unmutes.
    int connectAudio();
    /// Mutes, the source going on.
    int disconnectAudio();
    int disconnect();

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
