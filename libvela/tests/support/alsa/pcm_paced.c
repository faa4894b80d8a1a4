/*
 * A test PCM paced by CLOCK_MONOTONIC, with its own clock skew: a sound card
 * without the hardware. Capture makes a sine, loops a raw file or writes a
 * time code; playback records to a raw file and decodes the time code.
 * A control file changes the skew and injects stalls, wedges, xruns and
 * unplugs while the device runs. See AlsaTestRig.h for the options.
 *
 * Clock model: the device counts frames since the monotonic clock's origin at
 * rate * (1 + ppm / 1e6). A skew change rebases the count at the moment of the
 * change so the device never jumps. A run (start .. stop or xrun) begins at the
 * device count of its start; the stream's hardware position is the count since.
 * Device and client positions are 64-bit, so a client later than a buffer is
 * told of the xrun (ioplug only sees the pointer modulo the buffer).
 */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define NS_PER_S 1000000000LL
#define REPORT_NS (NS_PER_S / 10)
/* Fifteen bits per channel keep a time-code sample non-negative in 16 bits. Two channels carry 30
   bits, so the code repeats after 2^30 frames, about 6.2 hours at 48 kHz. */
#define TIMECODE_MASK 0x7fff
/* Decoded samples must keep this far from a wrap of the low bits. */
#define DECODE_MARGIN 256
/* Decoded frames written before the start wait for its time. */
#define MAX_PENDING_DECODES 256

enum source_kind { SOURCE_SINE, SOURCE_FILE, SOURCE_TIMECODE };

/* State of one open stream, allocated at open and freed by paced_free; io.private_data points back
   to it. The callbacks other than close take `lock` before they touch the clock or the run state,
   and the helpers they call expect it held. */
typedef struct {
    snd_pcm_ioplug_t io;
    pthread_mutex_t lock;
    int timer_fd;
    int lock_fd;

    /* Options. */
    enum source_kind source;
    double frequency;
    /* Linear, 1.0 being full scale. */
    double amplitude;
    int16_t* in_samples; /* looped file, interleaved at the stream's channels */
    size_t in_sample_count;
    int out_fd;
    FILE* decode_file;
    FILE* stats_file;
    char* control_path;

    /* Clock: device frames = anchor_frames + (t - anchor_ns) * slope. */
    double ppm;
    double slope; /* frames per ns */
    int64_t anchor_ns;
    double anchor_frames;

    /* Run state. */
    int running;
    int64_t start_ns;
    int64_t run_base;      /* device count at the run's start */
    int64_t client;        /* frames the client moved this run */
    int64_t stall_until;   /* capture delivers nothing before this time */
    int64_t stall_from;    /* device position where the stall began */
    int64_t skipped;       /* capture frames lost to stalls this run */
    int64_t skip_boundary; /* client position from which `skipped` counts */
    /* The value of `skipped` before the latest stall, for client positions below skip_boundary. */
    int64_t skipped_before;
    /* Set by the control file, used up by the next paced_pointer of a running stream. */
    int pending_xrun;
    int64_t wedge_until; /* playback stands still at wedge_pos before this time */
    int64_t wedge_pos;
    int unplugged;
    int64_t avail_min; /* frames that make the stream ready, as a card wakes */
    int64_t xruns;
    int64_t next_report_ns;
    /* Positions below this one are not decoded, which spaces the log entries. */
    int64_t next_decode_pos;
    int64_t pending_decodes[MAX_PENDING_DECODES][2]; /* position, capture count */
    int pending_decode_count;

    /* Control file identity as last read. */
    struct timespec control_mtime;
    ino_t control_ino;
    off_t control_size;
} paced_t;

/* The same clock as the timerfd, so these values serve directly as absolute expiry times. */
static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

/* At 48000 Hz and 100 ppm the slope is 48004.8 frames per second, so one second after the anchor
   the count has grown by 48004.8. */
static double device_clock(const paced_t* p, int64_t t) {
    return p->anchor_frames + (double)(t - p->anchor_ns) * p->slope;
}

/* The inverse of device_clock, rounded up so that a timer set to it does not fire before the frame
   exists: one frame at 48 kHz takes 20833.3 ns and gives 20834. Needs a non-zero slope, so the
   rate must be set first. */
static int64_t time_of_device_count(const paced_t* p, double frames) {
    return p->anchor_ns + (int64_t)ceil((frames - p->anchor_frames) / p->slope);
}

