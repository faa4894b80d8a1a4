#!/usr/bin/env bash
# Compares vela-streamer with ffmpeg's tee muxer on the same work: capture
# a paced 48 kHz stereo sine from the test PCM, encode it once as 128 kbit/s
# MP3 and send it as MPEG-TS to 1, then 4 UDP ports on 127.0.0.1, SECONDS of
# audio per run. The PCM opens exclusively, so the runs go one after another.
# Prints CPU seconds per minute of streaming, the peak RSS at 4 outputs, and
# how CPU grows from 1 to 4 outputs.
#
#   bench/streamer_cli.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

BUILD=${1:-build}
SECONDS_OF_AUDIO=${2:-60}
BIN="$BUILD/libvela/demos/streamer/vela-streamer"
PACED="$(cd "$BUILD" && pwd)/libvela/tests/support/alsa/libasound_module_pcm_paced.so"
for needed in "$BIN" "$PACED"; do
  [ -e "$needed" ] || { echo "missing $needed: build the project with its tests first" >&2; exit 1; }
done
D=$(mktemp -d)
chmod 755 "$D"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/audio-peers.sh"
source "$(dirname "${BASH_SOURCE[0]}")/fanout_results.sh"
peers_init "$D"
trap 'peers_stop; rm -rf "$D"' EXIT

cat > "$D/asoundrc" << ALSA
pcm_type.paced { lib "$PACED" }
pcm.cap { type paced source "sine" frequency 1000 lockfile "$D/cap.lock" }
ALSA
export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$D/asoundrc"
start_udp_drain 4

measure() { # NAME COMMAND...: runs it under /usr/bin/time into $D/NAME.time
  local name=$1; shift
  /usr/bin/time -f '%e %U %S %M' -o "$D/$name.time" "$@" > "$D/$name.log" 2>&1 || true
}
ours_outputs() {
  local n=$1 i
  for ((i = 0; i < n; i++)); do echo "-O udp://127.0.0.1:${UDP_PORTS[$i]} -f mpegts"; done
}
tee_target() {
  local n=$1 i out=""
  for ((i = 0; i < n; i++)); do out+="${out:+|}[f=mpegts]udp://127.0.0.1:${UDP_PORTS[$i]}"; done
  echo "$out"
}
for n in 1 4; do
  # vela-streamer runs until it is killed; ffmpeg stops after SECONDS of audio.
  # shellcheck disable=SC2046
  measure "ours$n" timeout -s TERM "$SECONDS_OF_AUDIO" "$BIN" -d cap -b 4096 -e MP3 48000 stereo -o b=128000 \
    $(ours_outputs "$n")
  measure "ref$n" timeout -s TERM "$((SECONDS_OF_AUDIO + 30))" ffmpeg -nostdin -v error -f alsa -ar 48000 -ac 2 \
    -i cap -t "$SECONDS_OF_AUDIO" -c:a libmp3lame -b:a 128k -map 0:a -f tee "$(tee_target "$n")"
done
# A run that failed would look cheap.
for run in ours1 ours4; do
  grep -q "^Status: UP" "$D/$run.log" || { echo "$run did not stream:" >&2; cat "$D/$run.log" >&2; exit 1; }
done
for run in ref1 ref4; do
  [ ! -s "$D/$run.log" ] || { echo "$run failed:" >&2; cat "$D/$run.log" >&2; exit 1; }
done

fanout_results "$D" "$SECONDS_OF_AUDIO" streamer_cli streamer_cli_growth_1to4
