/*
 * Reads the player's start-up settings from the command line and then from a properties file,
 * writing its complaints to the stream given to the constructor. parse() has to come before
 * load(), since it can set the path that load() opens and the log level that takes precedence over
 * the file's. Both turn Poco's exceptions into a message and a false result. Asking for help ends
 * the process inside parse().
 */
#include "ProgramOptions.h"

#include "Exception.h"
#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionProcessor.h>
#include <Poco/Util/OptionSet.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

const char* const kUsage = "\nUsage:\n"
                           "    sonarc OPTIONS      Launch the player engine\n"
                           "    sonarc --help       Show this message\n"
                           "\n"
                           "Options:\n"
                           "  --cfg-file=ARG | -cARG\n"
                           "    Set the path to the configuration file.\n"
                           "    Default value: /etc/sonarc.properties\n"
                           "\n"
                           "  --log-level=ARG | -LARG\n"
                           "    Set the default log level (NB: case sensitive)\n"
                           "    Valid values are: TRACE, DEBUG, INFO, NOTICE, WARNING, ERROR and FATAL\n"
                           "    Default value: INFO\n"
                           "\n"
                           "  --machine=MACHINE | -MMACHINE\n"
                           "    Set the running machine.\n"
                           "    Valid vales are: KX1 or  KX2 or KX3\n"
                           "    Default: KX1\n"
                           "\n"
                           "    ";

Poco::Util::OptionSet makeOptionSet() {
    using Poco::Util::Option;
    Poco::Util::OptionSet options;
    // The false lets the option be left out; the last true makes its value compulsory once it is
    // given.
    options.addOption(
        Option("cfg-file", "c", "path to configuration file [/etc/sonarc.properties]", false, "CFG_FILE", true));
    options.addOption(Option("log-level", "L", "log level override (NONE)", false, "LEVEL", true));
    options.addOption(Option("machine", "M", "Machine: kx2 or kx3 or kx1 (default)", true, "MACHINE", true));
    return options;
}

// 0 stands for no match and is what parse() tests.
int machineFromName(const std::string& name) {
    if (name == "kx1")
        return 1;
    if (name == "kx2")
        return 2;
    if (name == "kx3")
        return 3;
    return 0;
}

// The log size is given in kilobytes but kept in 32 bits of bytes: refuse
// what would wrap instead of logging into a file rotated at a wrong size.
std::uint32_t kilobytesToBytes(const std::string& key, std::uint64_t kilobytes) {
    const std::uint64_t maxBytes = std::numeric_limits<std::uint32_t>::max();
    // Dividing the limit avoids a product that could wrap: 4194303 KB is 4294966272 bytes and
    // passes, while 4194304 KB would be 2^32 and is refused.
    if (kilobytes > maxBytes / 1024) {
        throw Poco::RangeException(key, std::to_string(kilobytes) + " KB is more than " + std::to_string(maxBytes) +
                                            " bytes");
    }
    return static_cast<std::uint32_t>(kilobytes * 1024);
}

// A key that readProperties() reads must also stand here, or it lands in unknownKeys.
const char* const kKnownKeys[] = {
    "application.logger.default_priority",
    "application.logger.max_size",
    "application.logger.num_rotations",
    "application.logger.compress",
    "alsa_out.name",
    "alsa_out.sample_rate",
    "application.local_api.port",
};

// The numbers are those of Poco's message priorities, where a lower one is more severe. The order
// of the rows is the order in which priorityWords() lists the words.
const struct {
    const char* word;
    int priority;
} kPriorities[] = {{"TRACE", 8},   {"DEBUG", 7}, {"INFORMATION", 6}, {"NOTICE", 5},
                   {"WARNING", 4}, {"ERROR", 3}, {"FATAL", 1}};

std::string priorityWords() {
    std::string words;
    for (const auto& entry : kPriorities) {
        words += (words.empty() ? "" : ", ") + std::string(entry.word);
    }
    return words;
}

} // namespace

// Copies the whole dotted names, the form in which kKnownKeys holds them.
std::vector<std::string> ListedProperties::allKeys() const {
    std::vector<std::string> keys;
    for (auto entry = begin(); entry != end(); ++entry) {
        keys.push_back(entry->first);
    }
    return keys;
}

// Matches the whole word, case included, for the command line and the file alike. The exception's
// text does not carry the word, so parse() adds it to its own message.
int parsePriority(const std::string& word) {
    for (const auto& entry : kPriorities) {
        if (word == entry.word) {
            return entry.priority;
        }
    }
    throw vela::InvalidArgumentsException("invalid log priority");
}

void printUsage(std::ostream& out) {
    out << kUsage << std::flush;
}

// Keeps a reference to the stream, which must therefore outlive this object.
ProgramOptions::ProgramOptions(std::ostream& errors) : configuration(new ListedProperties), errors(errors) {}

