#include "SoundLibraryLog.h"

#include "ConsoleWriter.h"

// libasound declares snd_lib_error_set_local outside its extern "C".
extern "C" {
#include <alsa/asoundlib.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace vela {

namespace {

std::atomic<ConsoleWriter*> target{nullptr};

/// A longer message is cut here.
constexpr std::size_t kLineBytes = 2048;

/// Appends to `line` what fits of the formatted text; the length after it.
std::size_t appendArguments(char* line, std::size_t length, const char* format, va_list arguments) {
    if (length >= kLineBytes - 1) {
        return length;
    }
    const int added = std::vsnprintf(line + length, kLineBytes - length, format, arguments);
    if (added < 0) {
        return length;
    }
    const std::size_t wanted = length + static_cast<std::size_t>(added);
    return wanted < kLineBytes - 1 ? wanted : kLineBytes - 1;
}

__attribute__((format(printf, 3, 4))) std::size_t append(char* line, std::size_t length, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    length = appendArguments(line, length, format, arguments);
    va_end(arguments);
    return length;
}

void toConsole(const char* file, int line, const char* function, int err, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // A thread that silenced libasound for a while (its device name hints
    // do) keeps its say, as under libasound's default.
    const snd_local_error_handler_t local = snd_lib_error_set_local(nullptr);
    snd_lib_error_set_local(local);
    if (local != nullptr) {
        local(file, line, function, err, format, arguments);
        va_end(arguments);
        return;
    }
    ConsoleWriter* console = target.load();
    if (console == nullptr) {
        va_end(arguments);
        return;
    }
    char text[kLineBytes];
    std::size_t length = append(text, 0, "ALSA lib %s:%i:(%s) ", file, line, function);
    length = appendArguments(text, length, format, arguments);
    va_end(arguments);
    if (err != 0) {
        length = append(text, length, ": %s", snd_strerror(err));
    }
    console->print(std::string(text, length));
}

} // namespace

void installSoundLibraryLog(ConsoleWriter* console) {
    target = console;
    snd_lib_error_set_handler(console != nullptr ? toConsole : nullptr);
}

} // namespace vela
