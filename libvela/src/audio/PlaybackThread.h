#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"

#include <memory>
#include <string>

namespace vela {

class StreamInput;
class GenericDecoderChain;
class BufferingAlgorithm;

/// What a playback thread reports, in the order it happens.
enum class PlaybackEvent : int {
    INPUT_AVAILABLE = 0, ///< the first packet was written into the chain
    INPUT_TIMEOUT = 1,   ///< a read timed out
    INPUT_EOF = 2,       ///< the input ended
    INPUT_ERROR = 3,     ///< a read failed otherwise, or the pump met an exception
    FINISHED = 4,        ///< the pump ended; always the last event
};

/// "INPUT_AVAILABLE", "INPUT_TIMEOUT", "INPUT_EOF", "INPUT_ERROR",
/// "FINISHED"; "UNKNOWN" for any other value.
VELA_API std::string getPlaybackEventName(PlaybackEvent event);

/// The pump of one stream: reads packets from the input into the chain on a
/// thread of its own, lets the algorithm react after each, and drains the
/// chain when the input ends, times out or fails. The owner polls events.
/// The chain's output stays held until enableOutput() (or the chain's own
/// startOutput()). A playback thread serves one stream.
class VELA_API PlaybackThread : public ObjectBase {
public:
    /// Binds the algorithm to the chain (readChainInfo runs here) and starts
    /// the pump. Throws InvalidArgumentsException for an empty pointer,
    /// InvalidStateException "algorithm is already bound to a chain", and what
    /// readChainInfo throws; no thread is started then.
    PlaybackThread(const std::shared_ptr<StreamInput>& input, const std::shared_ptr<GenericDecoderChain>& chain,
                   const std::shared_ptr<BufferingAlgorithm>& algorithm);
    /// Stops the pump, flushes the chain (buffered audio is dropped) and joins.
    /// It waits for a read in progress: call the input's abortOngoingIO()
    /// first for a quick teardown.
    ~PlaybackThread() override;

    /// Moves the oldest event into *event; false, *event untouched, when none.
    bool readEvent(PlaybackEvent* event);
    void notifyEvent(PlaybackEvent event);
    /// Hands the milliseconds since construction to the algorithm; call it
    /// periodically (without it the algorithm's clock stands still).
    void onTimerEvent();
    /// Starts the chain's output once; E_BADSTATE after the pump has finished.
    ReturnCode enableOutput();
    /// The pump drains the chain at its next turn (the input stays open).
    void forceDrain();
    /// The pump ends after the read in progress, leaving the buffer as it is.
    void stop();
    /// The input has ended or failed, or a drain was forced.
    bool isDraining() const;
    /// The pump has ended (FINISHED is queued).
    bool isFinished() const;

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
