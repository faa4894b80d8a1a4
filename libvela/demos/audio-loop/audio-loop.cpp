// vela-audio-loop: plays what one ALSA device captures on another, the FIFO
// between their clocks held at its target, driven through a small HTTP API.
#include "AudioLoopCore.h"
#include "AudioLoopOptions.h"
#include "LocalApiFactory.h"

#include "ConsoleWriter.h"
#include "FrameFormat.h"
#include "LibraryInit.h"
#include "audio/AlsaSink.h"

#include <Poco/Message.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

constexpr int kDefaultPeriod = 32;
// In frames, like the period: six periods of 32, or 4 ms at 48000 Hz.
constexpr int kDefaultBuffer = 192;

// FFmpeg's messages wait in a queue for standard error: what it said about
// a failed set-up is written before the program ends, within a bound.
void flushMediaLibraryMessages() {
    vela::ConsoleWriter::standardError().flush(std::chrono::steady_clock::now() + vela::ConsoleWriter::kFlushGrace);
}

} // namespace

int main(int argc, char** argv) {
    using namespace vela::loop;
    auto options = std::make_unique<AudioLoopOptions>();
    options->versionText = "vela-audio-loop 0.9.69";
    // A negative result means go on; zero or more is the exit status.
    const int status = options->parse(argc, argv, std::cout, std::cerr);
    if (status >= 0) {
        return status;
    }
    int bufferSize = options->bufferSize;
    int periodSize = options->periodSize;
    // Testing for zero first also keeps the modulo below from dividing by zero. A period of 1024
    // passes with a buffer of 8192 and is refused with 3000, which leaves 952.
    if (periodSize != 0) {
        if (bufferSize == 0) {
            std::cerr << "buffer size is mandatory when setting period size\n";
            return 2;
        }
        if (bufferSize % periodSize != 0) {
            std::cerr << "buffer size must be a whole multiple of period size\n";
            return 2;
        }
    } else {
        // A buffer given alone is kept and gets the default period.
        periodSize = kDefaultPeriod;
        if (bufferSize == 0) {
            bufferSize = kDefaultBuffer;
        }
    }
    // Declared outside the try block to live on through the endless loop. The server comes second,
    // so it is destroyed before the core.
    std::shared_ptr<AudioLoopCore> core;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    try {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
        // Exit handlers run in reverse order, so this one precedes those registered earlier. It
        // also runs when main returns 3 below.
        std::atexit(flushMediaLibraryMessages);
        if (!options->logFile.empty()) {
            vela::initializeLogger(options->logFile, static_cast<Poco::Message::Priority>(options->logLevel), 5242880,
                                   1, false);
        }
        const vela::FrameFormat format(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, options->sampleRate);
        auto sink = std::make_shared<vela::AlsaSink>(options->outputDevice, format, bufferSize, periodSize);
        core = std::make_shared<AudioLoopCore>(sink, format, options->compIntervalMs, options->volume);
        // Opened before the server starts, so no request reaches the core earlier.
        core->openCsvReport(options->csvFile);
        // Copied out because the options are freed on the next line.
        const std::uint16_t port = options->listenPort;
        options.reset();
        // The server takes ownership of the factory and the parameters. A port that cannot be
        // bound throws here and ends the set-up.
        server = std::make_unique<Poco::Net::HTTPServer>(new LocalApiFactory(core), Poco::Net::ServerSocket(port),
                                                         new Poco::Net::HTTPServerParams);
        server->start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "setup failed: %s\n", e.what());
        return 3;
    }
    // The main thread becomes the loop thread, while requests arrive on the server's threads.
    for (;;) {
        core->loopStep();
    }
}
