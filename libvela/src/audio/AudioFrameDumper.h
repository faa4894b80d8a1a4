#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"

#include <memory>
#include <string>

namespace vela {

class AudioFrameDumperImpl;

/// Terminal sink that writes one text block per frame (pts, samples, rate,
/// format, channels, plane size, layout mask and flags) to a file, or to
/// standard output for exactly ":stdout". The frame stays untouched: its
/// writer may pass it on. Returns OK; a frame without data gives E_BADVAL.
class VELA_API AudioFrameDumper : public ObjectBase, public FrameSink {
public:
    /// Creates or truncates the file; one that cannot be opened logs ERROR and
    /// throws InputOutputException "cannot open dump file '<path>'".
    explicit AudioFrameDumper(const std::string& path);
    /// Closes the file (never standard output), writing out what is buffered.
    ~AudioFrameDumper() override;

private:
    std::unique_ptr<AudioFrameDumperImpl> impl;
};

} // namespace vela