static void set_ppm(paced_t* p, double ppm, int64_t t) {
    /* The count up to `t` must be taken with the old slope, before the new one is stored. Applied
       back to the clock's origin, a change from 0 to 100 ppm after 1000 s at 48 kHz would jump by
       4800 frames. At open the rate is still 0 and so is the slope: there is no count to keep, and
       only ppm is remembered for paced_hw_params. */
    if (p->slope > 0) {
        p->anchor_frames = device_clock(p, t);
        p->anchor_ns = t;
    }
    p->ppm = ppm;
    p->slope = (double)p->io.rate * (1.0 + ppm / 1e6) / (double)NS_PER_S;
}

/* Frames the hardware has moved this run: captured or played. */
static int64_t device_position(const paced_t* p, int64_t t) {
    if (!p->running) {
        return 0;
    }
    /* The clock runs on underneath. When a wedge of 100 ms ends at 48 kHz, the position leaps by
       4800 frames, and a client with fewer frames queued gets an xrun. */
    if (p->wedge_until != 0 && t < p->wedge_until) {
        return p->wedge_pos;
    }
    int64_t pos = (int64_t)floor(device_clock(p, t)) - p->run_base;
    return pos < 0 ? 0 : pos;
}

/* What the capture client may read up to: a stall freezes it, and the frames
 * a stall swallowed are lost rather than delivered late. */
static int64_t capture_position(paced_t* p, int64_t t) {
    int64_t pos = device_position(p, t);
    if (p->stall_until != 0) {
        if (t < p->stall_until) {
            return p->stall_from - p->skipped;
        }
        /* Measured at the stall's end and not at `t`, so the loss does not depend on when the
           client asks. A stall at device position 4800 lasting 100 ms at 48 kHz loses 4800 frames:
           the client's limit stays at 4800 meanwhile and at device position 9600 goes on from
           4800. */
        int64_t lost = device_position(p, p->stall_until) - p->stall_from;
        /* The old total and the boundary have to be saved before `skipped` grows. */
        p->skipped_before = p->skipped;
        p->skip_boundary = p->stall_from - p->skipped;
        p->skipped += lost;
        p->stall_until = 0;
    }
    return pos - p->skipped;
}

/* For capture this may also settle a stall that has ended, so it changes state. */
static int64_t hardware_position(paced_t* p, int64_t t) {
    return p->io.stream == SND_PCM_STREAM_CAPTURE ? capture_position(p, t) : device_position(p, t);
}

static void write_stats(paced_t* p, int64_t t) {
    if (p->stats_file == NULL) {
        return;
    }
    /* For capture, `device` includes frames lost to stalls while `client` does not. After a stop
       or xrun `device` reads 0. */
    fprintf(p->stats_file,
            "time=%" PRId64 " start=%" PRId64 " ppm=%.3f device=%" PRId64 " client=%" PRId64 " xruns=%" PRId64 "\n", t,
            p->start_ns, p->ppm, device_position(p, t), p->client, p->xruns);
    /* Flushed line by line, so a test can follow the file while the device is open. */
    fflush(p->stats_file);
}

/* Cuts the end in place and returns a pointer into the same buffer, which must not be freed. */
static char* trimmed(char* s) {
    while (*s == ' ' || *s == '\t') {
        ++s;
    }
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r' || s[n - 1] == ' ')) {
        s[--n] = '\0';
    }
    return s;
}

/* Carries out the control file's commands. At open (`opening`), only the
 * lasting ones count: the skew and whether the device is unplugged. */
