/*
 * Sets up the libraries the process relies on: HTTP session makers, FFmpeg with the message hooks
 * for it and libasound, and the root logger. Both logger set-ups build a channel, file or syslog,
 * and hand it to installRootChannel, which puts LogFormatter in front and sets the level for Poco
 * and FFmpeg alike. The LogPriority overloads only convert the level and forward. A process can
 * take one logger set-up, since the root logger can be created once.
 */
#include "LibraryInit.h"

#include "ConsoleWriter.h"
#include "LogFormatter.h"
#include "MediaLibraryLog.h"
#include "SoundLibraryLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/RemoteSyslogChannel.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <utility>

namespace vela {

namespace {

// The two scales run in opposite directions, so a plain cast would be wrong: LogPriority::ERROR is
// 5, which Poco reads as PRIO_NOTICE, while its own error level is 3.
Poco::Message::Priority toPriority(LogPriority priority) {
    switch (priority) {
    case LogPriority::TRACE:
        return Poco::Message::PRIO_TRACE;
    case LogPriority::DEBUG:
        return Poco::Message::PRIO_DEBUG;
    case LogPriority::INFO:
        return Poco::Message::PRIO_INFORMATION;
    case LogPriority::NOTICE:
        return Poco::Message::PRIO_NOTICE;
    case LogPriority::WARNING:
        return Poco::Message::PRIO_WARNING;
    case LogPriority::ERROR:
        return Poco::Message::PRIO_ERROR;
    case LogPriority::CRITICAL:
        return Poco::Message::PRIO_FATAL;
    case LogPriority::FATAL:
        return Poco::Message::PRIO_FATAL;
    }
    // Reached only by a value outside the enumerators, such as an integer cast to LogPriority.
    return Poco::Message::PRIO_INFORMATION;
}

// FFmpeg follows the log's level only for debug and trace; at information or warning it still
// reports errors alone.
int ffmpegLogLevel(Poco::Message::Priority priority) {
    switch (priority) {
    case Poco::Message::PRIO_DEBUG:
        return AV_LOG_DEBUG;
    case Poco::Message::PRIO_TRACE:
        return AV_LOG_TRACE;
    default:
        return AV_LOG_ERROR;
    }
}

// Creates the root logger, so every logger fetched later inherits the
// channel and the level.
void installRootChannel(const Poco::AutoPtr<Poco::Channel>& channel, Poco::Message::Priority priority) {
    Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(new LogFormatter, channel));
    // Throws when a root logger exists already, in which case FFmpeg's level below stays
    // unchanged.
    Poco::Logger::create(Poco::Logger::ROOT, formatting, priority);
    av_log_set_level(ffmpegLogLevel(priority));
}

} // namespace

void initializeCoreLib() {
    Poco::Net::HTTPSSessionInstantiator::registerInstantiator();
    Poco::Net::HTTPSessionInstantiator::registerInstantiator();
}

void initializeAudioLib() {
    avdevice_register_all();
    avformat_network_init();
    // FFmpeg writes its messages from the thread that decodes, under its own
    // lock: an error output that nobody reads must cost lines, not the sound.
    installMediaLibraryLog(&ConsoleWriter::standardError());
    // libasound writes its complaints from the sink's thread under the
    // sink's guard: the same holds for them.
    installSoundLibraryLog(&ConsoleWriter::standardError());
}

void initializeLogger(const std::string& path, Poco::Message::Priority priority, unsigned rotation, unsigned purgeCount,
                      bool compress) {
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
    // Opened here rather than at the first message, so a bad path throws before the root logger is
    // created and a later call with another path can still succeed.
    file->open();
    file->setProperty(Poco::FileChannel::PROP_ROTATION, std::to_string(rotation));
    file->setProperty(Poco::FileChannel::PROP_ARCHIVE, "number");
    file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, std::to_string(purgeCount));
    file->setProperty(Poco::FileChannel::PROP_COMPRESS, compress ? "true" : "false");
    installRootChannel(file, priority);
}

void initializeLogger(const std::string& path, LogPriority priority, unsigned rotation, unsigned purgeCount,
                      bool compress) {
    initializeLogger(path, toPriority(priority), rotation, purgeCount, compress);
}

void initializeSyslogLogger(const std::string& address, Poco::Message::Priority priority, std::string name) {
    // The final false turns off the older BSD message format, so messages go out in the newer
    // syslog format that carries the application name.
    Poco::AutoPtr<Poco::Channel> syslog(
        new Poco::Net::RemoteSyslogChannel(address, name, Poco::Net::RemoteSyslogChannel::SYSLOG_USER, false));
    installRootChannel(syslog, priority);
}

void initializeSyslogLogger(const std::string& address, LogPriority priority, std::string name) {
    initializeSyslogLogger(address, toPriority(priority), std::move(name));
}

int logPriorityFromString(const std::string& text) {
    std::string upper = text;
    // Only ASCII letters are raised, whatever the locale, and blanks are not trimmed: "Warning"
    // gives 4, but " warning" falls through to 6.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "TRACE")
        return Poco::Message::PRIO_TRACE;
    if (upper == "DEBUG")
        return Poco::Message::PRIO_DEBUG;
    if (upper == "INFO")
        return Poco::Message::PRIO_INFORMATION;
    if (upper == "NOTICE")
        return Poco::Message::PRIO_NOTICE;
    if (upper == "WARNING")
        return Poco::Message::PRIO_WARNING;
    if (upper == "ERROR")
        return Poco::Message::PRIO_ERROR;
    if (upper == "FATAL")
        return Poco::Message::PRIO_FATAL;
    return Poco::Message::PRIO_INFORMATION;
}

} // namespace vela
