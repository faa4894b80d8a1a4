#pragma once

#include <alsa/asoundlib.h>

#include <atomic>

// Internal to the library: never installed with the public headers.
namespace vela::alsa {

using CaptureReadFunction = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);

/// The call every capture read goes through: snd_pcm_readi. Tests swap it
/// for one that fails as no test device can (overruns, exceptions).
extern std::atomic<CaptureReadFunction> captureRead;

} // namespace vela::alsa