bool ProgramOptions::parse(int argc, char** argv) {
    try {
        const Poco::Util::OptionSet options = makeOptionSet();
        Poco::Util::OptionProcessor processor(options);
        processor.setUnixStyle(true);
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            // Tested before the processor sees it, as makeOptionSet() has no such option.
            // Arguments are taken in order, so a bad one earlier on ends parsing before the help
            // is shown.
            if (argument == "--help") {
                printUsage(errors);
                std::exit(0);
            }
            std::string name;
            std::string value;
            // False means that the argument is no option at all, such as a bare word; an unknown
            // option throws instead and is reported by the handler below.
            if (!processor.process(argument, name, value)) {
                errors << "Invalid argument: " << argument << "\n";
                return false;
            }
            if (name == "cfg-file" || name == "c") {
                cfgFile = value;
            } else if (name == "log-level" || name == "L") {
                logLevel = value;
            } else if (name == "machine" || name == "M") {
                machine = machineFromName(value);
                if (machine == 0) {
                    errors << "Invalid Machine: " << value << "\n";
                    return false;
                }
            } else {
                // An option added to makeOptionSet() needs its own branch above, or it is accepted
                // by the processor and then refused here.
                errors << "Invalid argument: '" << argument << "' name='" << name << "' val='" << value << "'\n";
                return false;
            }
        }
        processor.checkRequired();
        // An empty logLevel means that no level was given; readProperties() then takes the
        // priority from the file.
        if (!logLevel.empty()) {
            priority = parsePriority(logLevel);
        }
        return true;
    } catch (const Poco::Exception& e) {
        // what() is only the class name: displayText() names the option.
        errors << "Exception parsing options. ex_name='" << e.name() << "' code=" << e.code() << " what='"
               << e.displayText() << "'\n";
    } catch (const vela::Exception&) {
        errors << "exception parsing arguments\n";
        // The word is the only thing that throws it; the line above alone leaves a user guessing.
        errors << "log level '" << vela::quotedText(logLevel) << "' is none of " << priorityWords() << "\n";
    }
    return false;
}

bool ProgramOptions::load() {
    errors << "loading configuration from '" << cfgFile << "' ...\n";
    try {
        return readProperties();
    } catch (const Poco::Exception& e) {
        // what() is only the class name: displayText() names the key.
        errors << "exception processing config file what='" << e.displayText() << "'\n";
    } catch (const std::exception& e) {
        errors << "exception processing config file what='" << e.what() << "'\n";
    }
    return false;
}

bool ProgramOptions::readProperties() {
    // The properties reader never ends on a directory and blocks on a FIFO
    // without a writer: only a regular file (or a link to one) is read.
    // A path that cannot be examined is left to the reader's own complaint.
    struct stat info {};
    if (::stat(cfgFile.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw Poco::OpenFileException(cfgFile, "not a regular file");
    }
    configuration->load(cfgFile);
    // Unknown keys are only collected and loading goes on; clearing first keeps a second load from
    // listing the earlier ones again.
    unknownKeys.clear();
    for (const std::string& key : configuration->allKeys()) {
        if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) == std::end(kKnownKeys)) {
            unknownKeys.push_back(key);
        }
    }
    // Getters without a default throw when the key is absent, and load() reports it. This key is
    // thus needed even when the command line gives a level, though its word is then not checked.
    const std::string defaultPriority = configuration->getString("application.logger.default_priority");
    if (logLevel.empty()) {
        priority = parsePriority(defaultPriority);
    }
    alsaName = configuration->getString("alsa_out.name");
    sampleRate = configuration->getUInt("alsa_out.sample_rate");
    const std::string sizeKey = "application.logger.max_size";
    maxLogSize = kilobytesToBytes(sizeKey, configuration->getUInt64(sizeKey));
    compress = configuration->getBool("application.logger.compress");
    const std::string portKey = "application.local_api.port";
    // The one optional key: without it localApiPort keeps the value it had. Ports 1 and 65535
    // pass, 0 and 65536 do not.
    if (configuration->hasProperty(portKey)) {
        const int port = configuration->getInt(portKey);
        if (port < 1 || port > 65535) {
            throw Poco::RangeException(portKey, std::to_string(port) + " is outside 1-65535");
        }
        localApiPort = port;
    }
    // A size of 0 passes the conversion above, so it is caught here. Members are assigned as they
    // are read, so a false result leaves the earlier ones already changed.
    if (maxLogSize == 0) {
        errors << "log size of 0 is not supported!\n";
        return false;
    }
    numRotations = configuration->getUInt("application.logger.num_rotations");
    if (numRotations == 0) {
        errors << "invalid number of log rotations: 0\n";
        return false;
    }
    return true;
}
