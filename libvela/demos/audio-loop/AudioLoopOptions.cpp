/*
 * Declares the program's options to Poco and turns the arguments into the public fields of
 * AudioLoopOptions. The constructor fills the option set, parse runs each argument through Poco's
 * processor, and handle checks and stores one recognized option at a time. A status of -1 means go
 * on; help and version end with 0, an argument that the processor does not take as an option with
 * 1, and a bad value or an exception with 2. The fields are meant to be used after parse has
 * returned -1, since an early end leaves them partly filled.
 */
#include "AudioLoopOptions.h"

#include "LibraryInit.h"
#include "NumberConversion.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionProcessor.h>

namespace vela::loop {

namespace {

using Poco::Util::Option;

// Builds an option that has a long name only, takes a value and may be given once.
Option valued(const std::string& name, const std::string& argument, bool required, const std::string& help) {
    return Option(name, "", help).required(required).repeatable(false).argument(argument);
}

// Checks a whole decimal number against [min, max]: -1 to go on, else 2
// after the matching message.
int checkNumber(const std::string& value, int min, int max, int* out, const std::string& invalidFormat,
                const std::string& rangeMessage, std::ostream& err) {
    // The number lands in *out before its range is checked, so a refused value can remain there.
    // That does no harm as long as the caller stops on the returned 2.
    if (!vela::toInteger(value, out)) {
        err << Poco::format(invalidFormat, value);
        return 2;
    }
    // Both bounds are allowed: with a minimum of 64, the value 64 passes and 63 does not.
    if (*out < min || *out > max) {
        err << rangeMessage;
        return 2;
    }
    return -1;
}

} // namespace

// The flag for required options has no effect here or in handle; parse enforces it at its end
// through checkRequired. A new option needs an entry here and a branch in handle.
AudioLoopOptions::AudioLoopOptions() {
    options.addOption(Option("help", "h", "Show this help message.").required(false).repeatable(false));
    options.addOption(Option("version", "V", "Show application version and exit.").required(false).repeatable(false));
    options.addOption(valued("log-file", "FILE", false,
                             "Path to the log file. The application will log into this file if one is provided."));
    options.addOption(valued("log-level", "LEVEL", false,
                             "Log verbosity. Possible values are: TRACE, DEBUG, INFORMATION(the default), NOTICE, "
                             "WARNING, ERROR and FATAL."));
    options.addOption(valued("output", "DEVICE", true, "Set the ALSA output device"));
    options.addOption(valued("rate", "RATE", true, "Playback sample rate. Valid values are 44100 and 48000"));
    // Accepted sizes start at 64 here and at 16 for the period, so a 0 found in either field after
    // parsing means that the option was not given.
    options.addOption(valued("buffer-size", "SIZE", false,
                             "Playback device buffer size, in number of samples. It is recommended to use a multiples "
                             "of 32. Mandatory if --period-size is also given. Defaults to 256."));
    options.addOption(valued("period-size", "SIZE", false,
                             "Playback device period size. Must be integer submultiple of buffer size."));
    options.addOption(
        valued("listen", "PORT", false, "Local API listening port. By default listens on port 8088 on localhost"));
    options.addOption(valued("csv-file", "FILE", false,
                             "Generate a report with the measured delay of the internal FIFO. Useful performance "
                             "assessments and troubleshooting."));
    options.addOption(valued("comp-interval", "MSEC", false,
                             "Compensatio loop execution interval, in milliseconds. Default is 1 second."));
    options.addOption(valued("vol", "VOLUME", true, "Playback volume. Valid values are from 0 to 100"));
}

void AudioLoopOptions::printHelp(std::ostream& out) const {
    Poco::Util::HelpFormatter formatter(options);
    // Has to agree with the style set in parse, or the help would show a syntax that the parser
    // does not use.
    formatter.setUnixStyle(true);
    formatter.setWidth(79);
    formatter.setAutoIndent();
    formatter.setCommand("vela-audio-loop");
    formatter.setUsage("OPTIONS");
    formatter.setFooter("The HTTP API (PUT /api/v1/input/config, PUT /api/v1/volume, GET /api/v1/stats) listens on "
                        "all interfaces.");
    formatter.format(out);
}

int AudioLoopOptions::handle(const std::string& name, const std::string& value, std::ostream& out, std::ostream& err) {
    int number = 0;
    // Stays -1 for options that are stored without a check, so parse goes on to the next argument.
    int status = -1;
    if (name == "help") {
        printHelp(out);
        return 0;
    }
    if (name == "version") {
        out << versionText << "\n";
        return 0;
    }
    if (name == "log-file") {
        logFile = value;
    } else if (name == "log-level") {
        logLevel = vela::logPriorityFromString(value);
    } else if (name == "output") {
        outputDevice = value;
    } else if (name == "rate") {
        // Checked by hand because the two allowed rates are not a range that checkNumber could
        // test.
        if (!vela::toInteger(value, &number)) {
            err << Poco::format("Invalid sample rate argument: '%s'\n", value);
            return 2;
        }
        if (number != 44100 && number != 48000) {
            err << "Sample rate must be 44100 or 48000\n";
            return 2;
        }
        sampleRate = number;
    } else if (name == "buffer-size") {
        status = checkNumber(value, 64, INT_MAX, &bufferSize, "Invalid buffer size argument: '%s'\n",
                             "buffer size must be at least 64\n", err);
    } else if (name == "period-size") {
        status = checkNumber(value, 16, INT_MAX, &periodSize, "Invalid period size argument: '%s'\n",
                             "period size must be at least 16\n", err);
    } else if (name == "listen") {
        // Goes through an int because listenPort has 16 bits: 70000 is refused here, whereas a
        // direct conversion would turn it into 4464.
        status = checkNumber(value, 1024, 65535, &number, "Invalid listening port: '%s'\n",
                             "listening port must be 1024 .. 65535\n", err);
        if (status < 0) {
            listenPort = static_cast<std::uint16_t>(number);
        }
    } else if (name == "csv-file") {
        csvFile = value;
    } else if (name == "comp-interval") {
        // The lower bound also keeps out 0, with which AudioLoopCore would not schedule any
        // compensation.
        status = checkNumber(value, 100, 60000, &compIntervalMs, "Invalid csv interval: '%s'\n",
                             "csv interval must be 100 .. 60000\n", err);
    } else if (name == "vol") {
        status = checkNumber(value, 0, 100, &number, "Invalid volume: '%s'\n", "volume must be 0 .. 100\n", err);
        if (status < 0) {
            // Stored as a factor, the same scale that AudioLoopCore::setVolume uses: 75 becomes
            // 0.75.
            volume = number * 0.01;
        }
    }
    return status;
}

int AudioLoopOptions::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    try {
        Poco::Util::OptionProcessor processor(options);
        processor.setUnixStyle(true);
        for (int i = 1; i < argc; ++i) {
            std::string name;
            std::string value;
            if (!processor.process(argv[i], name, value)) {
                err << Poco::format("Invalid argument: '%s'\n", std::string(argv[i]));
                return 1;
            }
            // An accepted argument can come back without a name; there is nothing to store for it
            // yet.
            if (!name.empty()) {
                const int status = handle(name, value, out, err);
                // The first final status ends the parsing, and later arguments are not looked at.
                // This is how --help works without the required options, which are checked after
                // the loop.
                if (status >= 0) {
                    return status;
                }
            }
        }
        // Throws when a required option was not seen, which the handlers below turn into a message
        // and status 2.
        processor.checkRequired();
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so its handler must come first to get at
        // the code and the display text.
        err << Poco::format("Exception parsing options. code=%d what='%s'\n", e.code(), e.displayText());
        return 2;
    } catch (const std::exception& e) {
        err << Poco::format("Exception parsing options. what='%s'\n", std::string(e.what()));
        return 2;
    }
    return -1;
}

} // namespace vela::loop
