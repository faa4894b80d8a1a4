#!/usr/bin/env bash
# sonarc's resident memory over a long run of the work that left memory held:
# channel switches from the portal simulator every 20 s between two icecast2
# mounts, an outage (the channel on a URL where nothing listens) every fifth
# switch, a burst of ten SET_PARAMETER volume changes with every switch, and a
# standard error that is read for 20 s and then left unread for 20 s (a FIFO
# whose reader stalls). sonarc plays into ALSA "null" on a temporary device
# root. RSS (VmRSS) is read once a minute and printed every ten.
#
# The reference is sonarc's own RSS at the end of the first REF_MINUTES: after
# it, what the work holds should level off.
#   sonarc_long_run_rss_kib     RSS at the end against RSS at REF_MINUTES
#   sonarc_long_run_growth_kib  RSS added after REF_MINUTES, against 2 MiB
#
#   bench/sonarc_memory.sh [PATH_TO_sonarc] [MINUTES] [REF_MINUTES]
# MINUTES is 120 and REF_MINUTES 30 by default: it takes MINUTES minutes.
set -euo pipefail

BIN=$(realpath "${1:-build/sonarc/sonarc}")
MINUTES=${2:-120}
REF=${3:-30}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sonarc-bench-scratch.sh"
SONARC_PID=""
READER_PID=""
trap 'for p in $READER_PID $SONARC_PID; do kill "$p" 2> /dev/null || true; done; peers_stop; rm -rf "$D"' EXIT

start_icecast
feed_mount /live.mp3 "anoisesrc=c=pink:r=48000:a=0.25"
feed_mount /other.mp3 "sine=frequency=440:sample_rate=48000"
LIVE=http://127.0.0.1:$ICECAST_PORT/live.mp3
OTHER=http://127.0.0.1:$ICECAST_PORT/other.mp3
DEAD=http://127.0.0.1:9/gone.mp3
start_portal_sim "$D"
PORTALCTL="$HERE/../tools/portal-sim/portalctl"
export PORTAL_CONTROL_PORT

ROOT_DIR="$D/root"
mkdir "$ROOT_DIR"
make_device_root "$ROOT_DIR" null "$(free_port)" "ws://127.0.0.1:$PORTAL_PORT" "$LIVE"
LOG="$ROOT_DIR/var/log/sonarc.log"
# Standard error on a FIFO whose read end this script holds: read by the
# reader for 20 s, then left full for 20 s.
mkfifo "$D/stderr"
exec 7<> "$D/stderr"
SONARC_ROOT="$ROOT_DIR" SONARC_NET_IF=lo "$BIN" --machine=kx1 "-c$ROOT_DIR/etc/sonarc.properties" \
  > "$D/sonarc.out" 2> "$D/stderr" 7<&- &
SONARC_PID=$!
(
  while kill -0 "$SONARC_PID" 2> /dev/null; do
    timeout 20 cat <&7 > /dev/null || true
    sleep 20
  done
) &
READER_PID=$!
for _ in $(seq 600); do grep -q "found ready BG: MAIN(300)" "$LOG" 2> /dev/null && break; sleep 0.1; done
grep -q "found ready BG: MAIN(300)" "$LOG" || { echo "sonarc did not get ready; see $LOG" >&2; exit 1; }

# One switch of the round: the channel, then the burst of settings.
switch() {
  local round="$1" url=$LIVE volume
  if [ $((round % 5)) = 4 ]; then
    url=$DEAD
  elif [ $((round % 2)) = 1 ]; then
    url=$OTHER
  fi
  "$PORTALCTL" set-channel --id "c$((round % 3))" --name "Channel" --main "$url" > /dev/null || true
  for volume in 90 80 70 60 50 60 70 80 90 100; do
    "$PORTALCTL" send SET_PARAMETER "{\"application.audio.volume\":$volume}" > /dev/null || true
  done
}

START=$(date +%s)
RSS_REF=""
RSS_END=""
ROUND=0
for minute in $(seq "$MINUTES"); do
  while [ $(($(date +%s) - START)) -lt $((minute * 60)) ]; do
    kill -0 "$SONARC_PID" 2> /dev/null || { echo "sonarc ended; see $LOG" >&2; exit 1; }
    switch "$ROUND"
    ROUND=$((ROUND + 1))
    sleep 20
  done
  RSS_END=$(status_kib "$SONARC_PID" VmRSS)
  [ "$minute" = "$REF" ] && RSS_REF=$RSS_END
  if [ $((minute % 10)) = 0 ] || [ "$minute" = "$REF" ] || [ "$minute" = "$MINUTES" ]; then
    echo "minute $minute: RSS $RSS_END KiB after $ROUND switches"
  fi
done
kill -TERM "$SONARC_PID"
wait "$SONARC_PID" || { echo "sonarc exited with status $?; see $LOG" >&2; exit 1; }
SONARC_PID=""
awk -v e="$RSS_END" -v r="$RSS_REF" -v m="$REF" 'BEGIN {
  printf "RESULT sonarc_long_run_rss_kib ours=%d ref=%d ratio=%.3f\n", e, r, e / r
  printf "RESULT sonarc_long_run_growth_kib ours=%d ref=2048 ratio=%.2f\n", e - r, (e - r) / 2048
}'
