#!/usr/bin/env bash
# Start-up check of the whole playback road: do the first seconds reach the
# sink whole? Same peers as play_stream.sh (private PulseAudio null sink,
# icecast2 with a live 48 kHz stereo 128 kbit/s MP3 mount of pink and brown
# noise, all on 127.0.0.1). Each run records the sink's monitor from before the
# player starts, finds the first sound (a 10 ms block whose peak reaches
# -60 dBFS) and counts the silent 10 ms blocks in the SECONDS that follow it.
#
#   bench/play_stream_startup.sh [PATH_TO_play_stream] [RUNS] [SECONDS]
#
# play_stream and mpd (the reference) take turns, RUNS (5) times each, every
# start on a new connection to the mount. Prints each run and
# RESULT play_stream_startup_dropout_s with the worst run of each player.
set -euo pipefail

BIN=$(realpath "${1:-build/bench/play_stream}")
RUNS=${2:-5}
SECONDS_AFTER=${3:-3}
D=$(mktemp -d)
chmod 755 "$D"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/audio-peers.sh"
source "$(dirname "${BASH_SOURCE[0]}")/playback-bench.sh"
peers_init "$D"
PLAYER_PID=""
REC_PID=""
stop_pid() {
  if [ -n "$1" ]; then
    kill "$1" 2> /dev/null || true
    wait "$1" 2> /dev/null || true
  fi
}
stop_run() {
  stop_pid "$PLAYER_PID"; PLAYER_PID=""
  stop_pid "$REC_PID"; REC_PID=""
}
trap 'stop_run; peers_stop; rm -rf "$D"' EXIT

start_pulse testsink pa_out
start_icecast
feed_mount /live.mp3 "anoisesrc=c=pink:r=48000:a=0.25" "anoisesrc=c=brown:r=48000:a=0.25:seed=7" \
  "[0:a][1:a]amerge=inputs=2[a]"
URL=http://127.0.0.1:$ICECAST_PORT/live.mp3
# A stream of zeros with a short latency keeps the sink running in real time:
# an idle null sink gives its monitor nothing, and one driven by a long-latency
# stream renders ahead in large blocks, so a gap in a player's stream would
# vanish from the recording or show where there is none.
pacat -d testsink --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 /dev/zero 2> "$D/bed.log" &
PEER_PIDS+=("$!")

# analyse RAW SECONDS: reads 48 kHz stereo S16LE. A block of 10 ms is silent
# when its peak is below -60 dBFS. Prints "first_s dropout_s stretches gaps"
# (first sound in s from the start of the recording; gaps as
# start_ms+length_ms after the first sound), or "-1" while the recording does
# not yet reach SECONDS past the first sound.
analyse() {
  /usr/bin/python3 - "$1" "$2" << 'PY'
import array, sys
path, after = sys.argv[1], float(sys.argv[2])
BLOCK = 2 * 480  # 10 ms of 48 kHz stereo
QUIET = 33       # -60 dBFS of 32768
samples = array.array("h")
with open(path, "rb") as f:
    data = f.read()
samples.frombytes(data[: len(data) // (2 * BLOCK) * 2 * BLOCK])
blocks = len(samples) // BLOCK

def loud(b):
    s = samples[b * BLOCK : (b + 1) * BLOCK]
    return max(s) >= QUIET or min(s) <= -QUIET

first = next((b for b in range(blocks) if loud(b)), None)
wanted = int(round(after * 100))
if first is None or blocks < first + wanted:
    print(-1)
    sys.exit()
gaps, start = [], None
for b in range(first, first + wanted):
    if not loud(b):
        start = b if start is None else start
    elif start is not None:
        gaps.append((start, b - start))
        start = None
if start is not None:
    gaps.append((start, first + wanted - start))
print("%.2f %.2f %d %s" % (first / 100.0, sum(n for _, n in gaps) / 100.0, len(gaps),
      ",".join("%d+%d" % ((s - first) * 10, n * 10) for s, n in gaps) or "-"))
PY
}

start_player() {
  case "$1" in
    ours) "$BIN" "$URL" 60 pa_out > "$D/ours.out" 2>&1 & PLAYER_PID=$! ;;
    mpd) rm -rf "$D/mpd"; start_mpd "$D/mpd" "$URL" pa_out; PLAYER_PID=$MPD_PID ;;
  esac
}

# run PLAYER N: records the monitor from before the start; appends
# "player n first_s dropout_s stretches gaps" to $D/rows.
run() {
  local player="$1" n="$2" raw="$D/monitor.raw" result="-1" i
  parec -d testsink.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 > "$raw" 2> "$D/parec.log" &
  REC_PID=$!
  sleep 0.5
  start_player "$player"
  for i in $(seq 120); do
    sleep 0.5
    result=$(analyse "$raw" "$SECONDS_AFTER")
    [ "$result" != "-1" ] && break
  done
  stop_run
  [ "$result" != "-1" ] || { echo "$player did not play $SECONDS_AFTER s within 60 s" >&2; exit 1; }
  echo "$player $n $result" >> "$D/rows"
  echo "$result" | awk -v p="$player" -v n="$n" '{
    printf "run %d %-4s first sound %5.2f s after the recording began; %.2f s of dropouts in %d stretches", n, p, $1, $2, $3
    if ($3 > 0) printf " (ms after the first sound+length: %s)", $4
    printf "\n" }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for n in $(seq "$RUNS"); do
  # Alternate who starts first, so that neither always follows the other.
  if [ $((n % 2)) -eq 1 ]; then run ours "$n"; run mpd "$n"; else run mpd "$n"; run ours "$n"; fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v seconds="$SECONDS_AFTER" '
{ if (!($1 in worst) || $4 > worst[$1]) worst[$1] = $4; runs[$1]++; if ($4 > 0) bad[$1]++ }
END {
  for (p in worst) printf "%s: %d of %d runs with dropouts in the %d s after the first sound, worst %.2f s\n",
                          p, bad[p] + 0, runs[p], seconds, worst[p]
  o = worst["ours"]; r = worst["mpd"]
  # Both without dropouts count as equal; ours with some against none as infinitely worse.
  ratio = r > 0 ? sprintf("%.2f", o / r) : (o > 0 ? "inf" : "1.00")
  printf "RESULT play_stream_startup_dropout_s ours=%.2f ref=%.2f ratio=%s\n", o, r, ratio
}' "$D/rows"
