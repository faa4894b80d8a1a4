#!/usr/bin/env bash
# Builds sonarc and runs it in the foreground on a fresh device root in /tmp,
# so that it needs no board: sysfs, UCI and the log live under the root.
# icecast2 serves two demo channels (demo-a: a 440 Hz tone, demo-b: a short
# melody); sonarc plays demo-a. The script prints how to switch to demo-b from
# the portal simulator and back to demo-a through the local API, and how to
# announce a firmware image that a local HTTP server serves. After the
# ANNOUNCE the portal hands sonarc an asset ("demo-chime", 1 kHz) and two
# fallback tracks (523 and 659 Hz), which it downloads from the simulator;
# the printed "play asset:" plays the chime over the channel at once and
# "scheduled asset:" sets a trigger that plays it two minutes ahead;
# the fallback tracks in <root>/mnt/data/music/playlist.m3u are heard once
# the channel is switched to a dead URL (the printed "failover switch:").
#   bash scripts/run-demo.sh [--output=default|null] [--usb] [--rtp] [--schedule=on|off]
# nginx serves demo-box/list.m3u with two 20 s tones (587 and 784 Hz): the
# printed "tarnbox set:" makes it the tarnbox folder demo-box, which the
# device mirrors within about 90 s, and "tarnbox play:" plays it as a channel.
# --usb puts three other tones into <root>/tmp/sonarc/local-tracks and
# enables the USB tracks, which play over the channel until the printed
# "usb remove:" takes them away.
# --rtp sends a 330 Hz tone as RTP to 127.0.0.1 and lists it as the channel
# demo-rtp; the printed "rtp switch:" plays it.
# --schedule=off keeps the device inactive all week (muted, GPIO output
# gpio17 off), --schedule=on active all week.
# --output=default plays to ALSA "default"; --output=null to a private
# PulseAudio null sink whose monitor is recorded to <root>/capture.wav.
# Without the option: "default" when a sound server or card is there, else null.
# Ctrl-C, or SIGINT or SIGTERM sent to this script, stops sonarc (exit status
# 0), then everything this script started, last started first; the demo root
# stays in /tmp.
# The local API listens on 8088, or on a free port when 8088 is taken;
# VELA_DEMO_API_PORT names another. When a program takes the port before
# sonarc binds it, sonarc starts once more on a free port (the test seam
# VELA_DEMO_TAKE_API_PORT=1 takes it so).
# VELA_SKIP_INSTALL=1 skips the package install; VELA_SONARC=<program> runs
# that sonarc instead of building one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

OUTPUT=""
USB=0
RTP=0
SCHEDULE=""
for arg in "$@"; do
  case "$arg" in
    --output=default|--output=null) OUTPUT="${arg#--output=}" ;;
    --usb) USB=1 ;;
    --rtp) RTP=1 ;;
    --schedule=on|--schedule=off) SCHEDULE="${arg#--schedule=}" ;;
    *) echo "usage: $0 [--output=default|null] [--usb] [--rtp] [--schedule=on|off]" >&2; exit 2 ;;
  esac
done

if [ "${VELA_SKIP_INSTALL:-0}" != "1" ]; then
  bash "$ROOT/scripts/install-deps.sh"
fi
SONARC="${VELA_SONARC:-}"
if [ -z "$SONARC" ]; then
  cmake -S "$ROOT" -B "$ROOT/build" > /dev/null
  cmake --build "$ROOT/build" -j "$(nproc)" --target sonarc
  SONARC="$ROOT/build/sonarc/sonarc"
fi

has_sound() {
  pactl info > /dev/null 2>&1 && return 0
  [ -r /proc/asound/cards ] && ! grep -q "no soundcards" /proc/asound/cards
}
if [ -z "$OUTPUT" ]; then
  if has_sound; then OUTPUT=default; else OUTPUT=null; fi
fi

DEMO="$(mktemp -d /tmp/sonarc-demo.XXXXXX)"
chmod 755 "$DEMO"
source "$ROOT/scripts/audio-peers.sh"
source "$ROOT/scripts/device-root.sh"
peers_init "$DEMO"
# Until sonarc runs, a stop ends the set-up; the EXIT trap stops the peers.
trap 'exit 130' INT
trap 'exit 143' TERM

ALSA_NAME=default
if [ "$OUTPUT" = null ]; then
  start_pulse demosink demo_null
  start_peer parecord --device=demosink.monitor --file-format=wav "$DEMO/capture.wav"
  ALSA_NAME=demo_null
fi

