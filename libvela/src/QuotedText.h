#pragma once

#include "VelaExport.h"

#include <cstddef>
#include <string>

namespace vela {

/// How much of one value from outside a log line quotes.
inline constexpr std::size_t kQuoteLimitBytes = 2048;

/// How much of a longer text is masked and read for its quote: a margin past
/// the cut for a URL or a member across it.
inline constexpr std::size_t kQuoteHeadBytes = 4 * kQuoteLimitBytes;

/// `text` from outside, fit to quote in a log line or an error message:
/// - every password it shows masked (see redactPasswords): a channel's or a
///   folder's URL may carry one, and the log is world-readable;
/// - as UTF-8 (see utf8Text: other text is read as Windows-1252);
/// - a backslash doubled, CR, LF and tab as \r, \n and \t, any other control
///   character (C0, DEL, C1) as \xNN, so that it can add no line of its own;
/// - its first kQuoteLimitBytes bytes only, cut before a character that would
///   cross the limit, then "…(N bytes)" with its whole length: one long value
///   cannot push the log, rotations and all, out of the device.
/// Its cost is bounded by what it keeps: of a text longer than
/// kQuoteHeadBytes only the head is masked and read (a password running past
/// the head masked to the head's end), so a peer's megabyte costs no more
/// than 8 KiB. Never throws but std::bad_alloc.
VELA_API std::string quotedText(const std::string& text);

/// quotedText of a text of `wholeBytes` bytes of which a reader kept only
/// `head`, its beginning, for a text it cannot hold whole (a helper's line):
/// masked as quotedText masks its own head, before the cut, and told with its
/// whole length. The reader keeps kQuoteHeadBytes + 1 bytes, the last one
/// showing whether a character crosses the head's end.
VELA_API std::string quotedText(const std::string& head, std::size_t wholeBytes);

} // namespace vela
