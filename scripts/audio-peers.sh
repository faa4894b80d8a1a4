# Private audio peers for scripts, on 127.0.0.1 only: a PulseAudio daemon with
# a 48 kHz null sink reached through an ALSA pcm, and icecast2 with live MP3
# mounts fed by ffmpeg. Sourced, not run:
#   source scripts/audio-peers.sh
#   peers_init "$DIR"            # DIR (0755) holds sockets, configs and logs
#   start_pulse SINK PCM [SINE_PCM]  # exports PULSE_SERVER and ALSA_CONFIG_PATH
#   start_icecast                # sets ICECAST_PORT
#   feed_mount /a.mp3 "sine=frequency=440:sample_rate=48000"   # an ffmpeg lavfi input
#   feed_rtp 330                 # sets RTP_URL to an RTP stream of a 330 Hz tone
#   set_title /a.mp3 "Artist - Title"   # the mount's stream title
#   start_udp_drain N            # sets UDP_PORTS to N ports that swallow datagrams
#   start_nginx WWW              # serves the folder WWW over HTTP; sets NGINX_PORT
# peers_stop (installed by peers_init as the EXIT trap) stops what was started.
# Each peer runs in a session of its own (start_peer): a terminal's Ctrl-C
# reaches the script alone, which stops its peers after what uses them.

PEER_PIDS=()
PEERS_DIR=""

