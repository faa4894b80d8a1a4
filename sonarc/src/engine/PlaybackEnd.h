#pragma once

namespace vela {
class GenericDecoderChain;
class PlaybackThread;
class StreamInput;
} // namespace vela

/// Ends a retired pump's playback without a write into a stopped stage: the
/// pump writes the packet it reads, so the chain stays open until the pump
/// has ended, and is then drained from the top. The chain's output flows on
/// meanwhile, into the track's stopped connector or nowhere. A pump still
/// waiting on `input` after 2 s (a stalled sender) is cut off by an abort;
/// false then. Blocks: for the source's tear-down job, never under a lock.
bool endPlayback(vela::PlaybackThread& thread, vela::GenericDecoderChain& chain, vela::StreamInput& input);
