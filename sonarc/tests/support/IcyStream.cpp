#include "IcyStream.h"

#include "MediaTools.h"
#include "SonarcPaths.h"

#include <sstream>

namespace sonarc::test {

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return text;
}

} // namespace

IcyStream::IcyStream(const std::string& folder, const std::string& title, int closeSeconds) : folder(folder) {
    const std::string tone = folder + "/tone.mp3";
    vela::test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20", "-ac", "2", "-c:a",
                        "libmp3lame", "-b:a", "128k",
                        // Plain frames, so that the file loops without a header in the middle.
                        "-id3v2_version", "0", "-write_xing", "0", tone});
    vela::test::writeTextFile(folder + "/icy-connections.log", "");
    peer = vela::test::PeerProcess::start(folder + "/icy-stream.log", 1, [&](const std::vector<std::uint16_t>& ports) {
        return std::vector<std::string>{"/usr/bin/python3",
                                        testSourceDir() + "/support/icy_stream.py",
                                        std::to_string(ports[0]),
                                        tone,
                                        "16000",
                                        "12",
                                        hex(title),
                                        std::to_string(closeSeconds),
                                        folder + "/icy-connections.log"};
    });
}

int IcyStream::titledConnections() const {
    std::istringstream lines(vela::test::readTextFile(folder + "/icy-connections.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line == "titled connection";
    }
    return count;
}

} // namespace sonarc::test
