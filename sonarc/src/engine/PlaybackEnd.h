#pragma once

namespace vela {
class GenericDecoderChain;
class PlaybackThread;
class StreamInput;
} // namespace vela

/// How a pump's read still waiting is ended.
enum class StalledRead {
    /// The call in progress, or else the next one, fails: for an input that
    /// may be opened again before its owner starts afresh.
    ABORT_ONE_CALL,
    /// The input is cut: every call fails until the input's next opening
    /// withdraws the cut. For a demuxer
    /// that drops what it reads may loop within one read, and may take a
    /// single abort for a call of its own whose failure it passes over (an
    /// RTCP report).
    CUT,
};

/// Ends a retired pump's playback without a write into a stopped stage: the
/// pump writes the packet it reads, then drains the chain from the top, out of
/// a refill's silence first. The chain's output flows on meanwhile, into the
/// track's stopped connector or nowhere. A pump still waiting on `input` after
/// 2 s (a stalled sender, a demuxer dropping garbage) is ended as `how` says:
/// false then. A drain not done
/// 2 s later is cut off by a flush. Blocks: for the source's tear-down job,
/// never under a lock.
bool endPlayback(vela::PlaybackThread& thread, vela::GenericDecoderChain& chain, vela::StreamInput& input,
                 StalledRead how);
