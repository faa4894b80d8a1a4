// ctest-labels: portable
#include "StreamerArgs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

std::string describeMap(const std::map<std::string, std::string>& map) {
    std::string text = "{";
    for (const auto& entry : map) {
        text += (text.size() > 1 ? "," : "") + entry.first + "=" + entry.second;
    }
    return text + "}";
}

/// One line per level: capture, then each encoder and its outputs.
std::string describe(const StreamerArgs& args) {
    std::ostringstream text;
    text << args.device << " " << args.rate << " " << args.bufferSize;
    for (const EncoderArgs& encoder : args.encoders) {
        text << " | " << vela::getCodecName(encoder.codec) << " " << encoder.sampleRate << " "
             << vela::getChannelLayoutName(encoder.layout) << " " << vela::getChannelName(encoder.channel) << " "
             << describeMap(encoder.options);
        for (const OutputArgs& output : encoder.outputs) {
            text << " [" << output.uri << " f=" << output.format << " p=" << describeMap(output.proto)
                 << " m=" << describeMap(output.muxer) << " D=" << output.delay << "]";
        }
    }
    return text.str();
}

std::string parseError(const Arguments& arguments) {
    StreamerArgs args;
    std::string error;
    const ParseOutcome outcome = parseStreamerArgs(arguments, args, error);
    return outcome == ParseOutcome::ERROR ? error : "accepted";
}

TEST(StreamerArgsTest, RefusesWithTheReason) {
    static const struct {
        Arguments arguments;
        const char* message;
    } cases[] = {
        {{"-d"}, "device value is missing after -d/--device option!"},
        {{"--device"}, "device value is missing after -d/--device option!"},
        {{"-r"}, "rate value is missing after -r/--rate option!"},
        {{"-b"}, "buffer size value is missing after -b/--buffer_size option!"},
        {{"-e"}, "codec value is missing after -e/--encoder option!"},
        {{"-e", "NOSUCH", "48000", "mono"}, "unknown codec!"},
        {{"-e", "unknown", "48000", "mono"}, "unknown codec!"},
        {{"-e", "", "48000", "mono"}, "unknown codec!"},
        {{"-e", "MP3"}, "sample rate is missing after -e/--encoder option!"},
        {{"-e", "MP3", "48000"}, "channel layout is missing after -e/--encoder option!"},
        {{"-e", "MP3", "48000", "quad"}, "invalid channel layout value. Only \"mono\" and \"stereo\" are allowed!"},
        {{"-c", "all"}, "setting channel without having an encoder!"},
        {{"-e", "MP3", "48000", "mono", "-c"}, "channel value is missing after -c/--channel option!"},
        {{"-e", "MP3", "48000", "mono", "-c", "left"}, "invalid channel id value!"},
        {{"-e", "MP3", "48000", "mono", "-c", "FRONT_LEFT"}, "invalid channel id value!"},
        {{"-e", "MP3", "48000", "mono", "-c", ""}, "invalid channel id value!"},
        {{"-o", "b=1"}, "setting options without having an encoder!"},
        {{"-e", "MP3", "48000", "mono", "-o", "b"}, "wrong key=value format for encoder options!"},
        {{"-e", "MP3", "48000", "mono", "-o", "a=b=c"}, "wrong key=value format for encoder options!"},
        {{"-e", "MP3", "48000", "mono", "-o", "=v"}, "wrong key=value format for encoder options!"},
        {{"-e", "MP3", "48000", "mono", "-o", "ok=1", "k"}, "wrong key=value format for encoder options!"},
        {{"-O", "x"}, "creating output without having an encoder!"},
        {{"-e", "MP3", "48000", "mono", "-O"}, "URI value is missing after -O/--output option!"},
        {{"-e", "MP3", "48000", "mono", "-f", "mp3"}, "setting output format without having an output!"},
        {{"-e", "MP3", "48000", "mono", "-O", "x", "-f"}, "format value is missing after -f/--format option!"},
        {{"-e", "MP3", "48000", "mono", "-p", "a=1"}, "setting proto options without having an output!"},
        {{"-e", "MP3", "48000", "mono", "-O", "x", "-p", "a"}, "wrong key=value format for proto options!"},
        {{"-e", "MP3", "48000", "mono", "-m", "a=1"}, "setting muxer options without having an output!"},
        {{"-e", "MP3", "48000", "mono", "-O", "x", "-m", "a=b=c"}, "wrong key=value format for muxer options!"},
        {{"-e", "MP3", "48000", "mono", "-D", "5"}, "setting delay without having an output!"},
        {{"-e", "MP3", "48000", "mono", "-O", "x", "-D"}, "delay value is missing after -D/--delay option!"},
        // The "before any" checks come before the value's own.
        {{"-c"}, "setting channel without having an encoder!"},
        {{"-D"}, "setting delay without having an output!"},
        {{"-e", "MP3", "48000", "mono", "-f"}, "setting output format without having an output!"},
        // Numbers: whole decimal numbers within their range.
        {{"-r", "abc"}, "invalid rate value!"},
        {{"-r", "44000"}, "invalid rate value!"},
        {{"-r", "48000x"}, "invalid rate value!"},
        {{"-r", ""}, "invalid rate value!"},
        {{"-r", "4294967296"}, "invalid rate value!"},
        {{"-b", "-5"}, "invalid buffer size value!"},
        {{"-b", "1048577"}, "invalid buffer size value!"},
        {{"-b", "1k"}, "invalid buffer size value!"},
        {{"-e", "MP3", "0", "stereo"}, "invalid sample rate value!"},
        {{"-e", "MP3", "48k", "stereo"}, "invalid sample rate value!"},
        {{"-e", "MP3", "", "stereo"}, "invalid sample rate value!"},
        {{"-e", "MP3", "-48000", "stereo"}, "invalid sample rate value!"},
        // The rate is judged before the layout is looked for.
        {{"-e", "MP3", "11025"}, "invalid sample rate value!"},
        {{"-e", "MP3", "-r", "stereo"}, "invalid sample rate value!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "-D", "-1"}, "invalid delay value!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "-D", "60001"}, "invalid delay value!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "-D", "2.5"}, "invalid delay value!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "--outdelay", "abc"}, "invalid delay value!"},
        // Non-ASCII bytes are just unknown names.
        {{"-e", "MP3\xc3\xa9", "48000", "mono"}, "unknown codec!"},
        {{"-e", "MP3", "48000", "st\xc3\xa9reo"},
         "invalid channel layout value. Only \"mono\" and \"stereo\" are allowed!"},
        // The first fault ends the parse.
        {{"-O", "x", "-r", "abc"}, "creating output without having an encoder!"},
        {{"-O", "x", "-h"}, "creating output without having an encoder!"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& argument : c.arguments)
            joined += "'" + argument + "' ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(parseError(c.arguments), c.message);
    }
}

