# Helpers of the playback benchmarks: figures of a process from /proc, and mpd
# as a reference player (a private configuration in DIR, never the system
# service, its control port on a free 127.0.0.1 port). Sourced after
# scripts/audio-peers.sh (free_port):
#   cpu_ticks PID           # user+sys clock ticks of the whole process
#   status_kib PID KEY      # a line of /proc/PID/status ("VmHWM", "Threads")
#   context_switches PID    # voluntary and involuntary, of the process's live threads
#   window_open PID SERVER_PID, later window_close PID SERVER_PID
#                           # "cpu server cs" over the wall time between them: CPU of
#                           # the process and of the sound server in s per minute,
#                           # the process's context switches per second
#   stop_player             # stops PLAYER_PID, if any, and clears it
#   MEDIAN_AWK              # awk function median(p, f) of val[p, 1..rounds, f]
#   loud LEVEL              # true above -40 dBFS
#   start_mpd DIR URL PCM   # sets MPD_PID and MPD_PORT; the caller stops it
#   mpd_status FIELD        # a field of mpd's "status" answer ("state", "elapsed")

cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

context_switches() {
  cat /proc/"$1"/task/*/status 2> /dev/null |
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

window_open() {
  WINDOW_START="$(cpu_ticks "$1") $(cpu_ticks "$2") $(context_switches "$1") $(date +%s.%N)"
}
window_close() {
  echo "$WINDOW_START $(cpu_ticks "$1") $(cpu_ticks "$2") $(context_switches "$1") $(date +%s.%N)" |
    awk -v hz="$(getconf CLK_TCK)" '{
      w = $8 - $4
      printf "%.3f %.3f %.0f\n", ($5 - $1) / hz * 60 / w, ($6 - $2) / hz * 60 / w, ($7 - $3) / w
    }'
}

PLAYER_PID=""
stop_player() {
  if [ -n "$PLAYER_PID" ]; then
    kill "$PLAYER_PID" 2> /dev/null || true
    wait "$PLAYER_PID" 2> /dev/null || true
    PLAYER_PID=""
  fi
}

MEDIAN_AWK='
function median(p, f,   n, i, j, v, t) {
  n = 0
  for (i = 1; i <= rounds; i++) v[++n] = val[p, i, f]
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}'

loud() { awk -v l="$1" 'BEGIN { exit !(l > -40) }'; }

mpd_command() { # answers of the commands given, each on its own, to mpd at MPD_PORT
  /usr/bin/python3 - "$MPD_PORT" "$@" << 'PY'
import socket, sys, time
port, commands = int(sys.argv[1]), sys.argv[2:]
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("mpd did not listen")
f = s.makefile("rw")
assert f.readline().startswith("OK MPD")
for command in commands:
    f.write(command + "\n"); f.flush()
    while True:
        answer = f.readline()
        if answer.startswith("ACK") or answer == "":
            sys.exit("mpd refused %s: %s" % (command, answer.strip()))
        if answer.startswith("OK"):
            break
        print(answer.strip())
PY
}

start_mpd() {
  local dir="$1" url="$2" pcm="$3"
  MPD_PORT=$(free_port)
  mkdir -p "$dir"
  cat > "$dir/mpd.conf" << CONF
bind_to_address "127.0.0.1"
port "$MPD_PORT"
log_file "$dir/log"
zeroconf_enabled "no"
audio_output {
  type "alsa"
  name "bench"
  device "$pcm"
  mixer_type "none"
}
CONF
  mpd --no-daemon "$dir/mpd.conf" > "$dir/out" 2>&1 &
  MPD_PID=$!
  if ! mpd_command clear "add $url" play > /dev/null; then
    kill "$MPD_PID" 2> /dev/null; wait "$MPD_PID" 2> /dev/null
    return 1
  fi
}

mpd_status() {
  mpd_command status | awk -v key="$1:" '$1 == key { print $2 }'
}
