#pragma once

#include <string>

/// How far a replaced file must get: to the disk, so that it survives a power
/// cut (kept state), or only to the folder's readers (a runtime file rewritten
/// every second, whose fsyncs would cost more than the rest of an idle pass).
enum class Durability { DISK, READERS };

/// Replaces a file's content so that a reader sees the old file or the new one,
/// never a torn one, with DISK also across a power cut: the text goes to a
/// temporary name in the same folder, is fsynced (DISK), then renamed over
/// `path` (a link planted at `path` is replaced, not followed). The file gets
/// the permission bits `mode` (0600 for one that holds a secret) before it
/// holds a byte. Throws vela::InputOutputException naming the path when any
/// step fails; the old file is then left as it was.
void writeFileByRename(const std::string& path, const std::string& content, Durability durability = Durability::DISK,
                       unsigned mode = 0644);

/// The permission bits of a file that holds a secret (a password).
constexpr unsigned kOwnerOnlyMode = 0600;

/// Takes the group's and others' permission bits from a stored file that
/// holds a secret, as an earlier version may have left it. A missing file or
/// a link is left alone. Never throws.
void restrictToOwner(const std::string& path) noexcept;