static void run_control(paced_t* p, int64_t t, int opening) {
    FILE* f = fopen(p->control_path, "r");
    if (f == NULL) {
        return;
    }
    char line[256];
    while (fgets(line, sizeof line, f) != NULL) {
        char* command = trimmed(line);
        /* Taken at open too, when the rate is unknown: set_ppm then just stores the value. */
        if (strncmp(command, "ppm ", 4) == 0) {
            set_ppm(p, strtod(command + 4, NULL), t);
        } else if (strcmp(command, "unplug") == 0) {
            p->unplugged = 1;
        } else if (strcmp(command, "replug") == 0) {
            /* A stream that saw the unplug stays dead; the client has to open the device again. At
               open the commands run in file order, so the last of "unplug" and "replug" decides. */
            if (opening) {
                p->unplugged = 0;
            }
        } else if (opening) {
            /* One-time commands left in the file by an earlier use must not hit a new stream. */
            continue;
        } else if (strncmp(command, "stall ", 6) == 0) {
            /* Ignored while an earlier stall is unsettled, as its start would be overwritten. The
               argument is in milliseconds: "stall 250" ends 250000000 ns from now. */
            if (p->io.stream == SND_PCM_STREAM_CAPTURE && p->running && p->stall_until == 0) {
                p->stall_from = device_position(p, t);
                p->stall_until = t + (int64_t)(strtod(command + 6, NULL) * 1e6);
            }
        } else if (strncmp(command, "wedge ", 6) == 0) {
            /* Just paced_prepare clears wedge_until, so a run takes one wedge and ignores later
               ones. */
            if (p->io.stream == SND_PCM_STREAM_PLAYBACK && p->running && p->wedge_until == 0) {
                p->wedge_pos = device_position(p, t);
                p->wedge_until = t + (int64_t)(strtod(command + 6, NULL) * 1e6);
            }
        } else if (strcmp(command, "xrun") == 0) {
            p->pending_xrun = 1;
        }
    }
    fclose(f);
}

/* Reads the control file when its inode, size or modification time has changed, and always at
   open. Nothing watches the file: a command takes effect when the client next asks for the pointer
   or handles a poll. */
static void check_control(paced_t* p, int64_t t, int opening) {
    struct stat st;
    if (p->control_path == NULL || stat(p->control_path, &st) != 0) {
        return;
    }
    if (!opening && st.st_ino == p->control_ino && st.st_size == p->control_size &&
        st.st_mtim.tv_sec == p->control_mtime.tv_sec && st.st_mtim.tv_nsec == p->control_mtime.tv_nsec) {
        return;
    }
    /* The identity comes from before the read, so a write that lands during the read can still
       show as a change next time. */
    p->control_ino = st.st_ino;
    p->control_size = st.st_size;
    p->control_mtime = st.st_mtim;
    run_control(p, t, opening);
}

/* Frames available that wake a poller: the client's avail_min (a period by
 * default). A client that asks for more and is woken sooner spins. */
static int64_t ready_frames(const paced_t* p) {
    return p->avail_min > 0 ? p->avail_min : (int64_t)p->io.period_size;
}

/* Arms the poll descriptor for the moment avail_min frames are ready, or at once. */
static void arm_timer(paced_t* p, int64_t t) {
    struct itimerspec wakeup;
    memset(&wakeup, 0, sizeof wakeup);
    int64_t when = t;
    /* Fires at once, so that a client blocked in poll wakes and learns of the error. */
    if (p->unplugged || p->pending_xrun) {
        when = t;
    } else if (p->wedge_until > t) {
        when = p->wedge_until; /* nothing moves before */
    } else if (!p->running) {
        /* A stopped playback stream falls through with `when` at now, since the client may fill
           its buffer before the start. */
        if (p->io.stream == SND_PCM_STREAM_CAPTURE) {
            timerfd_settime(p->timer_fd, 0, &wakeup, NULL); /* disarmed: nothing comes before start */
            return;
        }
    } else {
        int64_t target; /* device position at which a period is ready */
        if (p->io.stream == SND_PCM_STREAM_CAPTURE) {
            /* Client positions leave out the frames lost to stalls, device positions include them,
               so they are added back. */
            target = p->client + p->skipped + ready_frames(p);
        } else if (p->io.state == SND_PCM_STATE_DRAINING) {
            target = p->client;
        } else {
            /* Room is buffer - (client - hardware). With a buffer of 1024, 1024 frames written and
               256 wanted, the device must reach position 256. */
            target = p->client + ready_frames(p) - (int64_t)p->io.buffer_size;
        }
        int64_t ready = time_of_device_count(p, (double)(p->run_base + target));
        /* The frames lost to the stall are not in `target` yet, so this wake may come too early;
           paced_poll_revents then arms the timer again. */
        if (p->stall_until != 0 && ready < p->stall_until) {
            ready = p->stall_until;
        }
        if (ready > when) {
            when = ready;
        }
    }
    if (when <= t) {
        /* An all-zero time would disarm the timer instead of firing it. */
        wakeup.it_value.tv_nsec = 1; /* due now */
    } else {
        wakeup.it_value.tv_sec = when / NS_PER_S;
        wakeup.it_value.tv_nsec = when % NS_PER_S;
    }
    timerfd_settime(p->timer_fd, when <= t ? 0 : TFD_TIMER_ABSTIME, &wakeup, NULL);
}

