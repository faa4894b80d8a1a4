#pragma once

#include <cstdint>
#include <string>

struct AVCodec;
struct AVFrame;
struct AVCodecContext;
struct AVCodecParameters;
struct SwrContext;

// The one place that touches FFmpeg 5.1's deprecated channel-layout API (the
// channel_layout/channels fields, the old layout helpers and swr options).
// Layouts are written to both the old fields and ch_layout, and read from
// ch_layout when it is set, else from the old fields.
namespace vela::compat {

/// Sets the layout of a frame the library produces: a native mask, or with
/// mask 0 an unspecified layout of `channels` channels.
void setFrameLayout(AVFrame* frame, std::uint64_t mask, int channels = 0);
/// Native mask of a frame's layout; 0 when it has none (unspecified order).
std::uint64_t frameLayoutMask(const AVFrame* frame);
/// Channel count of a frame; 0 when unknown.
int frameChannels(const AVFrame* frame);

/// As setFrameLayout, for an encoder's context before it is opened.
void setCodecContextLayout(AVCodecContext* context, std::uint64_t mask, int channels = 0);
std::uint64_t codecContextLayoutMask(const AVCodecContext* context);
int codecContextChannels(const AVCodecContext* context);

/// Whether an encoder lists the layouts it takes (false: it takes any).
bool encoderListsLayouts(const AVCodec* codec);
/// Whether an encoder lists the native `mask`; a zero mask never matches.
bool encoderListsLayout(const AVCodec* codec, std::uint64_t mask);

std::uint64_t codecParametersLayoutMask(const AVCodecParameters* parameters);
int codecParametersChannels(const AVCodecParameters* parameters);

/// FFmpeg's classic default mask for a channel count (6 gives 0x3f); 0 when
/// there is none.
std::uint64_t defaultLayout(int channels);
/// FFmpeg's name of a mask ("mono", "stereo", "5.1", ...).
std::string layoutName(std::uint64_t mask);
/// Value for abuffer's "channel_layout" option.
std::string abufferLayoutText(std::uint64_t mask);

/// Input and output layouts of a resampler before swr_init; return 0 or a
/// negative AVERROR.
int setSwrInputLayout(SwrContext* swr, std::uint64_t mask);
int setSwrOutputLayout(SwrContext* swr, std::uint64_t mask);

} // namespace vela::compat