# Last started, first stopped: a source ends before the server it feeds, a
# recorder before its sound server. A peer's children (nginx's workers) go
# with it.
peers_stop() {
  local i pid
  for ((i = ${#PEER_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${PEER_PIDS[i]}"
    kill -TERM -- "-$pid" 2> /dev/null || kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  PEER_PIDS=()
}

# start_peer COMMAND...: COMMAND in the background, in a session and process
# group of its own (its pid, added to PEER_PIDS), with the caller's redirections.
start_peer() {
  setsid "$@" &
  PEER_PIDS+=("$!")
}

peers_init() {
  PEERS_DIR="$1"
  trap peers_stop EXIT
}

free_port() {
  /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()'
}

# With SINE_PCM, also a 440 Hz 48 kHz sine source to capture from; it delivers
# in blocks of 2 s: few wake-ups, so that a capture's CPU time is mostly its
# own work. Returns when PulseAudio answers; fails (status 1) when it does not.
start_pulse() {
  local sink="$1" pcm="$2" sine="${3:-}" pa="$PEERS_DIR/pa"
  local modules=(-L "module-null-sink sink_name=$sink rate=48000 channels=2")
  if [ -n "$sine" ]; then
    modules+=(-L "module-sine-source source_name=sine440 rate=48000 frequency=440")
  fi
  mkdir -m 700 "$pa"
  start_peer env HOME="$pa" XDG_RUNTIME_DIR="$pa" XDG_CONFIG_HOME="$pa" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes "${modules[@]}" \
    -L "module-native-protocol-unix socket=$pa/native auth-anonymous=1" > "$PEERS_DIR/pulseaudio.log" 2>&1
  export PULSE_SERVER="unix:$pa/native"
  for _ in $(seq 100); do pactl info > /dev/null 2>&1 && break; sleep 0.1; done
  pactl info > /dev/null 2>&1 || { echo "PulseAudio did not start; see $PEERS_DIR/pulseaudio.log" >&2; return 1; }
  echo "pcm.$pcm { type pulse device \"$sink\" }" > "$PEERS_DIR/asoundrc"
  if [ -n "$sine" ]; then
    echo "pcm.$sine { type pulse device \"sine440\" }" >> "$PEERS_DIR/asoundrc"
  fi
  export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$PEERS_DIR/asoundrc"
}

start_nginx() {
  local www="$1" dir="$PEERS_DIR/nginx"
  NGINX_PORT="$(free_port)"
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" << CONF
worker_processes 1; daemon off; pid $dir/nginx.pid; error_log $dir/error.log;
events { worker_connections 64; }
http { access_log $dir/access.log;
  client_body_temp_path $dir/tmp/body; proxy_temp_path $dir/tmp/proxy; fastcgi_temp_path $dir/tmp/fcgi;
  uwsgi_temp_path $dir/tmp/uwsgi; scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$NGINX_PORT; root $www; } }
CONF
  start_peer /usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" > "$dir/nginx.out" 2>&1
  for _ in $(seq 100); do curl -s "http://127.0.0.1:$NGINX_PORT/" > /dev/null 2>&1 && return 0; sleep 0.1; done
  echo "nginx did not start; see $dir/nginx.out" >&2
  return 1
}

# icecast2 drops to icecast2:icecast when started as root, so its log folder
# must be theirs. It is up once its port listens: it once died of a
# segmentation fault just after answering a check that requested "/" (a
# folder it has no handler for), so the check sends it nothing.
start_icecast() {
  ICECAST_PORT="$(free_port)"
  mkdir -p "$PEERS_DIR/ice-log"
  chown icecast2:icecast "$PEERS_DIR/ice-log" 2> /dev/null || true
  cat > "$PEERS_DIR/icecast.xml" << XML
<icecast><location>local</location><admin>local@localhost</admin><hostname>127.0.0.1</hostname>
  <limits><clients>20</clients><sources>8</sources><queue-size>524288</queue-size><client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout><source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>
  <authentication><source-password>srcpass</source-password><relay-password>relpass</relay-password>
    <admin-user>admin</admin-user><admin-password>adminpass</admin-password></authentication>
  <listen-socket><port>$ICECAST_PORT</port><bind-address>127.0.0.1</bind-address></listen-socket><fileserve>1</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$PEERS_DIR/ice-log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
XML
  start_peer icecast2 -c "$PEERS_DIR/icecast.xml" > "$PEERS_DIR/icecast.out" 2>&1
  for _ in $(seq 100); do
    [ -n "$(ss -Hltn "sport = :$ICECAST_PORT")" ] && return 0
    sleep 0.1
  done
  echo "icecast2 did not start; see $PEERS_DIR/icecast.out" >&2
  return 1
}

# feed_mount MOUNT LAVFI_INPUT [LAVFI_INPUT FILTER]: 128 kbit/s stereo MP3 in
# real time; returns once icecast lists the mount.
feed_mount() {
  local mount="$1"; shift
  local inputs=() filter=()
  inputs+=(-f lavfi -i "$1")
  if [ $# -ge 3 ]; then
    inputs+=(-f lavfi -i "$2")
    filter=(-filter_complex "$3" -map "[a]")
  fi
  start_peer ffmpeg -nostdin -v error -re "${inputs[@]}" "${filter[@]}" -ac 2 \
    -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
    "icecast://source:srcpass@127.0.0.1:$ICECAST_PORT$mount" > "$PEERS_DIR/source${mount//\//_}.log" 2>&1
  for _ in $(seq 100); do
    curl -s "http://127.0.0.1:$ICECAST_PORT/status-json.xsl" | grep -q "\"listenurl\":\"[^\"]*$mount\"" && return 0
    sleep 0.1
  done
  echo "icecast2 did not list $mount; see $PEERS_DIR/source${mount//\//_}.log" >&2
  return 1
}

# feed_rtp HZ: ffmpeg sending a HZ tone as RTP to 127.0.0.1 on a free even
# port (µ-law, 8 kHz mono, payload type 97, 20 ms packets) in real time; sets
# RTP_URL to the URL that describes it, e.g. rtp://127.0.0.1:P?format=mulaw&rate=8000&channels=1.
feed_rtp() {
  local hz="$1" port
  port=$(/usr/bin/python3 -c '
import socket
for _ in range(50):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1] & ~1; probe.close()
    try:
        pair = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        pair[0].bind(("127.0.0.1", port)); pair[1].bind(("127.0.0.1", port + 1))
        print(port); break
    except OSError:
        pass
    finally:
        for s in pair: s.close()')
  [ -n "$port" ] || { echo "no free RTP port pair" >&2; return 1; }
  start_peer ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=$hz:sample_rate=8000:samples_per_frame=160" -ac 1 \
    -c:a pcm_mulaw -payload_type 97 -f rtp "rtp://127.0.0.1:$port" > "$PEERS_DIR/rtp-$port.log" 2>&1
  RTP_URL="rtp://127.0.0.1:$port?format=mulaw&rate=8000&channels=1"
}

# set_title MOUNT TEXT: the mount's stream title, through icecast's admin call.
set_title() {
  local song
  song="$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$2")"
  curl -s -o /dev/null -u admin:adminpass \
    "http://127.0.0.1:$ICECAST_PORT/admin/metadata?mount=$1&mode=updinfo&song=$song"
}

# start_udp_drain N: N UDP ports on 127.0.0.1 read by one process that drops
# what comes, so that no sender is refused; their numbers go to UDP_PORTS.
start_udp_drain() {
  local ports
  ports=$(/usr/bin/python3 -c '
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks: s.close()' "$1")
  start_peer /usr/bin/python3 -c '
import selectors, socket, sys
sel = selectors.DefaultSelector()
for port in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(port))); s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        try:
            while key.fileobj.recv(65536): pass
        except BlockingIOError:
            pass' $ports > "$PEERS_DIR/udp-drain.log" 2>&1
  read -r -a UDP_PORTS <<< "$ports"
}