/* Tells ioplug where the hardware stands, and is where xruns are found and injected ones
   delivered. An error from an xrun also ends the run, so the position reads 0 until the next
   start. */
static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    pthread_mutex_lock(&p->lock);
    int64_t t = now_ns();
    check_control(p, t, 0);
    snd_pcm_sframes_t result;
    if (p->unplugged) {
        result = -ENODEV;
    } else if (!p->running) {
        result = 0;
    } else {
        int64_t hw = hardware_position(p, t);
        /* Capture is late once more than a whole buffer waits unread: 1025 frames with a buffer of
           1024. Playback is late once the device has passed the last frame written; being exactly
           level with it is not yet an underrun. */
        int late = io->stream == SND_PCM_STREAM_CAPTURE ? hw - p->client > (int64_t)io->buffer_size : hw > p->client;
        /* Tested before `late`, or the normal end of a drain would count as an xrun. */
        if (io->stream == SND_PCM_STREAM_PLAYBACK && hw > p->client && io->state == SND_PCM_STATE_DRAINING) {
            result = -EPIPE; /* drained: ioplug ends the drain on this */
        } else if (late || p->pending_xrun) {
            p->pending_xrun = 0;
            ++p->xruns;
            p->running = 0;
            result = -EPIPE;
        } else {
            result = (snd_pcm_sframes_t)(hw % (int64_t)io->buffer_size);
        }
    }
    /* Statistics come at most every 100 ms, and only when the client asks for the pointer; the
       first call writes at once. */
    if (t >= p->next_report_ns) {
        write_stats(p, t);
        p->next_report_ns = t + REPORT_NS;
    }
    pthread_mutex_unlock(&p->lock);
    return result;
}

/* Writes the monotonic time at which a frame plays, then the capture count it carries. With a
   capture clock at 48 kHz and 0 ppm, count 48000000 was taken at second 1000, so a play time of
   1000.05 s means 50 ms of delay. Needs run_base, hence a started run. */
static void log_decoded(paced_t* p, int64_t position, int64_t index) {
    int64_t plays = time_of_device_count(p, (double)(p->run_base + position));
    fprintf(p->decode_file, "%" PRId64 " %" PRId64 "\n", plays, index);
    fflush(p->decode_file);
}

static int paced_start(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    pthread_mutex_lock(&p->lock);
    int64_t t = now_ns();
    p->running = 1;
    p->start_ns = t;
    /* Must precede the loop below, which turns the waiting positions into play times with it. */
    p->run_base = (int64_t)floor(device_clock(p, t));
    for (int i = 0; i < p->pending_decode_count; ++i) {
        log_decoded(p, p->pending_decodes[i][0], p->pending_decodes[i][1]);
    }
    p->pending_decode_count = 0;
    arm_timer(p, t);
    pthread_mutex_unlock(&p->lock);
    return 0;
}

static int paced_stop(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    pthread_mutex_lock(&p->lock);
    /* `client` is left alone so that paced_prepare can still report it. */
    p->running = 0;
    pthread_mutex_unlock(&p->lock);
    return 0;
}

static int paced_prepare(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    pthread_mutex_lock(&p->lock);
    int err = p->unplugged ? -ENODEV : 0;
    /* Has to come before the resets below, which would wipe the figures. */
    if (p->client > 0) {
        write_stats(p, now_ns()); /* the run's last count: a recovery starts a new one */
    }
    p->running = 0;
    p->wedge_until = 0;
    p->client = 0;
    p->stall_until = 0;
    p->skipped = 0;
    p->skipped_before = 0;
    p->skip_boundary = 0;
    p->next_decode_pos = 0;
    p->pending_decode_count = 0;
    /* Armed after the resets, because arm_timer reads them: playback becomes writable at once,
       capture is disarmed until the start. */
    arm_timer(p, now_ns());
    pthread_mutex_unlock(&p->lock);
    return err;
}

static int paced_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    (void)params;
    paced_t* p = io->private_data;
    pthread_mutex_lock(&p->lock);
    /* The rate is known now; the clock keeps its count across a change. */
    set_ppm(p, p->ppm, now_ns());
    pthread_mutex_unlock(&p->lock);
    return 0;
}

