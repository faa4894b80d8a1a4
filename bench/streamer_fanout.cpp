// One GenericStreamer capturing DEVICE for SECONDS into one MP3 endpoint
// (48 kHz stereo, the codec's default 128 kbit/s) with one MPEG-TS output
// per URL, each without delay. The capture keeps the device's default
// buffer, as ffmpeg's does: the sine source hands out 2 s at once, and a
// smaller buffer would lose most of it. Run by streamer_fanout.sh, which measures it
// against ffmpeg's tee muxer doing the same work.
//
//   streamer_fanout DEVICE SECONDS URL...
#include "LibraryInit.h"
#include "audio/GenericStreamer.h"
#include "audio/StreamOutput.h"
#include "audio/StreamerEndpoint.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DEVICE SECONDS URL...\n", argv[0]);
        return 2;
    }
    vela::initializeAudioLib();
    const std::string device = argv[1];
    const int seconds = std::atoi(argv[2]);

    auto streamer = std::make_unique<vela::GenericStreamer>(device, 48000, 0, 0, false);
    auto endpoint =
        std::make_shared<vela::StreamerEndpoint>(vela::CodecId::MP3, 48000, vela::ChannelLayout::STEREO, false);
    if (streamer->addEndpoint(endpoint, vela::ChannelId::ALL) != vela::ReturnCode::OK) {
        std::fprintf(stderr, "endpoint refused\n");
        return 1;
    }
    std::vector<std::shared_ptr<vela::StreamOutput>> outputs;
    for (int i = 3; i < argc; ++i) {
        auto output = std::make_shared<vela::StreamOutput>(argv[i], "mpegts");
        if (endpoint->addOutput(output, 0) != vela::ReturnCode::OK ||
            output->openStream({}, {}) != vela::ReturnCode::OK) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        outputs.push_back(output);
    }

    streamer->start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    streamer->stop(false);
    while (streamer->getState() != vela::GenericStreamer::State::STOPPED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    streamer.reset();
    for (const auto& output : outputs) {
        output->closeStream();
    }
    return 0;
}
