#pragma once

#include "VelaExport.h"

#include <string>

namespace Poco {
class URI;
}

namespace vela {

/// True when `text` holds a control character (0x00-0x1F or 0x7F). A URL
/// holding one is refused before it becomes a request: a CR LF would end the
/// request line (or an FTP command) and add lines of the sender's choosing.
/// Check the text as it was given: a parsed URI keeps its path decoded, where
/// a valid "%0D%0A" cannot be told from the raw bytes.
VELA_API bool hasControlCharacter(const std::string& text);

/// The same check on the parts a parsed URI keeps as written: scheme, user
/// info, host and query. Its path is sent percent-encoded (requestTargetOf).
VELA_API bool hasControlCharacter(const Poco::URI& uri);

/// The HTTP request target of `uri`: the path percent-encoded ("/" when
/// empty), then the query as written, but for blanks and bytes past ASCII,
/// which are percent-encoded (a blank would end the target).
VELA_API std::string requestTargetOf(const Poco::URI& uri);

} // namespace vela
