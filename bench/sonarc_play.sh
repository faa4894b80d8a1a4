#!/usr/bin/env bash
# sonarc playing a live MP3 mount into a PulseAudio null sink, against ffmpeg
# and mpd playing the same mount into the same sink (as bench/play_stream.sh):
# CPU seconds per minute of audio, taken from sonarc's READY on (from mpd's
# first second of playing), and peak RSS.
# Then SWITCHES SET_CHANNEL commands from the portal simulator, 3 s apart,
# between the mount and a second one: resident memory and threads after them
# against before. Starts its own PulseAudio, icecast2, ffmpeg sources (48 kHz
# stereo 128 kbit/s MP3, real time) and portal simulator, all on 127.0.0.1.
# Run by hand; it takes SECONDS three times plus 3 s per switch.
#
#   bench/sonarc_play.sh [PATH_TO_sonarc] [SECONDS] [SWITCHES]
set -euo pipefail

BIN=$(realpath "${1:-build/sonarc/sonarc}")
SECONDS_OF_AUDIO=${2:-60}
SWITCHES=${3:-100}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
D=$(mktemp -d)
chmod 755 "$D"
source "$HERE/../scripts/audio-peers.sh"
source "$HERE/../scripts/device-root.sh"
source "$HERE/playback-bench.sh"
peers_init "$D"
SONARC_PID=""
MPD_PID=""
trap 'for pid in $SONARC_PID $MPD_PID; do kill "$pid" 2> /dev/null; done; peers_stop; rm -rf "$D"' EXIT

start_pulse testsink pa_out
start_icecast
feed_mount /live.mp3 "anoisesrc=c=pink:r=48000:a=0.25" "anoisesrc=c=brown:r=48000:a=0.25:seed=7" \
  "[0:a][1:a]amerge=inputs=2[a]"
feed_mount /other.mp3 "sine=frequency=440:sample_rate=48000"
URL=http://127.0.0.1:$ICECAST_PORT/live.mp3
OTHER=http://127.0.0.1:$ICECAST_PORT/other.mp3

ROOT_DIR="$D/root"
mkdir "$ROOT_DIR"
start_portal_sim "$D"
make_device_root "$ROOT_DIR" pa_out "$(free_port)" "ws://127.0.0.1:$PORTAL_PORT" "$URL"
LOG="$ROOT_DIR/var/log//sonarc.log"

SONARC_ROOT="$ROOT_DIR" SONARC_NET_IF=lo "$BIN" --machine=kx1 "-c$ROOT_DIR/etc/sonarc.properties" \
  > "$D/sonarc.out" 2>&1 &
SONARC_PID=$!
for _ in $(seq 600); do grep -q "found ready BG: MAIN(300)" "$LOG" 2> /dev/null && break; sleep 0.1; done
grep -q "found ready BG: MAIN(300)" "$LOG" || { echo "sonarc did not get ready; see $LOG" >&2; exit 1; }

START_TICKS=$(cpu_ticks "$SONARC_PID")
sleep "$SECONDS_OF_AUDIO"
OURS_CPU=$(awk -v a="$START_TICKS" -v b="$(cpu_ticks "$SONARC_PID")" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { print (b - a) / hz }')
OURS_RSS=$(status_kib "$SONARC_PID" VmHWM)

/usr/bin/time -f '%e %U %S %M' -o "$D/ref.time" \
  ffmpeg -nostdin -v error -i "$URL" -t "$SECONDS_OF_AUDIO" -f alsa pa_out
read -r _ REF_USER REF_SYS REF_RSS < <(tail -n 1 "$D/ref.time")

start_mpd "$D/mpd" "$URL" pa_out
for _ in $(seq 100); do [ "$(mpd_status state)" = play ] && break; sleep 0.1; done
sleep 1
MPD_START=$(cpu_ticks "$MPD_PID")
MPD_ELAPSED=$(mpd_status elapsed)
sleep "$SECONDS_OF_AUDIO"
MPD_CPU=$(awk -v a="$MPD_START" -v b="$(cpu_ticks "$MPD_PID")" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { print (b - a) / hz }')
MPD_RSS=$(status_kib "$MPD_PID" VmHWM)
# mpd must have played the whole window (its elapsed time is that of the stream).
awk -v a="${MPD_ELAPSED:-0}" -v b="$(mpd_status elapsed)" -v m="$SECONDS_OF_AUDIO" 'BEGIN { exit !(b - a >= m - 1) }' ||
  { echo "mpd did not play the window; see $D/mpd/log" >&2; exit 1; }
kill "$MPD_PID"; wait "$MPD_PID" || true
MPD_PID=""

awk -v m="$SECONDS_OF_AUDIO" -v oc="$OURS_CPU" -v orss="$OURS_RSS" -v ru="$REF_USER" -v rs="$REF_SYS" \
    -v rrss="$REF_RSS" -v mc="$MPD_CPU" -v mrss="$MPD_RSS" '
function result(name, o, r, form) {
  printf "RESULT %s ours=" form " ref=" form " ratio=%.2f\n", name, o, r, (r > 0 ? o / r : 0)
}
BEGIN {
  o = oc * 60 / m; f = (ru + rs) * 60 / m; p = mc * 60 / m
  printf "sonarc: %.3f CPU s per audio minute, peak RSS %d KiB\n", o, orss
  printf "ffmpeg: %.3f CPU s per audio minute, peak RSS %d KiB\n", f, rrss
  printf "mpd:    %.3f CPU s per audio minute, peak RSS %d KiB\n", p, mrss
  result("sonarc_cpu_s_per_audio_min_vs_ffmpeg", o, f, "%.3f")
  result("sonarc_peak_rss_kib_vs_ffmpeg", orss, rrss, "%d")
  result("sonarc_cpu_s_per_audio_min_vs_mpd", o, p, "%.3f")
  result("sonarc_peak_rss_kib_vs_mpd", orss, mrss, "%d")
}'

BEFORE_RSS=$(status_kib "$SONARC_PID" VmRSS)
BEFORE_THREADS=$(status_kib "$SONARC_PID" Threads)
PORTALCTL="$HERE/../tools/portal-sim/portalctl"
for i in $(seq "$SWITCHES"); do
  if [ $((i % 2)) = 1 ]; then
    PORTAL_CONTROL_PORT=$PORTAL_CONTROL_PORT "$PORTALCTL" set-channel --id other --name Other --main "$OTHER" > /dev/null
  else
    PORTAL_CONTROL_PORT=$PORTAL_CONTROL_PORT "$PORTALCTL" set-channel --id live --name Live --main "$URL" > /dev/null
  fi
  sleep 3
done
AFTER_RSS=$(status_kib "$SONARC_PID" VmRSS)
AFTER_THREADS=$(status_kib "$SONARC_PID" Threads)
awk -v a="$AFTER_RSS" -v b="$BEFORE_RSS" -v at="$AFTER_THREADS" -v bt="$BEFORE_THREADS" 'BEGIN {
  printf "RESULT sonarc_switch_rss_kib ours=%d ref=%d ratio=%.2f\n", a, b, (b > 0 ? a / b : 0)
  printf "RESULT sonarc_switch_threads ours=%d ref=%d ratio=%.2f\n", at, bt, (bt > 0 ? at / bt : 0)
}'
kill -TERM "$SONARC_PID"
wait "$SONARC_PID" || { echo "sonarc exited with status $?; see $LOG" >&2; exit 1; }
SONARC_PID=""