# The demo channels: a tone, and C-E-G-C in half seconds.
start_icecast
feed_mount /demo-a.mp3 "sine=frequency=440:sample_rate=48000"
feed_mount /demo-b.mp3 "aevalsrc=exprs='0.25*sin(2*PI*t*if(lt(mod(t,2),0.5),523.25,if(lt(mod(t,2),1),659.25,if(lt(mod(t,2),1.5),783.99,1046.5))))':s=48000"
set_title /demo-a.mp3 "Demo A - 440 Hz"
set_title /demo-b.mp3 "Demo B - melody"
DEMO_A="http://127.0.0.1:$ICECAST_PORT/demo-a.mp3"
DEMO_B="http://127.0.0.1:$ICECAST_PORT/demo-b.mp3"
RTP_CHANNEL=""
if [ "$RTP" = 1 ]; then
  feed_rtp 330
  RTP_CHANNEL=",
  {\"id\": \"demo-rtp\", \"name\": \"Demo RTP (330 Hz)\", \"mainUrl\": \"$RTP_URL\", \"fallbackUrl\": \"\"}"
fi
# A firmware image for SET_FIRMWARE, served on a free port.
mkdir -p "$DEMO/www"
head -c 1048576 /dev/urandom > "$DEMO/www/fw-demo.tar"
FIRMWARE_PORT="$(free_port)"
start_peer /usr/bin/python3 -m http.server "$FIRMWARE_PORT" --bind 127.0.0.1 --directory "$DEMO/www" \
  > "$DEMO/firmware-http.log" 2>&1
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket;socket.create_connection(('127.0.0.1',$FIRMWARE_PORT),1)" 2> /dev/null && break
  sleep 0.1
done
# A remote playlist for a tarnbox folder: two 20 s tones.
mkdir -p "$DEMO/tarnbox-www/demo-box"
echo "#EXTM3U" > "$DEMO/tarnbox-www/demo-box/list.m3u"
for hz in 587 784; do
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=$hz:sample_rate=44100:duration=20" \
    -ac 2 -c:a libmp3lame -b:a 128k "$DEMO/tarnbox-www/demo-box/tone-$hz.mp3"
  echo "tone-$hz.mp3" >> "$DEMO/tarnbox-www/demo-box/list.m3u"
done
start_nginx "$DEMO/tarnbox-www"
TARNBOX_URL="http://127.0.0.1:$NGINX_PORT/demo-box/list.m3u"

# The local API's usual port, unless something holds it; VELA_DEMO_API_PORT
# names another (demos side by side would race for the usual one).
API_PORT="${VELA_DEMO_API_PORT:-8088}"
if ! /usr/bin/python3 -c "import socket;socket.socket().bind(('127.0.0.1',$API_PORT))" 2> /dev/null; then
  API_PORT="$(free_port)"
fi

# What the portal serves for download: an asset and two fallback tracks.
#   make_download FOLDER ID HZ SECONDS
make_download() {
  mkdir -p "$DEMO/portal-assets/$1"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=$3:sample_rate=44100:duration=$4" \
    -ac 2 -c:a libmp3lame -b:a 128k -f mp3 "$DEMO/portal-assets/$1/$2"
}
make_download asset demo-chime 1000 3
make_download fallback-track fb-c5 523 20
make_download fallback-track fb-e5 659 20
# {"id", "md5", "size"} of a served file.
record() {
  local file="$DEMO/portal-assets/$1/$2"
  printf '{"id":"%s","md5":"%s","size":%s}' "$2" "$(md5sum < "$file" | cut -d' ' -f1)" "$(stat -c %s "$file")"
}

# The portal simulator on free ports; sonarc connects to it.
start_portal_sim "$DEMO" "$DEMO/portal-assets"
make_device_root "$DEMO" "$ALSA_NAME" "$API_PORT" "ws://127.0.0.1:$PORTAL_PORT" "$DEMO_A"
cat > "$DEMO/mnt/data/conf/channel_list.json" << JSON
{"version": 1, "channels": [
  {"id": "demo-a", "name": "Demo A (440 Hz)", "mainUrl": "$DEMO_A", "fallbackUrl": ""},
  {"id": "demo-b", "name": "Demo B (melody)", "mainUrl": "$DEMO_B", "fallbackUrl": ""}$RTP_CHANNEL]}
JSON
cat > "$DEMO/mnt/data/conf/current_channel.json" << JSON
{"version": 1, "currentChannel": {"id": "demo-a", "name": "Demo A (440 Hz)", "mainUrl": "$DEMO_A", "fallbackUrl": ""}}
JSON

# Local tracks: 6 s tones, listed in FOLDER/playlist.m3u.
#   make_tones FOLDER HZ...
make_tones() {
  local folder="$1" hz
  shift
  mkdir -p "$folder"
  echo "#EXTM3U" > "$folder/playlist.m3u"
  for hz in "$@"; do
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=$hz:sample_rate=44100:duration=6" \
      -ac 2 -c:a libmp3lame -b:a 128k "$folder/tone-$hz.mp3"
    echo "tone-$hz.mp3" >> "$folder/playlist.m3u"
  done
}
DEAD_URL="http://127.0.0.1:$(free_port)/gone.mp3"
if [ "$USB" = 1 ]; then
  make_tones "$DEMO/tmp/sonarc/local-tracks" 1200 1400 1600
  rm "$DEMO/tmp/sonarc/local-tracks/playlist.m3u"
  sed -i "/^config settings 'main_config'/a\\$(printf '\t')option enable_usb_tracks 'true'" "$DEMO/etc/config/application"
fi
if [ -n "$SCHEDULE" ]; then
  # One character a quarter hour of the week: '1' active, '0' inactive.
  QUARTER=0
  [ "$SCHEDULE" = on ] && QUARTER=1
  sed -i "/^config settings 'main_config'/a\\$(printf '\t')option schedule '$(printf "%0672d" 0 | tr 0 "$QUARTER")'" \
    "$DEMO/etc/config/application"
fi

export SONARC_ROOT="$DEMO"
if [ ! -e /sys/class/net/eth0 ]; then
  # The interface of the default route, else loopback.
  SONARC_NET_IF="$(awk '$2 == "00000000" { print $1; exit }' /proc/net/route 2> /dev/null)"
  export SONARC_NET_IF="${SONARC_NET_IF:-lo}"
fi

# After the ANNOUNCE, the portal hands over the content lists.
start_peer env PORTAL_CONTROL_PORT="$PORTAL_CONTROL_PORT" /bin/bash -c '
  for _ in $(seq 600); do grep -q "\"ANNOUNCE\"" "$1" 2> /dev/null && break; sleep 0.1; done
  "$2" send SET_ASSETS "$3"
  "$2" send SET_FALLBACK_TRACKS "$4"' content-lists "$DEMO/portal-received.jsonl" "$ROOT/tools/portal-sim/portalctl" \
  "{\"assets\":[$(record asset demo-chime)]}" \
  "{\"tracks\":[$(record fallback-track fb-c5),$(record fallback-track fb-e5)]}" > "$DEMO/content-lists.log" 2>&1

echo "sonarc demo root: $DEMO"
echo "sonarc log:       $DEMO/var/log//sonarc.log"
echo "output:           ALSA '$ALSA_NAME'${PULSE_SERVER:+ (private PulseAudio, recorded to $DEMO/capture.wav)}"
if [ -n "$SCHEDULE" ]; then
  echo "schedule:         $SCHEDULE all week (option schedule in $DEMO/etc/config/application)"
fi
echo "portal:           ws://127.0.0.1:$PORTAL_PORT, control port $PORTAL_CONTROL_PORT"
echo "portal received:  $DEMO/portal-received.jsonl"
PORTALCTL="PORTAL_CONTROL_PORT=$PORTAL_CONTROL_PORT $ROOT/tools/portal-sim/portalctl"
echo "drive it:         $PORTALCTL status"
echo "                  ... portalctl send OPERATION '<json data>'   (portalctl --help for more)"
echo "channels:         demo-a $DEMO_A"
echo "                  demo-b $DEMO_B"
# The lines that name the local API's port.
print_local_api() {
  local api="http://127.0.0.1:$API_PORT"
  echo "local API:        curl $api/version"
  echo "                  curl $api/api/v1/media-control/channel-list"
  echo "                  curl $api/api/v1/media-control/channel/current"
}
print_local_switch() {
  echo "local switch:     curl -X PUT -d '{\"id\":\"demo-a\"}' http://127.0.0.1:$API_PORT/api/v1/media-control/channel/current"
}
print_local_api
# In the order in which each step works after the one before: the title
# change names the mount that plays then.
if [ "$USB" = 1 ]; then
  echo "usb tracks:       $DEMO/tmp/sonarc/local-tracks (1200, 1400 and 1600 Hz)"
  echo "usb remove:       rm $DEMO/tmp/sonarc/local-tracks/tone-1200.mp3 $DEMO/tmp/sonarc/local-tracks/tone-1400.mp3 $DEMO/tmp/sonarc/local-tracks/tone-1600.mp3"
fi
echo "title change:     curl -s -u admin:adminpass 'http://127.0.0.1:$ICECAST_PORT/admin/metadata?mount=/demo-a.mp3&mode=updinfo&song=New%20Title'"
echo "now playing:      $PORTALCTL received METADATA_CHANGED"
echo "portal switch:    $PORTALCTL set-channel --id demo-b --name 'Demo B (melody)' --main $DEMO_B"
echo "status reports:   $PORTALCTL received STATUS_REPORT"
print_local_switch
echo "firmware:         $PORTALCTL send SET_FIRMWARE '{\"firmware\":{\"version\":\"demo-2\",\"imageUrl\":\"http://127.0.0.1:$FIRMWARE_PORT/fw-demo.tar\"}}'"
echo "assets:           $DEMO/mnt/data/assets/data (demo-chime, 1 kHz, sent by SET_ASSETS after the ANNOUNCE)"
echo "play asset:       $PORTALCTL play-asset demo-chime"
echo "scheduled asset:  $PORTALCTL trigger-in 2 --play-asset demo-chime"
echo "tarnbox set:      $PORTALCTL send SET_TARNBOX '{\"id\":\"demo-box\",\"version\":1,\"parameters\":{\"url\":\"$TARNBOX_URL\",\"refreshInterval\":1}}'"
echo "tarnbox status:   $PORTALCTL send GET_TARNBOX '{\"id\":\"demo-box\"}'"
echo "tarnbox play:     $PORTALCTL set-channel --id box --name Box --main tarnbox:demo-box"
echo "failover tracks:  $DEMO/mnt/data/music/playlist.m3u (fb-c5 523 Hz, fb-e5 659 Hz, sent by SET_FALLBACK_TRACKS)"
echo "failover switch:  $PORTALCTL set-channel --id dead --name 'Dead channel' --main $DEAD_URL"
if [ "$RTP" = 1 ]; then
  echo "rtp channel:      demo-rtp $RTP_URL (330 Hz)"
  echo "rtp switch:       $PORTALCTL set-channel --id demo-rtp --name 'Demo RTP (330 Hz)' --main '$RTP_URL'"
fi
echo "volume:           $PORTALCTL send SET_PARAMETER '{\"application.audio.volume\":20}'"
echo "Ctrl-C stops it."

# sonarc has a session of its own as well: a stop reaches it once, from this
# script, and it stops while the peers it plays from and to still run.
SONARC_PID=""
stop_sonarc() {
  if [ -n "$SONARC_PID" ]; then kill -TERM "$SONARC_PID" 2> /dev/null || true; fi
}
STOPPING=0
trap 'STOPPING=1; stop_sonarc' INT TERM
# Runs sonarc until it ends; its exit status goes to SONARC_STATUS.
run_sonarc() {
  setsid "$SONARC" --machine=kx1 "-c$DEMO/etc/sonarc.properties" &
  SONARC_PID=$!
  # A stop before the line above left nothing to signal.
  if [ "$STOPPING" = 1 ]; then stop_sonarc; fi
  # A trapped signal cuts a wait short while sonarc still runs; once it has
  # ended, wait gives its status.
  while kill -0 "$SONARC_PID" 2> /dev/null; do wait "$SONARC_PID" || true; done
  SONARC_STATUS=0
  wait "$SONARC_PID" || SONARC_STATUS=$?
  SONARC_PID=""
}
if [ "${VELA_DEMO_TAKE_API_PORT:-0}" = 1 ]; then
  # Test seam: another program takes the port between the check above and sonarc's start.
  start_peer /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(86400)' "$API_PORT" \
    > /dev/null 2>&1
  for _ in $(seq 100); do [ -n "$(ss -Hltn "sport = :$API_PORT")" ] && break; sleep 0.1; done
fi
run_sonarc
# Something took the port since the check: once more on another one.
if [ "$SONARC_STATUS" = 1 ] && [ "$STOPPING" = 0 ] &&
  grep -q "start-up failed: .*Address already in use" "$DEMO/var/log/sonarc.log" 2> /dev/null; then
  TAKEN_PORT="$API_PORT"
  API_PORT="$(free_port)"
  sed -i "s/^application\.local_api\.port=.*/application.local_api.port=$API_PORT/" "$DEMO/etc/sonarc.properties"
  echo "local API:        port $TAKEN_PORT was taken meanwhile; sonarc starts again with the local API on port $API_PORT:"
  print_local_api
  print_local_switch
  run_sonarc
fi
echo "sonarc exited with status $SONARC_STATUS"
peers_stop
CAPTURE=""
[ "$OUTPUT" = null ] && CAPTURE=" and capture.wav, about 10 MB a minute"
echo "kept:             $DEMO (the log$CAPTURE); rm -rf $DEMO removes it"
exit "$SONARC_STATUS"
