#!/usr/bin/env bash
# The whole sonarc program against mpd and the ffmpeg CLI, each playing the same
# live MP3 mount through ALSA into the same private PulseAudio null sink (mpd
# with a private configuration, as bench/play_stream.sh). Starts its own
# PulseAudio, icecast2, ffmpeg sources (48 kHz stereo 128 kbit/s MP3, real
# time) and portal simulator, all on 127.0.0.1.
#
#   bench/sonarc_play.sh [PATH_TO_sonarc] [WINDOW_SECONDS] [SWITCHES] [ROUNDS]
#
# Four runs take turns, one at a time, ROUNDS (3) times, each in a fresh
# process: sonarc playing the mount (on a fresh temporary device root), sonarc
# with no channel at all (idle), mpd and ffmpeg playing the mount. A player is
# measured once the sink's monitor is above -40 dBFS; idle sonarc once its
# output stream is open on the sound server, and its monitor must show nothing
# but digital silence (peak below -90.3 dBFS), before and after the window, with the stream still open
# and running. Over a wall window of WINDOW_SECONDS (60): user+sys CPU of the
# process and of the sound server, context switches of its threads, and at the
# end peak RSS (VmHWM), private RSS (RssAnon) and threads. Prints each round,
# the medians and RESULT lines: sonarc playing against mpd (`sonarc_…_vs_mpd`)
# and ffmpeg, and idle sonarc's CPU against mpd playing
# (`sonarc_idle_cpu_s_per_min`). CPU figures are per minute of the wall window.
#
# Then (SWITCHES, 100, 0 skips them) SET_CHANNEL commands from the portal
# simulator, 3 s apart, between the mount and a second one: resident memory and
# threads after them against before. Takes about 4 × ROUNDS × (WINDOW_SECONDS +
# 15) seconds plus 3 s per switch.
set -euo pipefail

BIN=$(realpath "${1:-build/sonarc/sonarc}")
WINDOW=${2:-60}
SWITCHES=${3:-100}
ROUNDS=${4:-3}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sonarc-bench-scratch.sh"
trap 'stop_player; peers_stop; rm -rf "$D"' EXIT

start_pulse testsink pa_out
PULSE_PID=${PEER_PIDS[0]}
start_icecast
feed_mount /live.mp3 "anoisesrc=c=pink:r=48000:a=0.25" "anoisesrc=c=brown:r=48000:a=0.25:seed=7" \
  "[0:a][1:a]amerge=inputs=2[a]"
feed_mount /other.mp3 "sine=frequency=440:sample_rate=48000"
URL=http://127.0.0.1:$ICECAST_PORT/live.mp3
OTHER=http://127.0.0.1:$ICECAST_PORT/other.mp3
start_portal_sim "$D"

# Mean and peak level of half a second of the sink's monitor, in dBFS (-inf as -999).
monitor_levels() {
  ffmpeg -nostdin -hide_banner -f pulse -i testsink.monitor -t 0.5 -af volumedetect -f null - 2>&1 |
    awk '/mean_volume:/ { m = $(NF - 1); if (m == "-inf") m = -999 }
         /max_volume:/ { x = $(NF - 1); if (x == "-inf") x = -999 }
         END { print (m == "" ? -999 : m), (x == "" ? -999 : x) }'
}
monitor_level() { monitor_levels | cut -d' ' -f1; }
# The sink got nothing but zero samples (below one step of 16 bits, -90.3 dBFS).
silent() { awk -v l="$(monitor_levels | cut -d' ' -f2)" 'BEGIN { exit !(l < -90.3) }'; }
# The sound server has a stream into the sink that is not corked (open and fed).
stream_running() { pactl list sink-inputs 2> /dev/null | grep -q 'Corked: no'; }

RUN=0
# start_sonarc PLAYBACK_URL: sonarc on a fresh device root; sets PLAYER_PID and SONARC_LOG.
start_sonarc() {
  RUN=$((RUN + 1))
  local root="$D/root$RUN"
  mkdir "$root"
  make_device_root "$root" pa_out "$(free_port)" "ws://127.0.0.1:$PORTAL_PORT" "$1"
  SONARC_LOG="$root/var/log/sonarc.log"
  SONARC_ROOT="$root" SONARC_NET_IF=lo "$BIN" --machine=kx1 "-c$root/etc/sonarc.properties" \
    > "$root/sonarc.out" 2>&1 &
  PLAYER_PID=$!
}

start_player() {
  case "$1" in
    sonarc) start_sonarc "$URL" ;;
    idle) start_sonarc "" ;;
    ffmpeg) ffmpeg -nostdin -v error -i "$URL" -f alsa pa_out > "$D/ffmpeg.out" 2>&1 & PLAYER_PID=$! ;;
    mpd) start_mpd "$D/mpd" "$URL" pa_out; PLAYER_PID=$MPD_PID ;;
  esac
}

