#pragma once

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

} // namespace vela
