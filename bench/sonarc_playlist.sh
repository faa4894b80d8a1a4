#!/usr/bin/env bash
# sonarc's resident memory for a large failover playlist ($DATA/music/playlist.m3u
# naming two tone files again and again, as the fallback-track worker writes
# it: one file name a line), against the same playlist with 2 entries. Each
# playlist gets a fresh sonarc on a temporary device root with the portal
# simulator (its status reports carry the playlist's file names; the "1min"
# report comes every 5 s here); sonarc plays into ALSA "null".
# For each run: the seconds from the start until the FAILOVER_TRACKS source
# plays, the RSS once it has played SETTLE seconds (steady) and the peak
# (VmHWM) up to then. Then:
#   playlist_bytes_per_entry  steady RSS added per entry, against the bytes of
#                             an entry's own path (with its terminating zero)
#   playlist_peak_rss_kib     the peak against the steady RSS of the same run
#   playlist_steady_rss_kib   the steady RSS against the 2-entry run's
#   playlist_start_s          seconds until it plays, against the 2-entry run
#
#   bench/sonarc_playlist.sh [PATH_TO_sonarc] [ENTRIES] [SETTLE_SECONDS]
# ENTRIES is 50000 and SETTLE_SECONDS 12 by default; it takes about a minute.
set -euo pipefail

BIN=$(realpath "${1:-build/sonarc/sonarc}")
ENTRIES=${2:-50000}
SETTLE=${3:-12}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sonarc-bench-scratch.sh"
SONARC_PID=""
trap 'if [ -n "$SONARC_PID" ]; then kill "$SONARC_PID" 2> /dev/null; fi; peers_stop; rm -rf "$D"' EXIT

start_portal_sim "$D"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" -ac 2 "$D/tone-a.mp3"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=4" -ac 2 "$D/tone-b.mp3"

# run_playlist COUNT: a fresh device root and sonarc; sets START_S, STEADY_KIB,
# PEAK_KIB and PATH_BYTES (an entry's resolved path with its zero, on average).
run_playlist() {
  local count="$1" root="$D/root-$1" name=tone-a.mp3 music log started="" t0 now
  mkdir "$root"
  make_device_root "$root" null "$(free_port)" "ws://127.0.0.1:$PORTAL_PORT" ""
  music="$root/mnt/data/music"
  mkdir -p "$music"
  cp "$D/tone-a.mp3" "$D/tone-b.mp3" "$music/"
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) print (i % 2 ? "tone-b.mp3" : "tone-a.mp3") }' \
    > "$music/playlist.m3u"
  PATH_BYTES=$(( ${#music} + 1 + ${#name} + 1 ))
  log="$root/var/log/sonarc.log"
  t0=$(date +%s.%N)
  SONARC_ROOT="$root" SONARC_NET_IF=lo SONARC_TIMINGS=status.period=5s \
    "$BIN" --machine=kx1 "-c$root/etc/sonarc.properties" > "$D/sonarc-$count.out" 2>&1 &
  SONARC_PID=$!
  for _ in $(seq 900); do
    if grep -q "BG source FAILOVER_TRACKS.* started" "$log" 2> /dev/null; then
      started=1
      break
    fi
    kill -0 "$SONARC_PID" 2> /dev/null || break
    sleep 0.1
  done
  [ -n "$started" ] || { echo "the failover playlist of $count entries did not play; see $log" >&2; exit 1; }
  now=$(date +%s.%N)
  START_S=$(awk -v a="$t0" -v b="$now" 'BEGIN { printf "%.1f", b - a }')
  sleep "$SETTLE"
  STEADY_KIB=$(status_kib "$SONARC_PID" VmRSS)
  PEAK_KIB=$(status_kib "$SONARC_PID" VmHWM)
  kill -TERM "$SONARC_PID"
  wait "$SONARC_PID" || { echo "sonarc exited with status $?; see $log" >&2; exit 1; }
  SONARC_PID=""
  echo "$count entries: plays after $START_S s; RSS $STEADY_KIB KiB after $SETTLE s, peak $PEAK_KIB KiB"
}

run_playlist 2
SMALL_START=$START_S SMALL_STEADY=$STEADY_KIB
run_playlist "$ENTRIES"
awk -v n="$ENTRIES" -v path="$PATH_BYTES" -v s2="$SMALL_STEADY" -v t2="$SMALL_START" \
  -v s="$STEADY_KIB" -v p="$PEAK_KIB" -v t="$START_S" 'BEGIN {
  per = (s - s2) * 1024 / (n - 2)
  printf "RESULT playlist_bytes_per_entry ours=%.0f ref=%d ratio=%.2f\n", per, path, per / path
  printf "RESULT playlist_peak_rss_kib ours=%d ref=%d ratio=%.2f\n", p, s, p / s
  printf "RESULT playlist_steady_rss_kib ours=%d ref=%d ratio=%.2f\n", s, s2, s / s2
  printf "RESULT playlist_start_s ours=%.1f ref=%.1f ratio=%.2f\n", t, t2, t / t2
}'
