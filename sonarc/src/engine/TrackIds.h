#pragma once

/// The track id that follows `lastTrackId`: ids run 1, 2, 3... and start
/// again at 1 after the largest int.
int nextTrackId(int lastTrackId);
