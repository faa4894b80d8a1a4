/*
 * Turns the streamer's command line into a tree of encoders, each with its own outputs, in one
 * pass from left to right. Position carries meaning: channel and encoder options go to the encoder
 * added last, while format, protocol, muxer and delay go to the output added last, so each must
 * follow what it describes. Results are written straight into the caller's StreamerArgs as they
 * are read. A refusal anywhere is thrown as a ParseFailure and becomes an ERROR outcome with its
 * message at the single entry point.
 */
#include "StreamerArgs.h"

#include "NumberConversion.h"

#include <algorithm>
#include <cctype>
#include <limits>

// The defaults named here are text only: the parser sets no field whose option is absent, so they
// must be kept in step with StreamerArgs. The spellings --encoder and --delay are accepted too.
const char* const kStreamerUsage =
    "\n"
    "Usage: vela-streamer [OPTIONS] [ENCODERS [OUTPUTS]]...\n"
    "\n"
    "Options:\n"
    "   -h, --help\t show this help message\n"
    "   -d, --device\t capture Alsa device (default=\"default\")\n"
    "   -r, --rate\t sample rate for the capture device (default=48000)\n"
    "   -b, --buffer_size\t buffer size for the capture device (default=0)\n"
    "   -e, --encoders\t add new encoder. CODEC, SAMPLERATE and MONO/STEREO should be informed after this option\n"
    "   -c, --channel\t audio channel: front_left, front_right, all (default=\"all\")\n"
    "   -o, --options\t encoder options in a key=value format\n"
    "   -O, --output\t output for the encoder. URI should be informed after this option\n"
    "   -f, --format\t forced format for the output\n"
    "   -p, --proto\t protocol options in a key=value format\n"
    "   -m, --muxer\t muxer options in a key=value format\n"
    "   -D, --outdelay\t add delay to the output in milliseconds (default=0)\n";

