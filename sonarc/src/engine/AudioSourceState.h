#pragma once

/// Life cycle of a playable source.
enum class AudioSourceState : int {
    CLOSED = 0,  ///< nothing open; initial state and the state after every close
    OPENING = 1, ///< the subclass is connecting, probing or buffering
    READY = 2,   ///< can deliver audio at once; waits to be played
    CLOSING = 3, ///< the input has ended; plays out what is buffered
    RUNNING = 4, ///< plays into its sink
};

/// The state's name; "WTF???" for a value outside the enumeration.
const char* audioSourceStateName(AudioSourceState state);
