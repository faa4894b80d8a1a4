/*
 * Opens an ALSA PCM device and configures it for interleaved transfer. The order is open(),
 * setHardware(), then start(), since each step works on what the one before left in the handle.
 * The two setup steps stop at the first failure they treat as fatal and return the call's name and
 * error code, leaving the handle and parameter objects in place. close() frees them, and also runs
 * from the destructor and before a reopen or move assignment.
 */
#include "lib/alsa/AlsaPcm.h"

#include <utility>

namespace vela::alsa {

namespace {

// Negative results are failures, by ALSA's convention; the default PcmFailure stands for success
// and must test false in the callers' if statements.
PcmFailure check(int result, const char* call) {
    return result < 0 ? PcmFailure{call, result} : PcmFailure{};
}

// A device's largest buffer can be seconds long (the PulseAudio plugin
// offers about 22 s): audio written would be heard that much later. ALSA's
// own players settle for at most half a second.
constexpr unsigned int kDefaultBufferTimeUs = 500000;

// Narrows `params` to a buffer of at most kDefaultBufferTimeUs and, unless
// the caller asks for a period itself, periods of a quarter of it. Values
// the device cannot grant leave its own choice.
void chooseDefaultBuffer(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, bool choosePeriod) {
    unsigned int bufferUs = kDefaultBufferTimeUs;
    unsigned int maxUs = 0;
    // A device whose maximum is 100000 us is asked for that and then for periods of 25000 us; one
    // that offers 22 s is asked for 500000 us and, if granted, periods of 125000 us.
    if (snd_pcm_hw_params_get_buffer_time_max(params, &maxUs, nullptr) == 0 && maxUs < bufferUs) {
        bufferUs = maxUs;
    }
    // The call leaves the granted time in bufferUs.
    if (snd_pcm_hw_params_set_buffer_time_near(pcm, params, &bufferUs, nullptr) < 0 || !choosePeriod) {
        return;
    }
    unsigned int periodUs = bufferUs / 4;
    snd_pcm_hw_params_set_period_time_near(pcm, params, &periodUs, nullptr);
}

} // namespace

std::string errorText(int error) {
    return snd_strerror(error);
}

Pcm::~Pcm() {
    close();
}

// The source is left with null pointers, so its destructor frees nothing that now belongs here.
Pcm::Pcm(Pcm&& other) noexcept
    : pcm(std::exchange(other.pcm, nullptr)),
      hwParams(std::exchange(other.hwParams, nullptr)),
      swParams(std::exchange(other.swParams, nullptr)),
      grantedBuffer(std::exchange(other.grantedBuffer, 0)),
      grantedPeriod(std::exchange(other.grantedPeriod, 0)) {}

Pcm& Pcm::operator=(Pcm&& other) noexcept {
    if (this != &other) {
        close();
        pcm = std::exchange(other.pcm, nullptr);
        hwParams = std::exchange(other.hwParams, nullptr);
        swParams = std::exchange(other.swParams, nullptr);
        grantedBuffer = std::exchange(other.grantedBuffer, 0);
        grantedPeriod = std::exchange(other.grantedPeriod, 0);
    }
    return *this;
}

int Pcm::open(const std::string& device, snd_pcm_stream_t stream) {
    close();
    // Mode 0 opens the device in blocking mode.
    const int result = snd_pcm_open(&pcm, device.c_str(), stream, 0);
    if (result != 0) {
        close();
    }
    return result;
}

PcmFailure Pcm::setHardware(const PcmSettings& settings) {
    if (auto failed = check(snd_pcm_hw_params_malloc(&hwParams), "snd_pcm_hw_params_malloc")) {
        return failed;
    }
    // Starts from the full range of configurations the device supports; the calls below narrow it,
    // so a later one can fail because of an earlier choice.
    if (auto failed = check(snd_pcm_hw_params_any(pcm, hwParams), "snd_pcm_hw_params_any")) {
        return failed;
    }
    if (auto failed = check(snd_pcm_hw_params_set_access(pcm, hwParams, SND_PCM_ACCESS_RW_INTERLEAVED),
                            "snd_pcm_hw_params_set_access")) {
        return failed;
    }
    if (auto failed =
            check(snd_pcm_hw_params_set_format(pcm, hwParams, settings.format), "snd_pcm_hw_params_set_format")) {
        return failed;
    }
    // With ALSA's own resampling off, a rate the hardware cannot run at fails below instead of
    // being converted.
    if (auto failed =
            check(snd_pcm_hw_params_set_rate_resample(pcm, hwParams, 0), "snd_pcm_hw_params_set_rate_resample")) {
        return failed;
    }
    if (auto failed =
            check(snd_pcm_hw_params_set_rate(pcm, hwParams, settings.rate, 0), "snd_pcm_hw_params_set_rate")) {
        return failed;
    }
    if (auto failed =
            check(snd_pcm_hw_params_set_channels(pcm, hwParams, settings.channels), "snd_pcm_hw_params_set_channels")) {
        return failed;
    }
    // Exact mode fails on a size the device refuses; a size of 0 is left to the device.
    if (settings.exactSizes) {
        if (settings.bufferSize != 0) {
            if (auto failed = check(snd_pcm_hw_params_set_buffer_size(pcm, hwParams, settings.bufferSize),
                                    "snd_pcm_hw_params_set_buffer_size")) {
                return failed;
            }
        }
        if (settings.periodSize != 0) {
            if (auto failed = check(snd_pcm_hw_params_set_period_size(pcm, hwParams, settings.periodSize, 0),
                                    "snd_pcm_hw_params_set_period_size")) {
                return failed;
            }
        }
    } else {
        // Sizes the device cannot grant exactly are not fatal: the read-back
        // below tells what is in force.
        if (settings.bufferSize != 0) {
            snd_pcm_hw_params_set_buffer_size(pcm, hwParams, settings.bufferSize);
        } else {
            // The last argument keeps a default period from narrowing the choice before the
            // caller's own period is tried.
            chooseDefaultBuffer(pcm, hwParams, settings.periodSize == 0);
        }
        if (settings.periodSize != 0) {
            snd_pcm_hw_params_set_period_size(pcm, hwParams, settings.periodSize, 0);
        }
    }
    // Installs the chosen configuration on the device; the sizes are settled only from here, so
    // they are read back after it.
    if (auto failed = check(snd_pcm_hw_params(pcm, hwParams), "snd_pcm_hw_params")) {
        return failed;
    }
    snd_pcm_hw_params_get_buffer_size(hwParams, &grantedBuffer);
    snd_pcm_hw_params_get_period_size(hwParams, &grantedPeriod, nullptr);
    return PcmFailure{};
}

// Leaves the stream prepared, not running: transfers start it once startThreshold frames are
// reached.
PcmFailure Pcm::start(snd_pcm_uframes_t startThreshold, snd_pcm_uframes_t availMin) {
    if (auto failed = check(snd_pcm_prepare(pcm), "snd_pcm_prepare")) {
        return failed;
    }
    if (auto failed = check(snd_pcm_sw_params_malloc(&swParams), "snd_pcm_sw_params_malloc")) {
        return failed;
    }
    // The software parameters are read from the device first, so those not set here keep their
    // current values.
    if (auto failed = check(snd_pcm_sw_params_current(pcm, swParams), "snd_pcm_sw_params_current")) {
        return failed;
    }
    if (auto failed = check(snd_pcm_sw_params_set_start_threshold(pcm, swParams, startThreshold),
                            "snd_pcm_sw_params_set_start_threshold")) {
        return failed;
    }
    // 0 keeps the current wake-up level.
    if (availMin != 0) {
        if (auto failed =
                check(snd_pcm_sw_params_set_avail_min(pcm, swParams, availMin), "snd_pcm_sw_params_set_avail_min")) {
            return failed;
        }
    }
    return check(snd_pcm_sw_params(pcm, swParams), "snd_pcm_sw_params");
}

void Pcm::close() noexcept {
    if (swParams != nullptr) {
        snd_pcm_sw_params_free(swParams);
        swParams = nullptr;
    }
    if (hwParams != nullptr) {
        snd_pcm_hw_params_free(hwParams);
        hwParams = nullptr;
    }
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

} // namespace vela::alsa
