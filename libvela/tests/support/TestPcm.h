#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vela::test {

/// A blocking ALSA PCM for tests that talk to a device directly: interleaved
/// S16_LE (or S32_LE) at a fixed period and buffer.
class TestPcm {
public:
    struct Setup {
        snd_pcm_stream_t stream = SND_PCM_STREAM_CAPTURE;
        snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
        unsigned channels = 2;
        unsigned rate = 48000;
        snd_pcm_uframes_t period = 64;
        // A second: a machine busy on every core held a reader off past 170 ms.
        snd_pcm_uframes_t buffer = 48000;
    };

    /// Returns the negative error code of snd_pcm_open (0 on success) in
    /// `openError`; throws std::runtime_error when set-up fails after an open.
    TestPcm(const std::string& name, const Setup& setup, int* openError = nullptr);
    ~TestPcm();
    TestPcm(const TestPcm&) = delete;
    TestPcm& operator=(const TestPcm&) = delete;

    bool isOpen() const { return pcm != nullptr; }
    snd_pcm_t* handle() const { return pcm; }
    /// Reads `frames` frames (interleaved 16-bit samples; 32-bit ones are
    /// shifted down). Returns the error of the first failed read instead of
    /// throwing, in `error` (0 when every read succeeded).
    std::vector<std::int16_t> read(std::size_t frames, int* error = nullptr);
    /// Writes interleaved 16-bit samples; returns frames written or a negative error.
    long write(const std::vector<std::int16_t>& samples);

private:
    snd_pcm_t* pcm = nullptr;
    Setup setup;
};

} // namespace vela::test