static unsigned char* sample_address(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t frame) {
    /* `first` and `step` are in bits. For interleaved 16-bit stereo the step is 32 and the right
       channel starts at 16, so its frame 10 lies at (16 + 320) / 8 = byte 42. */
    return (unsigned char*)area->addr + (area->first + frame * area->step) / 8;
}

static void put_sample(snd_pcm_ioplug_t* io, unsigned char* at, int32_t value16) {
    if (io->format == SND_PCM_FORMAT_S32_LE) {
        /* The 16-bit value goes into the upper half: 0x7fff becomes 0x7fff0000. memcpy spares the
           address from having to be aligned. */
        int32_t v = value16 * 65536;
        memcpy(at, &v, sizeof v);
    } else {
        int16_t v = (int16_t)value16;
        memcpy(at, &v, sizeof v);
    }
}

static int32_t get_sample(snd_pcm_ioplug_t* io, const unsigned char* at) {
    if (io->format == SND_PCM_FORMAT_S32_LE) {
        int32_t v;
        memcpy(&v, at, sizeof v);
        /* Undoes put_sample; the lower 16 bits are dropped. */
        return v >> 16;
    }
    int16_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

/* Computes a sample from the device count alone, with no state between calls, so the signal stays
   tied to the clock across transfers, stalls and restarts. */
static int32_t source_sample(paced_t* p, int64_t index, unsigned channel) {
    switch (p->source) {
    case SOURCE_TIMECODE:
        if (channel == 0) {
            /* Count 100000 gives 1696 here and 3 on the second channel, as 3 * 32768 + 1696 =
               100000. */
            return (int32_t)(index & TIMECODE_MASK);
        }
        return (int32_t)((index >> 15) & TIMECODE_MASK);
    case SOURCE_FILE: {
        /* An empty file plays as silence. */
        if (p->in_sample_count == 0) {
            return 0;
        }
        size_t frames = p->in_sample_count / p->io.channels;
        /* The device count picks the place in the loop: with 48000 frames in the file, count
           100000 gives frame 4000. A run therefore need not begin at the file's first frame. */
        return p->in_samples[(size_t)(index % (int64_t)frames) * p->io.channels + channel];
    }
    case SOURCE_SINE:
    default: {
        /* Reduced to a part of one turn before the sine, which keeps precision when the count is
           large. */
        double phase = fmod((double)index * p->frequency / (double)p->io.rate, 1.0);
        return (int32_t)lrint(p->amplitude * 32767.0 * sin(2.0 * M_PI * phase));
    }
    }
}

static void fill_capture(paced_t* p, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                         snd_pcm_uframes_t size) {
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        int64_t position = p->client + (int64_t)i;
        /* One read can span a stall. With 4800 frames lost at position 4800, position 4799 still
           carries count 4799 past run_base, and position 4800 carries 9600. */
        int64_t lost = position < p->skip_boundary ? p->skipped_before : p->skipped;
        int64_t index = p->run_base + position + lost; /* the device count when captured */
        for (unsigned c = 0; c < p->io.channels; ++c) {
            put_sample(&p->io, sample_address(&areas[c], offset + i), source_sample(p, index, c));
        }
    }
}

/* Every 100 ms of playback, logs when the first decodable frame plays and the
 * capture count it carries. */
static void decode_playback(paced_t* p, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                            snd_pcm_uframes_t size) {
    /* The time code needs both channels. */
    if (p->decode_file == NULL || p->io.channels < 2) {
        return;
    }
    int64_t step = p->io.rate / 10;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        int64_t position = p->client + (int64_t)i;
        if (position < p->next_decode_pos) {
            continue;
        }
        int32_t low = get_sample(&p->io, sample_address(&areas[0], offset + i));
        int32_t high = get_sample(&p->io, sample_address(&areas[1], offset + i));
        /* Silence is refused here too, since its low part is 0. Near a wrap the two channels could
           belong to different counts, an error of 32768 frames. */
        if (low < DECODE_MARGIN || low > TIMECODE_MASK - DECODE_MARGIN || high < 0) {
            continue;
        }
        int64_t index = ((int64_t)high << 15) | low;
        /* Before the start run_base is not known, so position and count wait for paced_start; once
           the array is full, further ones are dropped. */
        if (p->running) {
            log_decoded(p, position, index);
        } else if (p->pending_decode_count < MAX_PENDING_DECODES) {
            p->pending_decodes[p->pending_decode_count][0] = position;
            p->pending_decodes[p->pending_decode_count][1] = index;
            ++p->pending_decode_count;
        }
        /* Moves on to the next multiple of the step: from position 5000 with a step of 4800 to
           9600. It is reached only after a decodable frame, so otherwise the search goes on with
           the next frame. */
        p->next_decode_pos = (position / step + 1) * step;
    }
}

