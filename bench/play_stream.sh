#!/usr/bin/env bash
# Compares play_stream with ffmpeg playing the same live MP3 mount into the
# same PulseAudio null sink: CPU seconds per minute of audio and peak RSS.
# Starts its own PulseAudio, icecast2 and an ffmpeg source (48 kHz stereo
# 128 kbit/s MP3 of pink and brown noise, real time), all on 127.0.0.1.
#
#   bench/play_stream.sh [PATH_TO_play_stream] [SECONDS]
set -euo pipefail

BIN=${1:-build/bench/play_stream}
SECONDS_OF_AUDIO=${2:-60}
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()'; }

# shellcheck source=bench/bench_env.sh
. "$(cd "$(dirname "$0")" && pwd)/bench_env.sh"
bench_begin
start_pulse

# icecast2 (it drops to icecast2:icecast, so its log dir must be theirs).
ICE=$(free_port)
mkdir "$D/ice-log"
chown icecast2:icecast "$D/ice-log"
cat > "$D/icecast.xml" <<XML
<icecast><location>bench</location><admin>bench@localhost</admin><hostname>127.0.0.1</hostname>
  <limits><clients>20</clients><sources>4</sources><queue-size>524288</queue-size><client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout><source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>
  <authentication><source-password>srcpass</source-password><relay-password>relpass</relay-password>
    <admin-user>admin</admin-user><admin-password>adminpass</admin-password></authentication>
  <listen-socket><port>$ICE</port><bind-address>127.0.0.1</bind-address></listen-socket><fileserve>1</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$D/ice-log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
XML
icecast2 -c "$D/icecast.xml" > "$D/icecast.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do curl -s "http://127.0.0.1:$ICE/" >/dev/null 2>&1 && break; sleep 0.1; done

ffmpeg -nostdin -v error -re \
  -f lavfi -i anoisesrc=c=pink:r=48000:a=0.25 -f lavfi -i anoisesrc=c=brown:r=48000:a=0.25:seed=7 \
  -filter_complex "[0:a][1:a]amerge=inputs=2[a]" -map "[a]" \
  -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
  "icecast://source:srcpass@127.0.0.1:$ICE/live.mp3" > "$D/source.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$ICE/status-json.xsl" | grep -q '"listenurl"' && break
  sleep 0.1
done
URL=http://127.0.0.1:$ICE/live.mp3

/usr/bin/time -f '%e %U %S %M' -o "$D/ours.time" "$BIN" "$URL" "$SECONDS_OF_AUDIO" pa_out
/usr/bin/time -f '%e %U %S %M' -o "$D/ref.time" \
  ffmpeg -nostdin -v error -i "$URL" -t "$SECONDS_OF_AUDIO" -f alsa pa_out

read -r OURS_WALL OURS_USER OURS_SYS OURS_RSS < <(tail -n 1 "$D/ours.time")
read -r REF_WALL REF_USER REF_SYS REF_RSS < <(tail -n 1 "$D/ref.time")
awk -v m="$SECONDS_OF_AUDIO" \
    -v ow="$OURS_WALL" -v ou="$OURS_USER" -v os="$OURS_SYS" -v orss="$OURS_RSS" \
    -v rw="$REF_WALL" -v ru="$REF_USER" -v rs="$REF_SYS" -v rrss="$REF_RSS" 'BEGIN {
  oc = (ou + os) * 60 / m; rc = (ru + rs) * 60 / m
  printf "ours:   %.1f s wall, %.3f CPU s per audio minute, peak RSS %d KiB\n", ow, oc, orss
  printf "ffmpeg: %.1f s wall, %.3f CPU s per audio minute, peak RSS %d KiB\n", rw, rc, rrss
  printf "RESULT play_stream_cpu_s_per_audio_min ours=%.3f ref=%.3f ratio=%.2f\n", oc, rc, (rc > 0 ? oc / rc : 0)
  printf "RESULT play_stream_peak_rss_kib ours=%d ref=%d ratio=%.2f\n", orss, rrss, (rrss > 0 ? orss / rrss : 0)
}'