namespace {

// The rates the library's frame format accepts.
constexpr int kSampleRates[] = {8000, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// About 21.8 s at 48000 Hz, and small enough for the cast to int in number().
constexpr long long kMaxBufferFrames = 1048576;
// Longer delays would have an output's delay line hold minutes of packets.
constexpr long long kMaxDelayMs = 60000;

// Not derived from std::exception: only parseStreamerArgs catches it, and other exceptions pass
// through.
struct ParseFailure {
    std::string message;
};

std::string toUpper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// Walks the arguments once; every refusal throws ParseFailure.
class ArgumentReader {
public:
    // Both arguments are kept by reference and must outlive the reader.
    ArgumentReader(const std::vector<std::string>& arguments, StreamerArgs& args) : arguments(arguments), args(args) {}

    // Help ends the walk at once: later arguments go unchecked, but a bad one before it has
    // already been refused.
    ParseOutcome read() {
        while (next < arguments.size()) {
            // `next` moves past the option first, so that value() and readKeyValues() start at the
            // argument after it.
            const std::string& option = arguments[next++];
            if (option == "-h" || option == "--help") {
                return ParseOutcome::HELP;
            }
            readOption(option);
        }
        return ParseOutcome::RUN;
    }

private:
    void readOption(const std::string& option) {
        if (option == "-d" || option == "--device") {
            args.device = value("device value is missing after -d/--device option!");
        } else if (option == "-r" || option == "--rate") {
            args.rate = sampleRate(value("rate value is missing after -r/--rate option!"), "invalid rate value!");
        } else if (option == "-b" || option == "--buffer_size") {
            args.bufferSize = number(value("buffer size value is missing after -b/--buffer_size option!"), 0,
                                     kMaxBufferFrames, "invalid buffer size value!");
        } else if (option == "-e" || option == "--encoder" || option == "--encoders") {
            readEncoder();
        } else if (option == "-c" || option == "--channel") {
            // The encoder is looked up before the value is read, so a -c with neither reports the
            // missing encoder.
            EncoderArgs& encoder = lastEncoder("setting channel without having an encoder!");
            const vela::ChannelId channel =
                vela::getIdFromChannelName(value("channel value is missing after -c/--channel option!"));
            if (channel == vela::ChannelId::NONE) {
                throw ParseFailure{"invalid channel id value!"};
            }
            encoder.channel = channel;
        } else if (option == "-o" || option == "--options") {
            EncoderArgs& encoder = lastEncoder("setting options without having an encoder!");
            readKeyValues(encoder.options, "wrong key=value format for encoder options!");
        } else if (option == "-O" || option == "--output") {
            EncoderArgs& encoder = lastEncoder("creating output without having an encoder!");
            OutputArgs output;
            output.uri = value("URI value is missing after -O/--output option!");
            encoder.outputs.push_back(output);
            // Kept as an index because a later push_back may move the encoders and leave a pointer
            // dangling. lastEncoder() has ensured at least one, so the subtraction cannot wrap.
            outputEncoder = args.encoders.size() - 1;
            hasOutput = true;
        } else if (option == "-f" || option == "--format") {
            OutputArgs& output = lastOutput("setting output format without having an output!");
            output.format = value("format value is missing after -f/--format option!");
        } else if (option == "-p" || option == "--proto") {
            OutputArgs& output = lastOutput("setting proto options without having an output!");
            readKeyValues(output.proto, "wrong key=value format for proto options!");
        } else if (option == "-m" || option == "--muxer") {
            OutputArgs& output = lastOutput("setting muxer options without having an output!");
            readKeyValues(output.muxer, "wrong key=value format for muxer options!");
        } else if (option == "-D" || option == "--delay" || option == "--outdelay") {
            OutputArgs& output = lastOutput("setting delay without having an output!");
            output.delay = number(value("delay value is missing after -D/--delay option!"), 0, kMaxDelayMs,
                                  "invalid delay value!");
        }
        // Anything else is neither an option nor a value: ignored.
    }

    // Reads codec, rate and layout in that order into a local, added only once all three are
    // valid; a refused -e leaves no half-filled encoder. Codec and layout ignore case: "Stereo" is
    // compared as "stereo".
    void readEncoder() {
        EncoderArgs encoder;
        encoder.codec = vela::getIdFromCodecName(toUpper(value("codec value is missing after -e/--encoder option!")));
        if (encoder.codec == vela::CodecId::UNKNOWN) {
            throw ParseFailure{"unknown codec!"};
        }
        encoder.sampleRate =
            sampleRate(value("sample rate is missing after -e/--encoder option!"), "invalid sample rate value!");
        const std::string layout = toLower(value("channel layout is missing after -e/--encoder option!"));
        if (layout == "mono") {
            encoder.layout = vela::ChannelLayout::MONO;
        } else if (layout == "stereo") {
            encoder.layout = vela::ChannelLayout::STEREO;
        } else {
            throw ParseFailure{"invalid channel layout value. Only \"mono\" and \"stereo\" are allowed!"};
        }
        args.encoders.push_back(encoder);
    }

    /// The next argument, whatever it looks like.
    const std::string& value(const char* missing) {
        // Only the end of the arguments counts as missing. In "-d -r 48000" the device becomes
        // "-r", and 48000 is then ignored as an unknown option.
        if (next >= arguments.size()) {
            throw ParseFailure{missing};
        }
        return arguments[next++];
    }

    /// key=value arguments up to the next one that begins with "-".
    void readKeyValues(std::map<std::string, std::string>& target, const char* wrongFormat) {
        // With position 0, rfind looks at the first character only. No pairs at all is accepted
        // and leaves the map as it was.
        while (next < arguments.size() && arguments[next].rfind('-', 0) != 0) {
            const std::string& pair = arguments[next++];
            const std::size_t equals = pair.find('=');
            // Exactly one "=" and a non-empty key: "=x", "b" and "a=b=c" are refused, while "b="
            // stores an empty value.
            if (equals == 0 || equals == std::string::npos || pair.find('=', equals + 1) != std::string::npos) {
                throw ParseFailure{wrongFormat};
            }
            // A repeated key takes the last value; pairs from an earlier use of the option stay.
            target[pair.substr(0, equals)] = pair.substr(equals + 1);
        }
    }

    // Callers must pass limits that fit an int, or the final cast would change the value.
    static int number(const std::string& text, long long min, long long max, const char* invalid) {
        long long result = 0;
        if (!vela::convertToSigned(text, &result, min, max)) {
            throw ParseFailure{invalid};
        }
        return static_cast<int>(result);
    }

    // The full int range is let through first, so the list alone decides: 11025 is a number but is
    // refused, with the same message as text.
    static int sampleRate(const std::string& text, const char* invalid) {
        const int rate = number(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), invalid);
        if (std::find(std::begin(kSampleRates), std::end(kSampleRates), rate) == std::end(kSampleRates)) {
            throw ParseFailure{invalid};
        }
        return rate;
    }

    // The reference holds only until another encoder is added.
    EncoderArgs& lastEncoder(const char* none) {
        if (args.encoders.empty()) {
            throw ParseFailure{none};
        }
        return args.encoders.back();
    }

    /// The output added last, even when an encoder was added after it.
    OutputArgs& lastOutput(const char* none) {
        // A separate flag is needed because index 0 is also a real encoder.
        if (!hasOutput) {
            throw ParseFailure{none};
        }
        // With "-e" A, "-O" u, "-e" B, "-f" x, the format goes to u under encoder 0. Using the
        // last encoder instead would call back() on B's empty outputs.
        return args.encoders[outputEncoder].outputs.back();
    }

    const std::vector<std::string>& arguments;
    StreamerArgs& args;
    // Index of the first unread argument; it only grows, so no argument is read twice.
    std::size_t next = 0;
    bool hasOutput = false;
    std::size_t outputEncoder = 0;
};

} // namespace

// `error` is written only on ERROR. After ERROR or HELP, `args` still holds whatever was read
// before the stop.
ParseOutcome parseStreamerArgs(const std::vector<std::string>& arguments, StreamerArgs& args, std::string& error) {
    try {
        return ArgumentReader(arguments, args).read();
    } catch (const ParseFailure& failure) {
        error = failure.message;
        return ParseOutcome::ERROR;
    }
}
