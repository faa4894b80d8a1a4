// vela-streamer: captures one ALSA device and sends the sound, encoded once
// per encoder, to the outputs named on the command line. It runs until it
// is killed.
#include "StreamerArgs.h"

#include "ConsoleWriter.h"
#include "LibraryInit.h"
#include "QuotedText.h"
#include "ReturnCode.h"
#include "audio/GenericStreamer.h"
#include "audio/StreamOutput.h"
#include "audio/StreamerEndpoint.h"

#include <Poco/Exception.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Runs on the streamer's worker thread under the endpoint's lock: it only
/// queues the line, so that an unread standard output never holds the sound.
void printEndpointStatus(const std::string& endpointName, bool up, const std::string& text) {
    vela::ConsoleWriter::standardOutput().print(std::string("Status: ") + (up ? "UP" : "DOWN") +
                                                ", Message: endpoint(" + endpointName + ") text(" + text + ")");
}

/// A set-up failure, written behind what FFmpeg already queued for standard
/// error, so that its cause comes first.
void printSetUpError(const std::string& line) {
    vela::ConsoleWriter::standardError().print(line);
}

/// Builds the streamer with its endpoints and opened outputs; null after
/// printing why not. Library constructors' exceptions pass out; whatever
/// was built is released on every way out.
std::unique_ptr<vela::GenericStreamer> setUpStreamer(const StreamerArgs& args) {
    auto streamer =
        std::make_unique<vela::GenericStreamer>(args.device, args.rate, static_cast<unsigned int>(args.bufferSize),
                                                static_cast<unsigned int>(args.periodSize()), false);
    for (const EncoderArgs& encoderArgs : args.encoders) {
        auto endpoint = std::make_shared<vela::StreamerEndpoint>(encoderArgs.codec, encoderArgs.sampleRate,
                                                                 encoderArgs.layout, false);
        vela::ConsoleWriter::standardOutput().print("Created stream endpoint " + endpoint->getObjectName());
        // Refused only once an encoder chain exists, and a new endpoint has none.
        static_cast<void>(endpoint->setEncoderOptions(encoderArgs.options));
        if (streamer->addEndpoint(endpoint, encoderArgs.channel) != vela::ReturnCode::OK) {
            printSetUpError("Error adding endpoint '" + endpoint->getObjectName() + "' to the streamer");
            return nullptr;
        }
        using namespace std::placeholders;
        endpoint->setStatusCallback(std::bind(printEndpointStatus, endpoint->getObjectName(), _1, _2));

        for (const OutputArgs& outputArgs : encoderArgs.outputs) {
            auto output = std::make_shared<vela::StreamOutput>(outputArgs.uri, outputArgs.format);
            vela::ConsoleWriter::standardOutput().print("Created stream output " + output->getObjectName());
            if (endpoint->addOutput(output, static_cast<unsigned int>(outputArgs.delay)) != vela::ReturnCode::OK) {
                printSetUpError("Error adding output '" + vela::quotedText(outputArgs.uri) +
                                "' to the streamer endpoint");
                return nullptr;
            }
            if (output->openStream(outputArgs.proto, outputArgs.muxer) != vela::ReturnCode::OK) {
                // An icecast URL carries the source password.
                printSetUpError("Error opening output '" + vela::quotedText(outputArgs.uri) +
                                "' to the streamer endpoint");
                return nullptr;
            }
        }
    }
    streamer->start();
    return streamer;
}

// The status lines, FFmpeg's messages and the set-up failures wait in the
// writers' queues: they are written before the program ends, within a bound.
void flushConsoleWriters() {
    const auto deadline = std::chrono::steady_clock::now() + vela::ConsoleWriter::kFlushGrace;
    vela::ConsoleWriter::standardOutput().flush(deadline);
    vela::ConsoleWriter::standardError().flush(deadline);
}

} // namespace

int main(int argc, char** argv) {
    StreamerArgs args;
    std::string error;
    switch (parseStreamerArgs(std::vector<std::string>(argv + 1, argv + argc), args, error)) {
    case ParseOutcome::HELP:
        std::fputs(kStreamerUsage, stderr);
        return 0;
    case ParseOutcome::ERROR:
        std::fprintf(stderr, "%s\n", error.c_str());
        std::fputs(kStreamerUsage, stderr);
        return 1;
    case ParseOutcome::RUN:
        break;
    }
    if (args.encoders.empty()) {
        std::fputs("No encoders found on configuration!\n", stderr);
        return 1;
    }

    vela::initializeAudioLib();
    std::atexit(flushConsoleWriters);
    vela::initializeCoreLib();
    std::unique_ptr<vela::GenericStreamer> streamer;
    try {
        streamer = setUpStreamer(args);
    } catch (const Poco::Exception& e) {
        // Poco's what() is only the exception's kind.
        printSetUpError("Error setting up the streamer: " + e.displayText());
        return 1;
    } catch (const std::exception& e) {
        printSetUpError(std::string("Error setting up the streamer: ") + e.what());
        return 1;
    }
    if (!streamer) {
        return 1;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
