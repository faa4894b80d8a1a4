// The only unit built with -Wno-deprecated-declarations: FFmpeg 5.1 keeps the
// old layout fields beside ch_layout, and code built against it may fill either.
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cinttypes>
#include <cstdio>

namespace vela::compat {

namespace {

// A native mask, or with mask 0 an unspecified layout of `channels` channels.
void makeLayout(AVChannelLayout* layout, std::uint64_t mask, int channels) {
    av_channel_layout_uninit(layout);
    if (mask != 0) {
        av_channel_layout_from_mask(layout, mask);
    } else {
        layout->order = AV_CHANNEL_ORDER_UNSPEC;
        layout->nb_channels = channels;
    }
}

// ch_layout when it is set; the old mask when ch_layout has none.
std::uint64_t maskOf(const AVChannelLayout& layout, std::uint64_t oldMask) {
    if (layout.nb_channels > 0 && layout.order == AV_CHANNEL_ORDER_NATIVE) {
        return layout.u.mask;
    }
    return oldMask;
}

int channelsOf(const AVChannelLayout& layout, int oldChannels) {
    return layout.nb_channels > 0 ? layout.nb_channels : oldChannels;
}

} // namespace

void setFrameLayout(AVFrame* frame, std::uint64_t mask, int channels) {
    makeLayout(&frame->ch_layout, mask, channels);
    frame->channel_layout = mask;
    frame->channels = frame->ch_layout.nb_channels;
}

std::uint64_t frameLayoutMask(const AVFrame* frame) {
    return maskOf(frame->ch_layout, frame->channel_layout);
}

int frameChannels(const AVFrame* frame) {
    return channelsOf(frame->ch_layout, frame->channels);
}

void setCodecContextLayout(AVCodecContext* context, std::uint64_t mask, int channels) {
    makeLayout(&context->ch_layout, mask, channels);
    context->channel_layout = mask;
    context->channels = context->ch_layout.nb_channels;
}

std::uint64_t codecContextLayoutMask(const AVCodecContext* context) {
    return maskOf(context->ch_layout, context->channel_layout);
}

int codecContextChannels(const AVCodecContext* context) {
    return channelsOf(context->ch_layout, context->channels);
}

// FFmpeg 5.1 fills both lists of its encoders; the old one is read when the
// new one is absent (an encoder built against older headers).
bool encoderListsLayouts(const AVCodec* codec) {
    return codec->ch_layouts != nullptr || codec->channel_layouts != nullptr;
}

bool encoderListsLayout(const AVCodec* codec, std::uint64_t mask) {
    if (mask == 0) {
        return false;
    }
    if (codec->ch_layouts != nullptr) {
        for (const AVChannelLayout* layout = codec->ch_layouts; layout->nb_channels != 0; ++layout) {
            if (layout->order == AV_CHANNEL_ORDER_NATIVE && layout->u.mask == mask) {
                return true;
            }
        }
        return false;
    }
    if (codec->channel_layouts != nullptr) {
        for (const std::uint64_t* layout = codec->channel_layouts; *layout != 0; ++layout) {
            if (*layout == mask) {
                return true;
            }
        }
    }
    return false;
}

std::uint64_t codecParametersLayoutMask(const AVCodecParameters* parameters) {
    return maskOf(parameters->ch_layout, parameters->channel_layout);
}

int codecParametersChannels(const AVCodecParameters* parameters) {
    return channelsOf(parameters->ch_layout, parameters->channels);
}

std::uint64_t defaultLayout(int channels) {
    // The classic table (6 channels: 5.1 with back speakers, 0x3f), which
    // av_channel_layout_default no longer gives.
    return static_cast<std::uint64_t>(av_get_default_channel_layout(channels));
}

std::string layoutName(std::uint64_t mask) {
    char buffer[128];
    av_get_channel_layout_string(buffer, sizeof buffer, 0, mask);
    return buffer;
}

std::string abufferLayoutText(std::uint64_t mask) {
    // A hexadecimal mask: always one token, whatever the layout's name.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, mask);
    return buffer;
}

namespace {

// Both option families, consistently: swr_init prefers the old one when the
// two disagree.
int setSwrLayout(SwrContext* swr, const char* newOption, const char* oldOption, std::uint64_t mask) {
    AVChannelLayout layout{};
    av_channel_layout_from_mask(&layout, mask);
    int ret = av_opt_set_chlayout(swr, newOption, &layout, 0);
    av_channel_layout_uninit(&layout);
    if (ret < 0) {
        return ret;
    }
    return av_opt_set_int(swr, oldOption, static_cast<std::int64_t>(mask), 0);
}

} // namespace

int setSwrInputLayout(SwrContext* swr, std::uint64_t mask) {
    return setSwrLayout(swr, "in_chlayout", "in_channel_layout", mask);
}

int setSwrOutputLayout(SwrContext* swr, std::uint64_t mask) {
    return setSwrLayout(swr, "out_chlayout", "out_channel_layout", mask);
}

} // namespace vela::compat
