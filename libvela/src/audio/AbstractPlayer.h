#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FaderEvent.h"

#include <functional>
#include <string>

namespace vela {

/// A player of one audio resource (a URL or a playlist) to an output. The
/// library's players and the application's playlist player implement it: the
/// order and the signatures of the operations below are fixed.
/// Configuration is accepted while STOPPED; callbacks arrive asynchronously.
class VELA_API AbstractPlayer : public ObjectBase {
public:
    /// The values are stable: callbacks and logs report them as numbers.
    enum class State : int {
        STOPPED = 0,   ///< idle; the only state in which a player can be opened and configured
        OPENING = 1,   ///< the input is being opened and the output chain built
        BUFFERING = 2, ///< reading input until the ready threshold is reached
        READY = 3,     ///< enough audio is buffered; waiting for play
        PLAYING = 4,   ///< output running, input being read
        DRAINING = 5,  ///< the input ended or failed while playing; the buffer plays out
        FINISHED = 6,  ///< terminal: the player cannot be opened again
    };

    /// Named "player.<hex address>".
    AbstractPlayer();
    ~AbstractPlayer() override;

    virtual const std::string& getUrl() const = 0;
    /// The resource now played (a playlist player's current entry).
    virtual const std::string& getActiveResourceUrl() const = 0;
    virtual void setStateCallback(std::function<void(State)> callback) = 0;
    virtual void setFaderCallback(std::function<void(FaderEvent)> callback) = 0;
    virtual ReturnCode open() = 0;
    virtual ReturnCode play() = 0;
    virtual ReturnCode stop() = 0;
    virtual ReturnCode mute(bool on) = 0;
    /// Fades to the linear `gain` over `durationMs`, after `delayMs`.
    virtual ReturnCode setGain(double gain, unsigned int durationMs, unsigned int delayMs) = 0;
    /// Writes the gain to *gain unless it is null.
    virtual ReturnCode getGain(double* gain) const = 0;
    /// Buffered audio in 1/unit s.
    virtual long long getBufferLevel(int unit) const = 0;
    virtual ReturnCode setGainMask(double mask) = 0;
    virtual double getGainMask() const = 0;
    virtual State getState() const = 0;
    virtual ReturnCode setInputBufferLength(int ms) = 0;
    virtual ReturnCode setOutputBufferLength(int ms) = 0;
    virtual ReturnCode setReadyThreshold(int ms) = 0;
};

} // namespace vela
