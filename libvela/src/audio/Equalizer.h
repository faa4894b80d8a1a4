#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vela {

class FrameFormat;
class EqualizerImpl;

/// Parametric equalizer: a chain of peaking bands, each steered by its name.
/// Starts disabled and passes frames through untouched until enabled.
/// Control calls may come from any thread while a writer is inside.
class VELA_API Equalizer : public ObjectBase, public FrameSink, public FrameSource {
public:
    /// One map per band: "name" names the band, every other entry is an
    /// option of FFmpeg's equalizer filter (f, t, w, g, ...).
    using Band = std::map<std::string, std::string>;

    /// Throws InvalidArgumentsException for an empty band list or a band
    /// without "name", UnsupportedException when the graph cannot be built.
    Equalizer(const FrameFormat& format, const std::vector<Band>& bands);
    ~Equalizer() override;

    /// Filtering from the next frame on, or passing through.
    void enable(bool on);
    /// Gain of the named band in dB; E_BADVAL outside [-24, 24]. A name no
    /// band has, or a value the filter rejects, changes nothing and gives OK.
    ReturnCode setGain(const std::string& band, double gainDb);
    /// Centre frequency of the named band in Hz.
    ReturnCode setFrequency(const std::string& band, double frequency);
    /// Width of the named band, in the width type it was built with.
    ReturnCode setQFactor(const std::string& band, double width);

private:
    std::unique_ptr<EqualizerImpl> impl;
};

} // namespace vela
