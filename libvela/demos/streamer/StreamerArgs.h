#pragma once

#include "CodecTable.h"
#include "FrameFormat.h"
#include "audio/ChannelDescriptor.h"

#include <map>
#include <string>
#include <vector>

/// One output of an encoder, as the command line gives it.
struct OutputArgs {
    std::string uri;
    /// Muxer name; empty lets the output choose by the URI.
    std::string format;
    std::map<std::string, std::string> proto;
    std::map<std::string, std::string> muxer;
    /// Milliseconds, 0 .. 60000.
    int delay = 0;
};

/// One encoder with the outputs it feeds.
struct EncoderArgs {
    vela::CodecId codec = vela::CodecId::UNKNOWN;
    int sampleRate = 0;
    vela::ChannelId channel = vela::ChannelId::ALL;
    vela::ChannelLayout layout = vela::ChannelLayout::MONO;
    std::map<std::string, std::string> options;
    std::vector<OutputArgs> outputs;
};

/// What vela-streamer is asked to do.
struct StreamerArgs {
    std::string device = "default";
    /// Capture rate in Hz.
    int rate = 48000;
    /// Capture buffer in frames, 0 for the device's default.
    int bufferSize = 0;
    std::vector<EncoderArgs> encoders;

    /// Capture period in frames: a quarter of the buffer, truncated.
    int periodSize() const { return bufferSize / 4; }
};

enum class ParseOutcome {
    RUN,
    HELP,
    ERROR,
};

/// The usage text, printed on standard error for -h and after a parse error.
extern const char* const kStreamerUsage;

/// Reads the arguments after the program name into `args`, left to right.
/// ERROR leaves the reason (no newline) in `error`; `args` then holds what
/// was read before it. HELP as soon as -h is met.
ParseOutcome parseStreamerArgs(const std::vector<std::string>& arguments, StreamerArgs& args, std::string& error);