/* Writes interleaved 16-bit samples whatever the stream's format, so 32-bit input loses its lower
   half. */
static void record_playback(paced_t* p, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                            snd_pcm_uframes_t size) {
    if (p->out_fd < 0) {
        return;
    }
    int16_t buffer[1024];
    size_t filled = 0;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        for (unsigned c = 0; c < p->io.channels; ++c) {
            buffer[filled++] = (int16_t)get_sample(&p->io, sample_address(&areas[c], offset + i));
        }
        /* Flushes when another whole frame would not fit, or at the last frame. In stereo this
           happens at 1024 samples. */
        if (filled + p->io.channels > sizeof buffer / sizeof buffer[0] || i + 1 == size) {
            if (write(p->out_fd, buffer, filled * sizeof buffer[0]) < 0) {
                /* Only reported: a failed write does not stop playback. */
                SNDERR("paced: cannot write the outfile: %s", strerror(errno));
            }
            filled = 0;
        }
    }
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    paced_t* p = io->private_data;
    pthread_mutex_lock(&p->lock);
    if (p->unplugged) {
        pthread_mutex_unlock(&p->lock);
        return -ENODEV;
    }
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        fill_capture(p, areas, offset, size);
    } else {
        record_playback(p, areas, offset, size);
        decode_playback(p, areas, offset, size);
    }
    /* Advanced after the helpers above, which take `client` as the position of the first frame in
       this transfer. */
    p->client += (int64_t)size;
    /* The client's move changes what it waits for, and this replaces the "due now" setting left by
       paced_poll_revents. */
    arm_timer(p, now_ns());
    pthread_mutex_unlock(&p->lock);
    return (snd_pcm_sframes_t)size;
}

static int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    (void)nfds;
    paced_t* p = io->private_data;
    uint64_t expirations;
    if (pfd[0].revents & POLLIN) {
        /* Takes the expiry off the descriptor, or it would stay readable whatever the timer is set
           to next. */
        ssize_t n = read(p->timer_fd, &expirations, sizeof expirations);
        (void)n;
    }
    pthread_mutex_lock(&p->lock);
    int64_t t = now_ns();
    check_control(p, t, 0);
    unsigned short events = 0;
    if (p->unplugged) {
        events = POLLERR;
    } else if (pfd[0].revents & POLLIN) {
        int64_t hw = p->running ? hardware_position(p, t) : 0;
        /* With a buffer of 1024, 1024 frames written and 256 played, 256 are free. */
        int64_t avail =
            io->stream == SND_PCM_STREAM_CAPTURE ? hw - p->client : (int64_t)io->buffer_size - (p->client - hw);
        int ready =
            p->pending_xrun || avail >= ready_frames(p) || (io->state == SND_PCM_STATE_DRAINING && hw >= p->client);
        if (ready) {
            /* The timer itself only ever signals POLLIN; a playback client expects POLLOUT. */
            events = io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT;
        }
    }
    if (!(events & (POLLIN | POLLOUT))) {
        /* The wake was too early, or the device is unplugged. In the second case arm_timer makes
           the descriptor due again, so later polls do not hang. */
        arm_timer(p, t);
    } else {
        /* Stay readable until the client moves, like a real card. */
        struct itimerspec due = {.it_value = {.tv_sec = 0, .tv_nsec = 1}};
        timerfd_settime(p->timer_fd, 0, &due, NULL);
    }
    pthread_mutex_unlock(&p->lock);
    *revents = events;
    return 0;
}

/* Serves both close and an open that failed half-way, so each resource may be missing: descriptors
   are then -1 and pointers NULL. */
