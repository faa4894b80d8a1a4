#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/PacketSink.h"

#include <memory>
#include <string>

namespace vela {

class PacketDumperImpl;

/// Terminal sink that writes one text line per packet (stream, position,
/// flags, dts, pts, duration, time base, size and the gap to the previous
/// packet in time-base units) to a file, or to standard output for exactly
/// ":stdout". Every write returns OK.
class VELA_API PacketDumper : public ObjectBase, public PacketSink {
public:
    /// Creates or truncates the file; one that cannot be opened logs ERROR and
    /// throws InputOutputException "cannot open dump file '<path>'".
    explicit PacketDumper(const std::string& path);
    /// Closes the file (never standard output), writing out what is buffered.
    ~PacketDumper() override;

private:
    std::unique_ptr<PacketDumperImpl> impl;
};

} // namespace vela
