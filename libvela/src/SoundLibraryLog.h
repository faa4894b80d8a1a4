#pragma once

namespace vela {

class ConsoleWriter;

/// Sends libasound's messages to `console` in the form libasound's own
/// default writes them to standard error ("ALSA lib pcm.c:2666:(fn) text",
/// then ": reason" when it names an error), one line each; a handler a
/// thread set with snd_lib_error_set_local still takes that thread's
/// messages. The caller, often a sink's thread under its guard, never waits
/// on the output: the line is queued. Null puts libasound's default back.
/// `console` must outlive its use.
void installSoundLibraryLog(ConsoleWriter* console);

} // namespace vela
