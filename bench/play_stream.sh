#!/usr/bin/env bash
# Compares play_stream with ffmpeg playing the same live MP3 mount into the
# same PulseAudio null sink: CPU seconds per minute of audio and peak RSS.
# Starts its own PulseAudio, icecast2 and an ffmpeg source (48 kHz stereo
# 128 kbit/s MP3 of pink and brown noise, real time), all on 127.0.0.1.
#
#   bench/play_stream.sh [PATH_TO_play_stream] [SECONDS]
set -euo pipefail

BIN=${1:-build/bench/play_stream}
SECONDS_OF_AUDIO=${2:-60}
D=$(mktemp -d)
chmod 755 "$D"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/audio-peers.sh"
peers_init "$D"
trap 'peers_stop; rm -rf "$D"' EXIT

start_pulse testsink pa_out
start_icecast
feed_mount /live.mp3 "anoisesrc=c=pink:r=48000:a=0.25" "anoisesrc=c=brown:r=48000:a=0.25:seed=7" \
  "[0:a][1:a]amerge=inputs=2[a]"
URL=http://127.0.0.1:$ICECAST_PORT/live.mp3

/usr/bin/time -f '%e %U %S %M' -o "$D/ours.time" "$BIN" "$URL" "$SECONDS_OF_AUDIO" pa_out
/usr/bin/time -f '%e %U %S %M' -o "$D/ref.time" \
  ffmpeg -nostdin -v error -i "$URL" -t "$SECONDS_OF_AUDIO" -f alsa pa_out

read -r OURS_WALL OURS_USER OURS_SYS OURS_RSS < <(tail -n 1 "$D/ours.time")
read -r REF_WALL REF_USER REF_SYS REF_RSS < <(tail -n 1 "$D/ref.time")
awk -v m="$SECONDS_OF_AUDIO" \
    -v ow="$OURS_WALL" -v ou="$OURS_USER" -v os="$OURS_SYS" -v orss="$OURS_RSS" \
    -v rw="$REF_WALL" -v ru="$REF_USER" -v rs="$REF_SYS" -v rrss="$REF_RSS" 'BEGIN {
  oc = (ou + os) * 60 / m; rc = (ru + rs) * 60 / m
  printf "ours:   %.1f s wall, %.3f CPU s per audio minute, peak RSS %d KiB\n", ow, oc, orss
  printf "ffmpeg: %.1f s wall, %.3f CPU s per audio minute, peak RSS %d KiB\n", rw, rc, rrss
  printf "RESULT play_stream_cpu_s_per_audio_min ours=%.3f ref=%.3f ratio=%.2f\n", oc, rc, (rc > 0 ? oc / rc : 0)
  printf "RESULT play_stream_peak_rss_kib ours=%d ref=%d ratio=%.2f\n", orss, rrss, (rrss > 0 ? orss / rrss : 0)
}'
