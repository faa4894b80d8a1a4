// ctest-batch
// The command line: every check's message and status, both value forms, help
// and version.
#include "AudioLoopOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vela::loop {
namespace {

// One run's outcome, with both output streams captured as text. A status of -1 means the options
// were accepted; zero or above is an exit code.
struct Parsed {
    int status;
    std::string out;
    std::string err;
    AudioLoopOptions options;
};

// Takes the arguments by value so that the program name can go in front, where argv[0] belongs.
// The version text has to be set before the parse, since -V prints it during the parse.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vela-audio-loop");
    Parsed parsed{0, "", "", {}};
    parsed.options.versionText = "vela-audio-loop 0.9.69";
    std::ostringstream out, err;
    parsed.status = parsed.options.parse(static_cast<int>(args.size()), args.data(), out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// `err` is compared whole, so the trailing newline and the quoted value count too.
struct RejectCase {
    std::vector<const char*> args;
    int status;
    std::string err;
};

TEST(AudioLoopOptions, RefusesBadValuesWithTheirMessage) {
    // A complete command line on its own. It repeats --rate and --vol, which some cases also set;
    // a second --vol is itself an error, so the expected message appears only because parsing
    // stops at the bad argument.
    const std::vector<const char*> base = {"--output", "play", "--rate", "48000", "--vol", "50"};
    // Text that is no number gets the "Invalid ..." message, a number out of range gets the
    // limits. The numbers sit just past a limit: 63 under 64, 15 under 16, 1023 and 65536 around
    // 1024 .. 65535. Only the stray argument exits with 1.
    const std::vector<RejectCase> cases = {
        {{"stray"}, 1, "Invalid argument: 'stray'\n"},
        {{"--rate", "4800o"}, 2, "Invalid sample rate argument: '4800o'\n"},
        {{"--rate=32000"}, 2, "Sample rate must be 44100 or 48000\n"},
        {{"--buffer-size", "x"}, 2, "Invalid buffer size argument: 'x'\n"},
        {{"--buffer-size=63"}, 2, "buffer size must be at least 64\n"},
        {{"--period-size", ""}, 2, "Invalid period size argument: ''\n"},
        {{"--period-size=15"}, 2, "period size must be at least 16\n"},
        {{"--listen", "http"}, 2, "Invalid listening port: 'http'\n"},
        {{"--listen=1023"}, 2, "listening port must be 1024 .. 65535\n"},
        {{"--listen=65536"}, 2, "listening port must be 1024 .. 65535\n"},
        {{"--comp-interval", "1s"}, 2, "Invalid csv interval: '1s'\n"},
        {{"--comp-interval=99"}, 2, "csv interval must be 100 .. 60000\n"},
        {{"--comp-interval=60001"}, 2, "csv interval must be 100 .. 60000\n"},
        {{"--vol", "loud"}, 2, "Invalid volume: 'loud'\n"},
        {{"--vol=101"}, 2, "volume must be 0 .. 100\n"},
        {{"--vol=-1"}, 2, "volume must be 0 .. 100\n"},
    };
    for (const auto& c : cases) {
        // The bad argument comes first: the first failure ends the parse.
        std::vector<const char*> args = c.args;
        args.insert(args.end(), base.begin(), base.end());
        const Parsed parsed = parse(args);
        EXPECT_EQ(parsed.status, c.status) << c.args[0];
        EXPECT_EQ(parsed.err, c.err) << c.args[0];
    }
}

TEST(AudioLoopOptions, ProcessorFailuresExitTwo) {
    // These break the rules on which options may appear and how often, not the rules on a value.
    const std::vector<std::vector<const char*>> cases = {
        {"--output", "play", "--rate", "48000"},                             // --vol missing
        {"--output", "play", "--rate", "48000", "--vol", "5", "--vol", "6"}, // twice
        {"--output", "play", "--rate", "48000", "--vol", "5", "--bogus"},
        {"--output", "play", "--rate", "48000", "--vol"}, // no value
    };
    for (const auto& args : cases) {
        const Parsed parsed = parse(args);
        EXPECT_EQ(parsed.status, 2) << args.back();
        // rfind from position 0 matches at the start only, so this is a prefix test. The code and
        // text that follow stay unchecked.
        EXPECT_EQ(parsed.err.rfind("Exception parsing options. code=", 0), 0u) << parsed.err;
    }
}

TEST(AudioLoopOptions, BothValueFormsAndUniquePrefixes) {
    // "--out" stands for --output here: an abbreviation works as long as it fits one option only.
    const Parsed next = parse({"--log-file", "/tmp/x.log", "--out", "play", "--rate", "44100", "--vol", "0",
                               "--buffer-size", "100", "--listen", "9000", "--comp-interval", "2500"});
    const Parsed equals = parse({"--log-file=/tmp/x.log", "--output=play", "--rate=44100", "--vol=0",
                                 "--buffer-size=100", "--listen=9000", "--comp-interval=2500"});
    // Both spellings must fill the options with equal values.
    for (const Parsed* p : {&next, &equals}) {
        EXPECT_EQ(p->status, -1) << p->err;
        EXPECT_EQ(p->options.logFile, "/tmp/x.log");
        EXPECT_EQ(p->options.outputDevice, "play");
        EXPECT_EQ(p->options.sampleRate, 44100);
        EXPECT_EQ(p->options.volume, 0.0);
        EXPECT_EQ(p->options.bufferSize, 100);
        EXPECT_EQ(p->options.listenPort, 9000);
        EXPECT_EQ(p->options.compIntervalMs, 2500);
    }
    // Volume is stored as a fraction of full scale: 100 becomes 1.0, and 0 above becomes 0.0.
    EXPECT_DOUBLE_EQ(parse({"--output=p", "--rate=48000", "--vol=100"}).options.volume, 1.0);
}

TEST(AudioLoopOptions, HelpAndVersion) {
    // None of the required options is given, yet the status is 0: -V and --help must work alone.
    const Parsed version = parse({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vela-audio-loop 0.9.69\n");

    const Parsed help = parse({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: vela-audio-loop OPTIONS\n", 0), 0u) << help.out;
    std::size_t at = 0;
    for (const char* option : {"-h, --help", "-V, --version", "--log-file=FILE", "--log-level=LEVEL", "--output=DEVICE",
                               "--rate=RATE", "--buffer-size=SIZE", "--period-size=SIZE", "--listen=PORT",
                               "--csv-file=FILE", "--comp-interval=MSEC", "--vol=VOLUME"}) {
        // The search starts where the previous option was found, so an option listed out of order
        // is not found and fails the test.
        const std::size_t found = help.out.find(option, at);
        ASSERT_NE(found, std::string::npos) << option << " in order in\n" << help.out;
        at = found;
    }
    EXPECT_NE(help.out.find("Compensatio loop execution interval"), std::string::npos);
    EXPECT_NE(help.out.find("The HTTP API (PUT /api/v1/input/config, PUT /api/v1/volume, GET /api/v1/stats)"),
              std::string::npos)
        << help.out;
}

} // namespace
} // namespace vela::loop