static void paced_free(paced_t* p) {
    if (p->stats_file != NULL) {
        /* The last line of the statistics, written while the file is still open. */
        write_stats(p, now_ns());
        fclose(p->stats_file);
    }
    if (p->decode_file != NULL) {
        fclose(p->decode_file);
    }
    if (p->out_fd >= 0) {
        close(p->out_fd);
    }
    if (p->timer_fd >= 0) {
        close(p->timer_fd);
    }
    if (p->lock_fd >= 0) {
        close(p->lock_fd); /* releases the flock */
    }
    free(p->in_samples);
    free(p->control_path);
    pthread_mutex_destroy(&p->lock);
    free(p);
}

static int paced_close(snd_pcm_ioplug_t* io) {
    paced_free(io->private_data);
    return 0;
}

static int paced_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    paced_t* p = io->private_data;
    snd_pcm_uframes_t avail_min = 0;
    pthread_mutex_lock(&p->lock);
    /* 0 makes ready_frames fall back to the period. */
    p->avail_min = snd_pcm_sw_params_get_avail_min(params, &avail_min) == 0 ? (int64_t)avail_min : 0;
    pthread_mutex_unlock(&p->lock);
    return 0;
}

static const snd_pcm_ioplug_callback_t paced_callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .hw_params = paced_hw_params,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
    .sw_params = paced_sw_params,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
    static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    /* put_sample and get_sample handle just these two; another format needs changes there first. */
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    static const unsigned int rates[] = {8000, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    int err;
    /* Needs the PCM that snd_pcm_ioplug_create makes. The counts 2, 2 and 8 must follow the
       arrays. Sizes are in bytes: the smallest period, 64, is 16 frames of 16-bit stereo. */
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 8, rates)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 4 << 20)) < 0) {
        return err;
    }
    return 0;
}

static int load_infile(paced_t* p, const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        SNDERR("paced: cannot open infile %s", path);
        return -ENOENT;
    }
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    p->in_samples = malloc(bytes > 0 ? (size_t)bytes : 1);
    /* Counts samples, not frames; an odd last byte is left out. */
    p->in_sample_count = bytes > 0 ? fread(p->in_samples, sizeof(int16_t), (size_t)bytes / 2, f) : 0;
    fclose(f);
    return 0;
}

/* Any scalar option as text (numbers may come unquoted). */
static const char* option_text(snd_config_t* n, char* buffer, size_t size) {
    char* text = NULL;
    /* Fails for a compound value, which the caller reports as an option without a value. */
    if (snd_config_get_ascii(n, &text) < 0) {
        return NULL;
    }
    snprintf(buffer, size, "%s", text);
    free(text);
    return buffer;
}

static int truthy(const char* text) {
    /* Anything but these four exact spellings is true, even empty text. */
    return strcmp(text, "0") != 0 && strcmp(text, "no") != 0 && strcmp(text, "off") != 0 && strcmp(text, "false") != 0;
}

/* Opens the device: options first, then the control file, the lock, the data files and the timer,
   and the ioplug PCM last. Until that PCM exists, every failure goes to `fail`, where paced_free
   releases what was acquired so far. */
