#!/usr/bin/env bash
# Compares three players of the same live MP3 mount, each playing through ALSA
# into the same private PulseAudio null sink: play_stream (the whole playback
# road), mpd (with a private configuration, never the system service) and the
# ffmpeg CLI. Starts its own PulseAudio, icecast2 and an ffmpeg source (48 kHz
# stereo 128 kbit/s MP3 of pink and brown noise, real time), all on 127.0.0.1.
#
#   bench/play_stream.sh [PATH_TO_play_stream] [WINDOW_SECONDS] [ROUNDS]
#
# Players take turns, one at a time, ROUNDS (3) times. Each one plays until the
# sink's monitor is above -40 dBFS, then is measured over a wall window of
# WINDOW_SECONDS (30): user+sys CPU of its process and of the sound server,
# context switches of all its threads, and at the end peak RSS (VmHWM) and
# private RSS (RssAnon). The monitor must still be loud after the window, else
# the run fails. Prints each round, the medians and RESULT lines against mpd and
# against ffmpeg; CPU figures are per minute of audio (wall window).
set -euo pipefail

BIN=$(realpath "${1:-build/bench/play_stream}")
WINDOW=${2:-30}
ROUNDS=${3:-3}
D=$(mktemp -d)
chmod 755 "$D"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/audio-peers.sh"
source "$(dirname "${BASH_SOURCE[0]}")/playback-bench.sh"
peers_init "$D"
trap 'stop_player; peers_stop; rm -rf "$D"' EXIT

start_pulse testsink pa_out
PULSE_PID=${PEER_PIDS[0]}
start_icecast
feed_mount /live.mp3 "anoisesrc=c=pink:r=48000:a=0.25" "anoisesrc=c=brown:r=48000:a=0.25:seed=7" \
  "[0:a][1:a]amerge=inputs=2[a]"
URL=http://127.0.0.1:$ICECAST_PORT/live.mp3

# Mean level of half a second of the sink's monitor, in dBFS (-inf as -999).
monitor_level() {
  ffmpeg -nostdin -hide_banner -f pulse -i testsink.monitor -t 0.5 -af volumedetect -f null - 2>&1 |
    awk '/mean_volume:/ { v = $(NF - 1); if (v == "-inf") v = -999; print v; found = 1 }
         END { if (!found) print -999 }'
}


start_player() {
  case "$1" in
    ours) "$BIN" "$URL" 1000000 pa_out > "$D/ours.out" 2>&1 & PLAYER_PID=$! ;;
    ffmpeg) ffmpeg -nostdin -v error -i "$URL" -f alsa pa_out > "$D/ffmpeg.out" 2>&1 & PLAYER_PID=$! ;;
    mpd) start_mpd "$D/mpd" "$URL" pa_out; PLAYER_PID=$MPD_PID ;;
  esac
}

# measure PLAYER ROUND: appends "player round cpu server_cpu hwm_kib anon_kib cs_per_s" to $D/rows.
measure() {
  local player="$1" round="$2" level="" i
  start_player "$player"
  for i in $(seq 60); do
    level=$(monitor_level)
    loud "$level" && break
    sleep 0.5
  done
  loud "$level" || { echo "$player did not play (monitor at $level dBFS)" >&2; exit 1; }
  sleep 2
  local cpu server cs hwm anon
  window_open "$PLAYER_PID" "$PULSE_PID"
  sleep "$WINDOW"
  read -r cpu server cs < <(window_close "$PLAYER_PID" "$PULSE_PID")
  hwm=$(status_kib "$PLAYER_PID" VmHWM); anon=$(status_kib "$PLAYER_PID" RssAnon)
  level=$(monitor_level)
  loud "$level" || { echo "$player stopped playing (monitor at $level dBFS)" >&2; exit 1; }
  stop_player
  echo "$player $round $cpu $server $hwm $anon $cs" >> "$D/rows"
}

PLAYERS=(ours mpd ffmpeg)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for round in $(seq "$ROUNDS"); do
  # Each round starts with another player, so no one always follows the same one.
  for k in 0 1 2; do
    measure "${PLAYERS[$(((round - 1 + k) % 3))]}" "$round"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v rounds="$ROUNDS" -v window="$WINDOW" "$MEDIAN_AWK"'
{ for (f = 3; f <= 7; f++) val[$1, $2, f] = $f; val[$1, $2, 8] = $3 + $4
  printf "round %d %-6s cpu %.3f server %.3f sum %.3f peak %.1f MB private %.1f MB cs/s %d\n",
         $2, $1, $3, $4, $3 + $4, $5 / 1024, $6 / 1024, $7 }
END {
  split("ours mpd ffmpeg", players, " ")
  printf "\nmedians of %d rounds, %d s windows; CPU s per audio minute\n", rounds, window
  printf "| player | CPU | sound server CPU | sum | peak RSS MB | private RSS MB | context switches/s |\n"
  printf "|---|---|---|---|---|---|---|\n"
  for (k = 1; k <= 3; k++) {
    p = players[k]
    for (f = 3; f <= 8; f++) m[p, f] = median(p, f)
    printf "| %s | %.3f | %.3f | %.3f | %.1f | %.1f | %.0f |\n", p, m[p, 3], m[p, 4], m[p, 8],
           m[p, 5] / 1024, m[p, 6] / 1024, m[p, 7]
  }
  split("3 cpu_s_per_audio_min 4 server_cpu_s_per_audio_min 8 total_cpu_s_per_audio_min 5 peak_rss_kib 6 private_rss_kib 7 context_switches_per_s", names, " ")
  for (k = 2; k <= 3; k++) {
    ref = players[k]
    for (i = 1; i <= 12; i += 2) {
      f = names[i]; o = m["ours", f]; r = m[ref, f]
      form = f <= 4 || f == 8 ? "%.3f" : "%d"
      printf "RESULT play_%s_vs_%s ours=" form " ref=" form " ratio=%.2f\n", names[i + 1], ref, o, r, (r > 0 ? o / r : 0)
    }
  }
}' "$D/rows"
