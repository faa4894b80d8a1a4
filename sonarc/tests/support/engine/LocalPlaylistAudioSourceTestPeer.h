#pragma once

#include "engine/LocalPlaylistAudioSource.h"

namespace Poco {
class Exception;
}

/// Reaches into a LocalPlaylistAudioSource (as its friend) for what a test
/// cannot make the file system do.
class LocalPlaylistAudioSourceTestPeer {
public:
    /// Fires the watcher's scan error with `error`, as its thread does when
    /// reading its events fails; false while there is no watcher.
    static bool raiseScanError(LocalPlaylistAudioSource& source, const Poco::Exception& error);
};
