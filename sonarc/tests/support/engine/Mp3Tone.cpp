/*
 * Has ffmpeg synthesise the tone with its lavfi sine source and encode it with libmp3lame in one
 * run.
 */
#include "engine/Mp3Tone.h"

#include "MediaTools.h"

std::string writeMp3Tone(const std::string& path, int hz, double seconds) {
    vela::test::ffmpeg(
        {"-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=" + std::to_string(seconds), "-ac", "2",
         "-c:a", "libmp3lame", "-b:a", "128k", path});
    return path;
}
