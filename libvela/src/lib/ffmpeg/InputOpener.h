#pragma once

#include "lib/ffmpeg/FfmpegHandles.h"
#include "lib/ffmpeg/FfmpegUtil.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

struct AVCodec;
struct AVInputFormat;

// The one way the library opens an FFmpeg input (internal, never installed).
namespace vela::ffmpeg {

/// Protocols an input may use unless the caller's options replace the list.
extern const char* const kInputProtocols;

/// End of the blocking FFmpeg call in progress. Interrupt callbacks read it
/// from FFmpeg's thread while another thread may change the timeout.
class IoDeadline {
public:
    explicit IoDeadline(unsigned int timeoutMs) : timeoutMs(timeoutMs) {}

    /// Applies from the next start().
    void setTimeout(unsigned int ms) { timeoutMs = ms; }
    unsigned int getTimeout() const { return timeoutMs; }
    /// The deadline becomes now plus the timeout.
    void start();
    bool passed() const;

private:
    std::atomic<std::uint32_t> timeoutMs;
    /// Steady-clock nanoseconds.
    std::atomic<std::int64_t> endNs{0};
};

/// An interrupt callback for inputs that need nothing else: aborts the
/// blocking call once the IoDeadline given as `opaque` has passed.
int interruptAtDeadline(void* opaque);

struct InputRequest {
    /// The text handed to avformat_open_input.
    std::string location;
    /// Lower-case URL scheme: "http" and "https" go through the global proxy
    /// unless its bypass pattern matches `host`.
    std::string scheme;
    std::string host;
    /// Null lets FFmpeg detect the format.
    const AVInputFormat* format = nullptr;
    std::string protocols = kInputProtocols;
    /// Set after the library's entries; a key given here replaces one of them.
    std::map<std::string, std::string> options;
    /// Decoder forced on every audio stream; null forces none.
    const AVCodec* forcedDecoder = nullptr;
    /// Custom I/O the input reads from; stays the caller's.
    AVIOContext* io = nullptr;
    /// Reads stream information after the open.
    bool probeStreams = true;
    /// FFmpeg's interrupt callback; it usually tests the deadline.
    int (*interrupt)(void*) = nullptr;
    void* interruptOpaque = nullptr;
};

/// Where an open stopped.
enum class InputStep { ALLOCATE, OPEN, PROBE, DONE };

struct OpenedInput {
    /// Null unless `step` is DONE.
    InputContext context;
    InputStep step = InputStep::ALLOCATE;
    /// The failing call's result; 0 when allocation failed or all went well.
    AvError error;
    /// What FFmpeg reported of a failed open beyond its result (the refused
    /// certificate, the proxy's answer), passwords masked; "" when nothing.
    std::string cause;
};

/// Allocates a format context with the interrupt callback, builds the option
/// dictionary (proxy, TLS verification against the client trust, protocols,
/// the caller's options), opens the input and,
/// when asked, reads its stream information, each blocking call under a
/// freshly started `deadline`. Logs nothing: callers tell their own story.
OpenedInput openInput(const InputRequest& request, IoDeadline& deadline);

} // namespace vela::ffmpeg
