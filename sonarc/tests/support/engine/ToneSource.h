#pragma once

#include "engine/ScriptedSource.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace sonarc::test {

/// A scripted source that, once played, writes a sine into its sink from its
/// own thread, paced by the sink (frames of 10 ms). Its close only tells the
/// writer to stop: the writer may be held in the track's connector, which
/// only the flush after closeImpl releases.
class ToneSource : public ScriptedSource {
public:
    /// `amplitude` is the peak in 16-bit units.
    ToneSource(const std::string& name, double frequencyHz, double amplitude = 8192.0);
    /// Closes the source and joins the writer.
    ~ToneSource() override;

    /// Samples per channel written into the sink so far.
    std::int64_t samplesWritten() const { return written; }

protected:
    vela::ReturnCode openImpl() override;
    void closeImpl() override;
    vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) override;

private:
    void writeTone(std::shared_ptr<vela::FrameSink> sink);

    const double frequencyHz;
    const double amplitude;
    std::thread writer; // Protected by mutex
    std::atomic<bool> stopWriting{false};
    std::atomic<std::int64_t> written{0};
};

} // namespace sonarc::test
