#pragma once

#include <alsa/asoundlib.h>

#include <string>

// Internal to the library: never installed with the public headers.
namespace vela::alsa {

/// ALSA's text for an error code.
std::string errorText(int error);

/// Hardware parameters of an interleaved read/write stream. A buffer size of
/// 0 asks for a buffer of at most 500 ms, with periods of a quarter of it
/// when the period size is 0 too; a period size of 0 with a buffer size set
/// leaves the device's default period. With `exactSizes`, sizes of 0 leave
/// the device's defaults and a size the device refuses is a failure.
struct PcmSettings {
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    unsigned int rate = 0;
    unsigned int channels = 0;
    snd_pcm_uframes_t bufferSize = 0;
    snd_pcm_uframes_t periodSize = 0;
    bool exactSizes = false;
};

/// The set-up call that failed, and its result; no call when all went well.
struct PcmFailure {
    const char* call = nullptr;
    int error = 0;

    explicit operator bool() const { return call != nullptr; }
};

/// Owns an open PCM and its hardware and software parameter blocks. Opening
/// is in steps so that the caller logs, in order, what happened between them.
/// Move-only; the moved-from owner is closed.
class Pcm {
public:
    Pcm() = default;
    ~Pcm();
    Pcm(Pcm&& other) noexcept;
    Pcm& operator=(Pcm&& other) noexcept;
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;

    /// snd_pcm_open in blocking mode; returns its result. On failure nothing
    /// stays open.
    int open(const std::string& device, snd_pcm_stream_t stream);
    /// Installs the hardware parameters: access, format, no resampling, the
    /// exact rate and channels, the sizes (not fatal when the device grants
    /// others), then reads the granted sizes back.
    PcmFailure setHardware(const PcmSettings& settings);
    /// Prepares the device and installs the current software parameters with
    /// `startThreshold` and, unless 0, `availMin`: the frames the device's
    /// descriptors wait for.
    PcmFailure start(snd_pcm_uframes_t startThreshold, snd_pcm_uframes_t availMin = 0);
    /// Frees the software block, the hardware block, then closes the PCM.
    void close() noexcept;

    bool isOpen() const { return pcm != nullptr; }
    snd_pcm_t* get() const { return pcm; }
    /// Granted by the last setHardware.
    snd_pcm_uframes_t bufferSize() const { return grantedBuffer; }
    snd_pcm_uframes_t periodSize() const { return grantedPeriod; }

private:
    snd_pcm_t* pcm = nullptr;
    snd_pcm_hw_params_t* hwParams = nullptr;
    snd_pcm_sw_params_t* swParams = nullptr;
    snd_pcm_uframes_t grantedBuffer = 0;
    snd_pcm_uframes_t grantedPeriod = 0;
};

} // namespace vela::alsa