TEST(StreamerArgsTest, ReadsWhatItAccepts) {
    static const struct {
        Arguments arguments;
        const char* expected;
    } cases[] = {
        {{}, "default 48000 0"},
        {{"-d", "cap", "-r", "44100", "-b", "1024"}, "cap 44100 1024"},
        {{"--device", "cap", "--rate", "8000", "--buffer_size", "0"}, "cap 8000 0"},
        {{"-b", "1048576"}, "default 48000 1048576"},
        // A lower-case codec and any case of the layout.
        {{"-e", "mp3", "48000", "Stereo"}, "default 48000 0 | MP3 48000 STEREO all {}"},
        {{"--encoder", "Mulaw", "8000", "MONO"}, "default 48000 0 | MULAW 8000 MONO all {}"},
        {{"--encoders", "aac", "44100", "mono"}, "default 48000 0 | AAC 44100 MONO all {}"},
        {{"-e", "OPUS", "48000", "mono", "-c", "front_left", "-e", "S16BE", "48000", "mono", "--channel",
          "front_right"},
         "default 48000 0 | OPUS 48000 MONO front_left {} | S16BE 48000 MONO front_right {}"},
        // An encoder without outputs stays.
        {{"-e", "MP3", "48000", "stereo", "-e", "AAC", "48000", "stereo", "-O", "a"},
         "default 48000 0 | MP3 48000 STEREO all {} | AAC 48000 STEREO all {} [a f= p={} m={} D=0]"},
        // Two pairs, then a dash ends the list and is read as an option.
        {{"-e", "MP3", "48000", "stereo", "-o", "b=128000", "q=2", "-c", "front_left"},
         "default 48000 0 | MP3 48000 STEREO front_left {b=128000,q=2}"},
        // The later value of a key wins; an empty value is a value.
        {{"-e", "MP3", "48000", "stereo", "-o", "b=1", "a=", "--options", "b=2"},
         "default 48000 0 | MP3 48000 STEREO all {a=,b=2}"},
        {{"-e", "MP3", "48000", "stereo", "-o", "-O", "x"},
         "default 48000 0 | MP3 48000 STEREO all {} [x f= p={} m={} D=0]"},
        {{"-e", "MP3", "48000", "stereo", "-O", "icecast://h/m", "-f", "mp3", "-p", "content_type=audio/mpeg",
          "--proto", "x=1", "-m", "k=v", "--muxer", "k=w", "-D", "250"},
         "default 48000 0 | MP3 48000 STEREO all {} [icecast://h/m f=mp3 p={content_type=audio/mpeg,x=1} m={k=w} "
         "D=250]"},
        // Output options go to the last output, even after a later -e.
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "-e", "AAC", "48000", "stereo", "-f", "mpegts", "-D", "60000"},
         "default 48000 0 | MP3 48000 STEREO all {} [x f=mpegts p={} m={} D=60000] | AAC 48000 STEREO all {}"},
        // The help's long names.
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "--outdelay", "250", "--output", "y", "--delay", "0", "--format",
          "s16be"},
         "default 48000 0 | MP3 48000 STEREO all {} [x f= p={} m={} D=250] [y f=s16be p={} m={} D=0]"},
        // A value that equals an option name is a value only.
        {{"-d", "-r"}, "-r 48000 0"},
        {{"-e", "MP3", "48000", "mono", "-O", "-D", "-f", "-e"},
         "default 48000 0 | MP3 48000 MONO all {} [-D f=-e p={} m={} D=0]"},
        // Anything that is no option and no value is ignored.
        {{"stray", "-x", "--rate=44100", "-e", "MP3", "48000", "mono", "more"},
         "default 48000 0 | MP3 48000 MONO all {}"},
        {{"-d", "caf\xc3\xa9", "-e", "MP3", "48000", "mono", "-O", "/tmp/\xff.mp3"},
         "caf\xc3\xa9 48000 0 | MP3 48000 MONO all {} [/tmp/\xff.mp3 f= p={} m={} D=0]"},
        {{"-e", "MP3", "48000", "mono", "-O", ""}, "default 48000 0 | MP3 48000 MONO all {} [ f= p={} m={} D=0]"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& argument : c.arguments)
            joined += "'" + argument + "' ";
        SCOPED_TRACE(joined);
        StreamerArgs args;
        std::string error;
        ASSERT_EQ(parseStreamerArgs(c.arguments, args, error), ParseOutcome::RUN) << error;
        EXPECT_EQ(describe(args), c.expected);
    }
}

