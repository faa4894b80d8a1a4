#include "MediaLibraryLog.h"

#include "ConsoleWriter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

namespace vela {

namespace {

std::atomic<ConsoleWriter*> target{nullptr};

/// FFmpeg formats a message into at most this many bytes.
constexpr std::size_t kPieceBytes = 1024;

/// What a thread has of a line not ended yet. Trivially destructible: FFmpeg
/// may log from a thread that is ending, or after static destruction.
struct PendingLine {
    char text[2 * kPieceBytes];
    std::size_t length;
    int printPrefix;
    /// The line is written, cut: the rest of it up to its end goes.
    bool cut;
};
thread_local PendingLine pending{{}, 0, 1, false};

/// The report open on this thread, if any.
thread_local MediaLibraryReport* report = nullptr;

/// As FFmpeg's default output does: control characters other than the
/// backspace to carriage return ones become '?'.
void sanitize(char* text) {
    for (; *text != '\0'; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x08 || (c > 0x0D && c < 0x20)) {
            *text = '?';
        }
    }
}

void toConsole(void* context, int level, const char* format, va_list arguments) {
    if (level >= 0) {
        level &= 0xff; // the colour tint rides in the high bits
    }
    if (report != nullptr && level <= AV_LOG_WARNING) {
        char text[kPieceBytes];
        va_list copy;
        va_copy(copy, arguments);
        std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        report->keep(level, text);
    }
    ConsoleWriter* console = target.load();
    if (level > av_log_get_level() || console == nullptr) {
        return;
    }
    char piece[kPieceBytes];
    av_log_format_line2(context, level, format, arguments, piece, sizeof piece, &pending.printPrefix);
    sanitize(piece);
    for (const char* c = piece; *c != '\0'; ++c) {
        if (*c == '\n') {
            if (!pending.cut) {
                console->print(std::string(pending.text, pending.length));
            }
            pending.length = 0;
            pending.cut = false;
        } else if (pending.cut) {
            continue;
        } else if (pending.length == sizeof pending.text) {
            // Its rest would be a line without the prefix that says whose it is.
            console->print(std::string(pending.text, pending.length));
            pending.cut = true;
        } else {
            pending.text[pending.length++] = *c;
        }
    }
}

} // namespace

void installMediaLibraryLog(ConsoleWriter* console) {
    target = console;
    av_log_set_callback(console != nullptr ? toConsole : av_log_default_callback);
}

MediaLibraryReport::MediaLibraryReport() {
    report = this;
}

MediaLibraryReport::~MediaLibraryReport() {
    report = nullptr;
}

void MediaLibraryReport::keep(int level, const char* piece) noexcept {
    // Called from FFmpeg's C code, which no exception may cross: a message
    // without the memory to keep it is lost.
    try {
        if (line.empty()) {
            lineLevel = level;
        }
        line += piece;
        if (line.empty() || (line.back() != '\n' && line.size() < sizeof pending.text)) {
            return;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (!line.empty()) {
            (lineLevel <= AV_LOG_ERROR ? error : warning) = line;
        }
    } catch (const std::bad_alloc&) {
    }
    line.clear();
}

std::string MediaLibraryReport::worst() const {
    return error.empty() ? warning : error;
}

} // namespace vela