# Waits until PLAYER plays (idle: its stream is open and only silence reached the sink).
await_player() {
  local player="$1" level="" i
  for i in $(seq 60); do
    if [ "$player" = idle ]; then
      stream_running && break
    else
      level=$(monitor_level)
      loud "$level" && return 0
    fi
    sleep 0.5
  done
  if [ "$player" = idle ]; then
    stream_running || { echo "idle sonarc opened no output stream; see $SONARC_LOG" >&2; exit 1; }
    silent || { echo "idle sonarc put sound into the sink" >&2; exit 1; }
  else
    loud "$level" || { echo "$player did not play (monitor at $level dBFS)" >&2; exit 1; }
  fi
}

check_still_playing() {
  local player="$1" level
  if [ "$player" = idle ]; then
    kill -0 "$PLAYER_PID" 2> /dev/null || { echo "idle sonarc ended; see $SONARC_LOG" >&2; exit 1; }
    stream_running || { echo "idle sonarc's output stream is gone or corked" >&2; exit 1; }
    silent || { echo "idle sonarc put sound into the sink" >&2; exit 1; }
  else
    level=$(monitor_level)
    loud "$level" || { echo "$player stopped playing (monitor at $level dBFS)" >&2; exit 1; }
  fi
}

# measure PLAYER ROUND: appends "player round cpu server_cpu hwm_kib anon_kib cs_per_s threads" to $D/rows.
measure() {
  local player="$1" round="$2"
  start_player "$player"
  await_player "$player"
  sleep 2
  local cpu server cs hwm anon threads
  window_open "$PLAYER_PID" "$PULSE_PID"
  sleep "$WINDOW"
  read -r cpu server cs < <(window_close "$PLAYER_PID" "$PULSE_PID")
  hwm=$(status_kib "$PLAYER_PID" VmHWM); anon=$(status_kib "$PLAYER_PID" RssAnon)
  threads=$(status_kib "$PLAYER_PID" Threads)
  check_still_playing "$player"
  stop_player
  echo "$player $round $cpu $server $hwm $anon $cs $threads" >> "$D/rows"
}

PLAYERS=(sonarc idle mpd ffmpeg)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for round in $(seq "$ROUNDS"); do
  # Each round starts with another run, so no one always follows the same one.
  for k in 0 1 2 3; do
    measure "${PLAYERS[$(((round - 1 + k) % 4))]}" "$round"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v rounds="$ROUNDS" -v window="$WINDOW" "$MEDIAN_AWK"'
function result(name, o, r, form) {
  printf "RESULT %s ours=" form " ref=" form " ratio=%.2f\n", name, o, r, (r > 0 ? o / r : 0)
}
{ for (f = 3; f <= 8; f++) val[$1, $2, f] = $f; val[$1, $2, 9] = $3 + $4
  printf "round %d %-6s cpu %.3f server %.3f sum %.3f peak %.1f MB private %.1f MB cs/s %d threads %d\n",
         $2, $1, $3, $4, $3 + $4, $5 / 1024, $6 / 1024, $7, $8 }
END {
  split("sonarc idle mpd ffmpeg", players, " ")
  printf "\nmedians of %d rounds, %d s windows; CPU s per minute\n", rounds, window
  printf "| run | CPU | sound server CPU | sum | peak RSS MB | private RSS MB | threads | context switches/s |\n"
  printf "|---|---|---|---|---|---|---|---|\n"
  for (k = 1; k <= 4; k++) {
    p = players[k]
    for (f = 3; f <= 9; f++) m[p, f] = median(p, f)
    printf "| %s | %.3f | %.3f | %.3f | %.1f | %.1f | %d | %.0f |\n", p, m[p, 3], m[p, 4], m[p, 9],
           m[p, 5] / 1024, m[p, 6] / 1024, m[p, 8], m[p, 7]
  }
  n = split("3 cpu_s_per_audio_min 4 server_cpu_s_per_audio_min 9 total_cpu_s_per_audio_min 5 peak_rss_kib 6 private_rss_kib 8 threads 7 context_switches_per_s", names, " ")
  for (i = 1; i <= n; i += 2) {
    f = names[i]
    result("sonarc_" names[i + 1] "_vs_mpd", m["sonarc", f], m["mpd", f], f <= 4 || f == 9 ? "%.3f" : "%d")
  }
  result("sonarc_idle_cpu_s_per_min", m["idle", 3], m["mpd", 3], "%.3f")
  result("sonarc_cpu_s_per_audio_min_vs_ffmpeg", m["sonarc", 3], m["ffmpeg", 3], "%.3f")
  result("sonarc_peak_rss_kib_vs_ffmpeg", m["sonarc", 5], m["ffmpeg", 5], "%d")
}' "$D/rows"

[ "$SWITCHES" -gt 0 ] || exit 0
start_sonarc "$URL"
SONARC_PID=$PLAYER_PID
for _ in $(seq 600); do grep -q "found ready BG: MAIN(300)" "$SONARC_LOG" 2> /dev/null && break; sleep 0.1; done
grep -q "found ready BG: MAIN(300)" "$SONARC_LOG" || { echo "sonarc did not get ready; see $SONARC_LOG" >&2; exit 1; }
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
wait "$SONARC_PID" || { echo "sonarc exited with status $?; see $SONARC_LOG" >&2; exit 1; }
PLAYER_PID=""
