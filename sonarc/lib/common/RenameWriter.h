#pragma once

#include <string>

/// Replaces a file's content so that a reader sees the old file or the new one,
/// never a torn one, also across a power cut: the text goes to a temporary name
/// in the same folder, is fsynced, then renamed over `path` (a link planted at
/// `path` is replaced, not followed). Throws vela::InputOutputException naming
/// the path when any step fails; the old file is then left as it was.
void writeFileByRename(const std::string& path, const std::string& content);
