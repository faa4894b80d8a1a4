#!/usr/bin/env bash
# Compares streamer_fanout with ffmpeg's tee muxer: both capture the same
# paced 48 kHz sine, encode it once as 128 kbit/s MP3 and send it as MPEG-TS
# to 1, then 4 UDP ports on 127.0.0.1, each configuration for SECONDS in a
# process of its own. Prints CPU seconds per audio minute, the peak RSS at
# 4 outputs, and how CPU grows from 1 to 4 outputs.
#
#   bench/streamer_fanout.sh [PATH_TO_streamer_fanout] [SECONDS]
set -euo pipefail

BIN=${1:-build/bench/streamer_fanout}
SECONDS_OF_AUDIO=${2:-60}
D=$(mktemp -d)
chmod 755 "$D"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/audio-peers.sh"
peers_init "$D"
trap 'peers_stop; rm -rf "$D"' EXIT
start_pulse testsink pa_out pa_sine

start_udp_drain 4
PORT=("${UDP_PORTS[@]}")

measure() { # NAME COMMAND...: runs it under /usr/bin/time into $D/NAME.time
  local name=$1; shift
  /usr/bin/time -f '%e %U %S %M' -o "$D/$name.time" "$@"
}
ours_urls() { local n=$1 i; for ((i = 0; i < n; i++)); do echo "udp://127.0.0.1:${PORT[$i]}"; done; }
tee_target() {
  local n=$1 i out=""
  for ((i = 0; i < n; i++)); do out+="${out:+|}[f=mpegts]udp://127.0.0.1:${PORT[$i]}"; done
  echo "$out"
}
for n in 1 4; do
  # shellcheck disable=SC2046
  measure "ours$n" "$BIN" pa_sine "$SECONDS_OF_AUDIO" $(ours_urls "$n") > "$D/ours$n.log" 2>&1
  measure "ref$n" ffmpeg -nostdin -v error -f alsa -i pa_sine -t "$SECONDS_OF_AUDIO" \
    -c:a libmp3lame -b:a 128k -map 0:a -f tee "$(tee_target "$n")"
done

fields() { tail -n 1 "$D/$1.time"; }
awk -v m="$SECONDS_OF_AUDIO" -v o1="$(fields ours1)" -v o4="$(fields ours4)" -v r1="$(fields ref1)" \
    -v r4="$(fields ref4)" 'BEGIN {
  split(o1, a); split(o4, b); split(r1, c); split(r4, d)
  oc1 = (a[2] + a[3]) * 60 / m; oc4 = (b[2] + b[3]) * 60 / m
  rc1 = (c[2] + c[3]) * 60 / m; rc4 = (d[2] + d[3]) * 60 / m
  og = oc1 > 0 ? oc4 / oc1 : 0; rg = rc1 > 0 ? rc4 / rc1 : 0
  printf "ours:   1 output %.3f, 4 outputs %.3f CPU s per audio minute, peak RSS %d KiB\n", oc1, oc4, b[4]
  printf "ffmpeg: 1 output %.3f, 4 outputs %.3f CPU s per audio minute, peak RSS %d KiB\n", rc1, rc4, d[4]
  printf "RESULT streamer_1out_cpu_s_per_min ours=%.3f ref=%.3f ratio=%.2f\n", oc1, rc1, (rc1 > 0 ? oc1 / rc1 : 0)
  printf "RESULT streamer_4out_cpu_s_per_min ours=%.3f ref=%.3f ratio=%.2f\n", oc4, rc4, (rc4 > 0 ? oc4 / rc4 : 0)
  printf "RESULT streamer_4out_rss_kb ours=%d ref=%d ratio=%.2f\n", b[4], d[4], (d[4] > 0 ? b[4] / d[4] : 0)
  printf "RESULT streamer_fanout_growth ours=%.3f ref=%.3f ratio=%.2f\n", og, rg, (rg > 0 ? og / rg : 0)
}'
