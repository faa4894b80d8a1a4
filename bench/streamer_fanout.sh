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
source "$(dirname "${BASH_SOURCE[0]}")/fanout_results.sh"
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

fanout_results "$D" "$SECONDS_OF_AUDIO" streamer streamer_fanout_growth
