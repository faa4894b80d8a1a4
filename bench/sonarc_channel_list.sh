#!/usr/bin/env bash
# sonarc's resident memory for a large SET_CHANNEL_LIST from the portal
# simulator, against the size of the list file it writes: the peak above the
# idle RSS while the list is handled, and what stays above it afterwards.
# Then a second list of as many channels replaces the first. Starts its own
# portal simulator; sonarc plays nothing (ALSA "null").
# Run by hand; it takes about half a minute.
#
#   bench/sonarc_channel_list.sh [PATH_TO_sonarc] [CHANNELS]
set -euo pipefail

BIN=$(realpath "${1:-build/sonarc/sonarc}")
CHANNELS=${2:-10000}
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sonarc-bench-scratch.sh"
SONARC_PID=""
trap 'if [ -n "$SONARC_PID" ]; then kill "$SONARC_PID" 2> /dev/null; fi; peers_stop; rm -rf "$D"' EXIT

ROOT_DIR="$D/root"
mkdir "$ROOT_DIR"
start_portal_sim "$D"
make_device_root "$ROOT_DIR" null "$(free_port)" "ws://127.0.0.1:$PORTAL_PORT" ""
LOG="$ROOT_DIR/var/log//sonarc.log"
LIST_FILE="$ROOT_DIR/mnt/data/conf/channel_list.json"

SONARC_ROOT="$ROOT_DIR" SONARC_NET_IF=lo "$BIN" --machine=kx1 "-c$ROOT_DIR/etc/sonarc.properties" \
  > "$D/sonarc.out" 2>&1 &
SONARC_PID=$!
for _ in $(seq 300); do grep -q "successful ANNOUNCE" "$LOG" 2> /dev/null && break; sleep 0.1; done
grep -q "successful ANNOUNCE" "$LOG" || { echo "sonarc did not announce; see $LOG" >&2; exit 1; }
sleep 3 # settled: the first reports and names files are written

# Channels as the portal sends them: an id, a name and two stream URLs each.
make_request() { # VERSION NAME_PREFIX
  /usr/bin/python3 - "$CHANNELS" "$1" "$2" << 'PY'
import json, sys
count, version, prefix = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
channels = [{"id": f"c{i}", "name": f"{prefix} {i}", "mainUrl": f"http://s{i % 97}.example.net/{i}.mp3",
             "fallbackUrl": f"http://b{i % 89}.example.net/{i}.mp3"} for i in range(count)]
print(json.dumps({"operation": "SET_CHANNEL_LIST", "data": {"version": version, "channels": channels},
                  "timeoutMs": 60000}))
PY
}

# send_list NAME VERSION NAME_PREFIX: one list; prints its RESULT lines.
send_list() {
  local name="$1" before peak after answer file_kib
  make_request "$2" "$3" > "$D/request.json"
  before=$(status_kib "$SONARC_PID" VmRSS)
  echo 5 > "/proc/$SONARC_PID/clear_refs" # the peak counts from here
  answer=$(curl -s -m 120 --data-binary "@$D/request.json" "http://127.0.0.1:$PORTAL_CONTROL_PORT/request")
  case "$answer" in
    *'"result": "OK"'* | *'"result":"OK"'*) ;;
    *) echo "SET_CHANNEL_LIST was not accepted: $(echo "$answer" | head -c 300)" >&2; exit 1 ;;
  esac
  peak=$(status_kib "$SONARC_PID" VmHWM)
  sleep 2
  after=$(status_kib "$SONARC_PID" VmRSS)
  file_kib=$(( $(stat -c %s "$LIST_FILE") / 1024 ))
  awk -v name="$name" -v b="$before" -v p="$peak" -v a="$after" -v f="$file_kib" -v n="$CHANNELS" 'BEGIN {
    printf "%s: RSS before %d KiB, peak %d KiB, after %d KiB; list file %d KiB (%d channels)\n", name, b, p, a, f, n
    printf "RESULT sonarc_%s_peak_rss_growth_kib ours=%d ref=%d ratio=%.2f\n", name, p - b, f, (p - b) / f
    printf "RESULT sonarc_%s_kept_rss_kib ours=%d ref=%d ratio=%.2f\n", name, a - b, f, (a - b) / f
  }'
}

send_list channel_list 1000 Channel
send_list channel_list_replaced 1001 Station
kill -TERM "$SONARC_PID"
wait "$SONARC_PID" || { echo "sonarc exited with status $?; see $LOG" >&2; exit 1; }
SONARC_PID=""