SND_PCM_PLUGIN_DEFINE_FUNC(paced) {
    (void)root;
    paced_t* p = calloc(1, sizeof *p);
    if (p == NULL) {
        return -ENOMEM;
    }
    pthread_mutex_init(&p->lock, NULL);
    /* 0 is a valid descriptor, so "not open" must be -1 before the first jump to `fail`. */
    p->timer_fd = -1;
    p->lock_fd = -1;
    p->out_fd = -1;
    p->source = SOURCE_SINE;
    p->frequency = 997.0;
    /* -6 dB, a factor of about 0.501. */
    p->amplitude = pow(10.0, -6.0 / 20.0);

    const char *infile = NULL, *outfile = NULL, *decode = NULL, *stats = NULL, *lockfile = NULL;
    /* As large as `value` below, so the copies fit. */
    char infile_b[1024], outfile_b[1024], decode_b[1024], stats_b[1024], control_b[1024], lock_b[1024];
    int exclusive = 1;
    int err = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        char value[1024];
        if (snd_config_get_id(n, &id) < 0 || strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 ||
            strcmp(id, "hint") == 0) {
            continue;
        }
        if (option_text(n, value, sizeof value) == NULL) {
            SNDERR("paced: option %s needs a value", id);
            err = -EINVAL;
            goto fail;
        }
        if (strcmp(id, "ppm") == 0) {
            p->ppm = strtod(value, NULL);
        } else if (strcmp(id, "source") == 0) {
            if (strcmp(value, "sine") == 0) {
                p->source = SOURCE_SINE;
            } else if (strcmp(value, "file") == 0) {
                p->source = SOURCE_FILE;
            } else if (strcmp(value, "timecode") == 0) {
                p->source = SOURCE_TIMECODE;
            } else {
                SNDERR("paced: unknown source %s", value);
                err = -EINVAL;
                goto fail;
            }
        } else if (strcmp(id, "frequency") == 0) {
            p->frequency = strtod(value, NULL);
        } else if (strcmp(id, "level") == 0) {
            p->amplitude = pow(10.0, strtod(value, NULL) / 20.0);
        } else if (strcmp(id, "infile") == 0) {
            infile = strcpy(infile_b, value);
        } else if (strcmp(id, "outfile") == 0) {
            outfile = strcpy(outfile_b, value);
        } else if (strcmp(id, "decode") == 0) {
            decode = strcpy(decode_b, value);
        } else if (strcmp(id, "stats") == 0) {
            stats = strcpy(stats_b, value);
        } else if (strcmp(id, "control") == 0) {
            /* Copied to the heap because the path is used as long as the device is open; the
               others are needed only during the open. */
            p->control_path = strdup(strcpy(control_b, value));
        } else if (strcmp(id, "lockfile") == 0) {
            lockfile = strcpy(lock_b, value);
        } else if (strcmp(id, "exclusive") == 0) {
            exclusive = truthy(value);
        } else {
            /* Refused rather than ignored, so a misspelt option fails the open. */
            SNDERR("paced: unknown option %s", id);
            err = -EINVAL;
            goto fail;
        }
    }

    if (p->control_path != NULL) {
        /* Comes before the lock, so an unplugged device reports ENODEV even while another stream
           holds it. */
        check_control(p, now_ns(), 1);
        if (p->unplugged) {
            err = -ENODEV;
            goto fail;
        }
    }
    if (exclusive) {
        char default_lock[512];
        if (lockfile == NULL) {
            /* The name holds no direction: capture and playback opened under one name exclude each
               other unless they get separate lock files or exclusive is off. */
            snprintf(default_lock, sizeof default_lock, "/tmp/paced-pcm-%u-%s.lock", (unsigned)getuid(), name);
            lockfile = default_lock;
        }
        p->lock_fd = open(lockfile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        /* A second open fails at once with EBUSY, like a card in use. The kernel drops the lock
           when its holder dies, so a crashed test does not block the next. */
        if (p->lock_fd < 0 || flock(p->lock_fd, LOCK_EX | LOCK_NB) != 0) {
            err = -EBUSY;
            goto fail;
        }
    }
    if (p->source == SOURCE_FILE && stream == SND_PCM_STREAM_CAPTURE) {
        if (infile == NULL) {
            SNDERR("paced: source \"file\" needs infile");
            err = -EINVAL;
            goto fail;
        }
        if ((err = load_infile(p, infile)) < 0) {
            goto fail;
        }
    }
    if (outfile != NULL && stream == SND_PCM_STREAM_PLAYBACK) {
        /* Each open starts the recording afresh. */
        p->out_fd = open(outfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (p->out_fd < 0) {
            err = -errno;
            goto fail;
        }
    }
    if (decode != NULL && stream == SND_PCM_STREAM_PLAYBACK) {
        p->decode_file = fopen(decode, "we");
    }
    if (stats != NULL) {
        p->stats_file = fopen(stats, "ae"); /* every open of the device adds to it */
    }
    /* Non-blocking, so the read in paced_poll_revents returns even when nothing has expired. */
    p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timer_fd < 0) {
        err = -errno;
        goto fail;
    }

    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "paced test PCM";
    p->io.callback = &paced_callbacks;
    p->io.private_data = p;
    /* The client polls the timer for both directions, hence POLLIN for playback as well. */
    p->io.poll_fd = p->timer_fd;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    if ((err = snd_pcm_ioplug_create(&p->io, name, stream, mode)) < 0) {
        goto fail;
    }
    if ((err = set_constraints(&p->io)) < 0) {
        /* Deleting the PCM calls paced_close, which frees `p`; going to `fail` would free it
           twice. */
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;

fail:
    paced_free(p);
    return err;
}

/* Exports the versioned symbol by which alsa-lib accepts the plugin. */
SND_PCM_PLUGIN_SYMBOL(paced);
