// Plays an HTTP stream through the whole playback road, as the application's
// HTTP source does, until a given amount of audio has reached the ALSA sink:
// StreamInput -> decoder chain (packet FIFO 57000 ms, PCM FIFO 3000 ms,
// SMOOTH resampler, 48 kHz S16I stereo) under FullBufferAlgorithm(10000,
// WAIT_FOR_DATA) with onTimerEvent every 100 ms, output enabled at 10000 ms
// buffered, into AlsaSink(device, 48 kHz S16I stereo, 0, 0).
//
//   play_stream URL [SECONDS [DEVICE]]      (defaults: 60, pa_out)
//
// play_stream.sh beside it sets up the peers and compares it with mpd and the
// ffmpeg CLI playing the same mount.
#include "FrameFormat.h"
#include "LibraryInit.h"
#include "audio/AlsaSink.h"
#include "audio/FullBufferAlgorithm.h"
#include "audio/GenericDecoderChain.h"
#include "audio/PlaybackThread.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace vela;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [SECONDS [DEVICE]]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::string device = argc > 3 ? argv[3] : "pa_out";
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    initializeAudioLib();
    try {
        const FrameFormat output(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
        auto input = std::make_shared<StreamInput>();
        input->setTimeout(10000);
        if (!input->open(url, "", {}, CodecId::UNKNOWN).ok) {
            std::fprintf(stderr, "cannot open %s\n", url.c_str());
            return 1;
        }
        GenericDecoderChain::Config config;
        config.streamInfo = input->getSourceInfo()->streams.at(0);
        config.outputFormat = output;
        config.packetFifoMs = 57000;
        config.pcmFifoMs = 3000;
        config.resampleAlgorithm = ResampleAlgorithm::SMOOTH;
        auto chain = std::make_shared<GenericDecoderChain>(config);
        auto sink = std::make_shared<AlsaSink>(device, output, 0, 0);
        chain->attachSink(sink);
        auto algorithm = std::make_shared<FullBufferAlgorithm>(10000, SilenceFeedMode::WAIT_FOR_DATA);
        auto thread = std::make_unique<PlaybackThread>(input, chain, algorithm);

        const std::int64_t wanted = static_cast<std::int64_t>(seconds) * output.sampleRate();
        bool enabled = false;
        while (sink->getSampleCount() < wanted) {
            if (thread->isFinished()) {
                std::fprintf(stderr, "stream ended after %.1f s of audio\n",
                             static_cast<double>(sink->getSampleCount()) / output.sampleRate());
                return 1;
            }
            thread->onTimerEvent();
            PlaybackEvent event;
            while (thread->readEvent(&event)) {
            }
            if (!enabled && chain->getBufferLevel(1000) >= 10000) {
                if (!thread->enableOutput().ok) {
                    throw std::runtime_error("cannot enable the output");
                }
                enabled = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "%.1f s of audio reached the sink, xruns=%d\n",
                     static_cast<double>(sink->getSampleCount()) / output.sampleRate(), sink->getNumXruns());
        input->abortOngoingIO();
        thread.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
