#!/usr/bin/env bash
# sonarc playing a live MP3 mount into a PulseAudio null sink, against ffmpeg
# playing the same mount into the same sink (as bench/play_stream.sh): CPU
# seconds per minute of audio, taken from sonarc's READY on, and peak RSS.
# Then SWITCHES SET_CHANNEL commands from the portal simulator, 3 s apart,
# between the mount and a second one: resident memory and threads after them
# against before. Starts its own PulseAudio, icecast2, ffmpeg sources (48 kHz
# stereo 128 kbit/s MP3, real time) and portal simulator, all on 127.0.0.1.
# Run by hand; it takes SECONDS twice plus 3 s per switch.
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
peers_init "$D"
SONARC_PID=""
trap '[ -n "$SONARC_PID" ] && kill "$SONARC_PID" 2> /dev/null; peers_stop; rm -rf "$D"' EXIT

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

ticks() { # utime + stime of a process, in clock ticks
  awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
status_value() { # the number of a line of /proc/<pid>/status
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}
START_TICKS=$(ticks "$SONARC_PID")
sleep "$SECONDS_OF_AUDIO"
OURS_CPU=$(awk -v a="$START_TICKS" -v b="$(ticks "$SONARC_PID")" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { print (b - a) / hz }')
OURS_RSS=$(status_value "$SONARC_PID" VmHWM)

/usr/bin/time -f '%e %U %S %M' -o "$D/ref.time" \
  ffmpeg -nostdin -v error -i "$URL" -t "$SECONDS_OF_AUDIO" -f alsa pa_out
read -r _ REF_USER REF_SYS REF_RSS < <(tail -n 1 "$D/ref.time")

awk -v m="$SECONDS_OF_AUDIO" -v oc="$OURS_CPU" -v orss="$OURS_RSS" -v ru="$REF_USER" -v rs="$REF_SYS" \
    -v rrss="$REF_RSS" 'BEGIN {
  o = oc * 60 / m; r = (ru + rs) * 60 / m
  printf "sonarc: %.3f CPU s per audio minute, peak RSS %d KiB\n", o, orss
  printf "ffmpeg: %.3f CPU s per audio minute, peak RSS %d KiB\n", r, rrss
  printf "RESULT sonarc_cpu_s_per_audio_min ours=%.3f ref=%.3f ratio=%.2f\n", o, r, (r > 0 ? o / r : 0)
  printf "RESULT sonarc_peak_rss_kib ours=%d ref=%d ratio=%.2f\n", orss, rrss, (rrss > 0 ? orss / rrss : 0)
}'

BEFORE_RSS=$(status_value "$SONARC_PID" VmRSS)
BEFORE_THREADS=$(status_value "$SONARC_PID" Threads)
PORTALCTL="$HERE/../tools/portal-sim/portalctl"
for i in $(seq "$SWITCHES"); do
  if [ $((i % 2)) = 1 ]; then
    PORTAL_CONTROL_PORT=$PORTAL_CONTROL_PORT "$PORTALCTL" set-channel --id other --name Other --main "$OTHER" > /dev/null
  else
    PORTAL_CONTROL_PORT=$PORTAL_CONTROL_PORT "$PORTALCTL" set-channel --id live --name Live --main "$URL" > /dev/null
  fi
  sleep 3
done
AFTER_RSS=$(status_value "$SONARC_PID" VmRSS)
AFTER_THREADS=$(status_value "$SONARC_PID" Threads)
awk -v a="$AFTER_RSS" -v b="$BEFORE_RSS" -v at="$AFTER_THREADS" -v bt="$BEFORE_THREADS" 'BEGIN {
  printf "RESULT sonarc_switch_rss_kib ours=%d ref=%d ratio=%.2f\n", a, b, (b > 0 ? a / b : 0)
  printf "RESULT sonarc_switch_threads ours=%d ref=%d ratio=%.2f\n", at, bt, (bt > 0 ? at / bt : 0)
}'
kill -TERM "$SONARC_PID"
wait "$SONARC_PID" || { echo "sonarc exited with status $?; see $LOG" >&2; exit 1; }
SONARC_PID=""