TEST(StreamerArgsTest, CapturePeriodIsAQuarterOfTheBuffer) {
    static const struct {
        Arguments arguments;
        int bufferSize;
        int periodSize;
    } cases[] = {
        {{}, 0, 0},
        {{"-b", "1024"}, 1024, 256},
        {{"-b", "1023"}, 1023, 255},
        {{"-b", "3"}, 3, 0},
    };
    for (const auto& c : cases) {
        StreamerArgs args;
        std::string error;
        ASSERT_EQ(parseStreamerArgs(c.arguments, args, error), ParseOutcome::RUN) << error;
        EXPECT_EQ(args.bufferSize, c.bufferSize);
        EXPECT_EQ(args.periodSize(), c.periodSize);
    }
}

TEST(StreamerArgsTest, HelpWinsOverWhatFollows) {
    for (const Arguments& arguments : {Arguments{"-h"}, Arguments{"--help"}, Arguments{"-d", "x", "-h", "-O"},
                                       Arguments{"-e", "MP3", "48000", "mono", "--help", "-r", "abc"}}) {
        StreamerArgs args;
        std::string error;
        EXPECT_EQ(parseStreamerArgs(arguments, args, error), ParseOutcome::HELP) << arguments.front();
        EXPECT_EQ(error, "");
    }
}

TEST(StreamerArgsTest, TakesThousandsOfKeyValues) {
    Arguments arguments{"-e", "MP3", "48000", "stereo", "-o"};
    for (int i = 0; i < 5000; ++i) {
        arguments.push_back("k" + std::to_string(i % 3000) + "=" + std::to_string(i));
    }
    arguments.insert(arguments.end(), {"-O", "x", "-m"});
    for (int i = 0; i < 5000; ++i) {
        arguments.push_back("m" + std::to_string(i) + "=v");
    }
    StreamerArgs args;
    std::string error;
    ASSERT_EQ(parseStreamerArgs(arguments, args, error), ParseOutcome::RUN) << error;
    ASSERT_EQ(args.encoders.size(), 1u);
    EXPECT_EQ(args.encoders[0].options.size(), 3000u);
    EXPECT_EQ(args.encoders[0].options.at("k0"), "3000");
    EXPECT_EQ(args.encoders[0].options.at("k2999"), "2999");
    ASSERT_EQ(args.encoders[0].outputs.size(), 1u);
    EXPECT_EQ(args.encoders[0].outputs[0].muxer.size(), 5000u);
}

} // namespace
