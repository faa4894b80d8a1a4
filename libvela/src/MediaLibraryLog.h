#pragma once

#include <string>

namespace vela {

class ConsoleWriter;

/// Sends FFmpeg's messages to `console` in the form and at the levels that
/// FFmpeg's own default writes them to standard error ("[mp3float @ 0x...]
/// ..."), a whole line at a time; a message above av_log_get_level() is
/// skipped. The caller of av_log never waits on the output: the line is
/// queued. Pieces of a line are gathered per thread until its end (a line
/// longer than 2 KiB is cut there). Null puts FFmpeg's default back.
/// `console` must outlive its use.
void installMediaLibraryLog(ConsoleWriter* console);

/// While it lives, keeps the messages FFmpeg writes on this thread at warning
/// level or worse, whatever level the output shows: FFmpeg's result codes tell
/// little of why a call failed ("I/O error"), its messages tell more (a
/// refused certificate, a proxy's answer). Kept only while the library's log
/// is installed. One per thread at a time.
class MediaLibraryReport {
public:
    MediaLibraryReport();
    ~MediaLibraryReport();
    MediaLibraryReport(const MediaLibraryReport&) = delete;
    MediaLibraryReport& operator=(const MediaLibraryReport&) = delete;

    /// The last error message, else the last warning, without FFmpeg's
    /// prefix or line end; "" when there was none.
    std::string worst() const;

    /// Called by the log callback with each piece FFmpeg formats.
    void keep(int level, const char* piece) noexcept;

private:
    std::string line;
    int lineLevel = 0;
    std::string error;
    std::string warning;
};

} // namespace vela
