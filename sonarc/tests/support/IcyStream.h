#pragma once

#include "PeerProcess.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sonarc::test {

/// A station with in-band titles (icy_stream.py) on 127.0.0.1: every GET
/// gets a 128 kbit/s MP3 tone, 12 s of it at once and then in real time; a
/// client that asks for titles gets `title` (its bytes as they are, "{n}"
/// numbered by block) in every metadata block, and its connection is closed
/// after `closeSeconds` (0: never). Files and log go to `folder`.
class IcyStream {
public:
    /// Whether one frame in five of the tone is damaged, so that the decoder
    /// complains about each one in two lines ("big_values too big"), some 15
    /// lines a second. The sound goes on; a damaged frame's 26 ms go, which
    /// the 12 s sent at once cover for the first 45 s or so.
    enum class Frames { WHOLE, ONE_DAMAGED_IN_FIVE };

    IcyStream(const std::string& folder, const std::string& title, int closeSeconds = 0, Frames frames = Frames::WHOLE);

    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer->port()) + "/live"; }
    /// Connections that asked for titles so far.
    int titledConnections() const;

private:
    std::string folder;
    std::unique_ptr<vela::test::PeerProcess> peer;
};

} // namespace sonarc::test
