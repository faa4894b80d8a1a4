/*
 * Opens an ALSA PCM, configures it and moves 16-bit samples through it, whatever the device's
 * sample width. The constructor opens and sets the hardware parameters, and read and write then
 * convert according to the format kept in setup. Calls that fail go through check, which throws,
 * unless the caller asked for the error code.
 */
#include "TestPcm.h"

#include <stdexcept>

namespace vela::test {

namespace {

void check(int err, const char* what) {
    if (err < 0) {
        throw std::runtime_error(std::string(what) + ": " + snd_strerror(err));
    }
}

} // namespace

TestPcm::TestPcm(const std::string& name, const Setup& setup, int* openError) : setup(setup) {
    const int err = snd_pcm_open(&pcm, name.c_str(), setup.stream, 0);
    if (openError != nullptr) {
        *openError = err;
    }
    if (err < 0) {
        // Null marks the PCM as not open, for isOpen and for the destructor, which then closes
        // nothing.
        pcm = nullptr;
        if (openError == nullptr) {
            check(err, "snd_pcm_open");
        }
        return;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // The "near" calls write the values the device chose into these copies; setup keeps the
    // requested ones.
    snd_pcm_uframes_t period = setup.period;
    snd_pcm_uframes_t buffer = setup.buffer;
    unsigned rate = setup.rate;
    check(snd_pcm_hw_params_any(pcm, hw), "hw_params_any");
    check(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), "access");
    check(snd_pcm_hw_params_set_format(pcm, hw, setup.format), "format");
    check(snd_pcm_hw_params_set_channels(pcm, hw, setup.channels), "channels");
    check(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr), "rate");
    check(snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr), "period");
    check(snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer), "buffer");
    check(snd_pcm_hw_params(pcm, hw), "hw_params");
}

TestPcm::~TestPcm() {
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
    }
}

std::vector<std::int16_t> TestPcm::read(std::size_t frames, int* error) {
    const bool wide = setup.format == SND_PCM_FORMAT_S32_LE;
    // Sized for 32-bit samples; 16-bit ones fill only the first half.
    std::vector<std::int32_t> raw(frames * setup.channels);
    std::size_t done = 0;
    if (error != nullptr) {
        *error = 0;
    }
    // A read may return fewer frames than asked, so each pass continues behind the frames already
    // there.
    while (done < frames) {
        void* at = wide ? static_cast<void*>(raw.data() + done * setup.channels)
                        : static_cast<void*>(reinterpret_cast<std::int16_t*>(raw.data()) + done * setup.channels);
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, at, frames - done);
        if (n < 0) {
            if (error == nullptr) {
                // Throws here, so the line below runs only with a non-null error.
                check(static_cast<int>(n), "snd_pcm_readi");
            }
            *error = static_cast<int>(n);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // After an error the result holds just the frames read before it.
    std::vector<std::int16_t> samples(done * setup.channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = wide ? static_cast<std::int16_t>(raw[i] >> 16) : reinterpret_cast<std::int16_t*>(raw.data())[i];
    }
    return samples;
}

long TestPcm::write(const std::vector<std::int16_t>& samples) {
    const snd_pcm_uframes_t frames = samples.size() / setup.channels;
    if (setup.format != SND_PCM_FORMAT_S32_LE) {
        return static_cast<long>(snd_pcm_writei(pcm, samples.data(), frames));
    }
    std::vector<std::int32_t> wide(samples.begin(), samples.end());
    for (auto& sample : wide) {
        // Puts the sample in the upper half: -1 becomes -65536, which read shifts back to -1.
        sample *= 65536;
    }
    return static_cast<long>(snd_pcm_writei(pcm, wide.data(), frames));
}

} // namespace vela::test
