# Sourced by scripts/run-demo.sh and bench/sonarc_play.sh: a device root for
# SONARC_ROOT, so that sonarc runs without a board (sysfs, UCI, data and log
# live under the root).
#   make_device_root ROOT ALSA_PCM API_PORT BACKEND_URL PLAYBACK_URL
# fills ROOT (made 0755) with the KX1 status LED and its GPIO output gpio17
# (which the schedule switches) as plain files (their writes show in
# platform-calls.log), a properties file at ROOT/etc/sonarc.properties
# (INFORMATION, ALSA_PCM at 48000 Hz, the local API on API_PORT), and the UCI
# packages: the portal and the channel URL, volume 100, proxy and RTP
# forwarding off, web interface on, time zone UTC, IP announcement off; and
# stand-ins for the firmware update client, `reboot` and the lighttpd and
# timezone-handler services that change nothing on this machine, and for the
# wireless status tool, which finds no wireless interface (a wired device).

make_device_root() {
  local root="$1" pcm="$2" api_port="$3" backend="$4" playback="$5"
  chmod 755 "$root"
  mkdir -p "$root"/etc/config "$root"/var/log "$root"/mnt/data/conf "$root"/tmp "$root"/korvel/info
  echo "demo-$(cat /etc/debian_version 2> /dev/null || echo linux)" > "$root/korvel/info/VERSION"
  local led
  for led in red green; do
    mkdir -p "$root/sys/class/leds/korvel:led1:$led"
    echo 0 > "$root/sys/class/leds/korvel:led1:$led/brightness"
  done
  echo none > "$root/sys/class/leds/korvel:led1:green/trigger"
  mkdir -p "$root/sys/class/gpio/gpio17"
  echo 0 > "$root/sys/class/gpio/gpio17/value"
  cat > "$root/etc/sonarc.properties" << PROPERTIES
application.logger.default_priority=INFORMATION
application.logger.max_size=1024
application.logger.num_rotations=3
application.logger.compress=false
alsa_out.name=$pcm
alsa_out.sample_rate=48000
application.local_api.port=$api_port
PROPERTIES
  cat > "$root/etc/config/application" << UCI
config settings 'main_config'
	option playback_url '$playback'
	option backend_url '$backend'

config settings 'audio'
	option player_volume_percent '100'
UCI
  cat > "$root/etc/config/proxy_config" << 'UCI'
config proxy 'http'
	option enable 'false'

config proxy 'general'
	option no_proxy ''
UCI
  cat > "$root/etc/config/sonarc" << 'UCI'
config forwarder 'rtp_out'
	option enable 'false'
UCI
  cat > "$root/etc/config/httpd" << 'UCI'
config webserver 'webserver'
	option disabled 'false'
UCI
  cat > "$root/etc/config/timezone" << 'UCI'
config zone 'config'
	option value 'UTC'
UCI
  cat > "$root/etc/config/chime_ip" << 'UCI'
config general 'general'
	option enabled 'false'
UCI
  mkdir -p "$root/usr/bin" "$root/sbin" "$root/etc/init.d"
  local service
  for service in lighttpd timezone-handler; do
    cat > "$root/etc/init.d/$service" << SH
#!/bin/sh
# Stand-in for the board's $service service: changes nothing on this machine.
echo "$service stand-in: \$1"
SH
    chmod 755 "$root/etc/init.d/$service"
  done
  cat > "$root/usr/bin/pervo-update-client" << 'SH'
#!/bin/sh
# Stand-in for the board's update client: takes an image, installs nothing.
[ "$1" = -f ] && [ -s "$2" ] || exit 1
echo "update client stand-in: would install $2 ($(wc -c < "$2") bytes)"
SH
  cat > "$root/sbin/reboot" << 'SH'
#!/bin/sh
# Stand-in for reboot: the demo device keeps running.
echo "reboot stand-in: not rebooting"
SH
  cat > "$root/usr/bin/korvel-wifi-status" << 'SH'
#!/bin/sh
# Stand-in for the wireless status tool on a wired device: no wireless status.
echo '{}'
SH
  chmod 755 "$root/usr/bin/pervo-update-client" "$root/sbin/reboot" "$root/usr/bin/korvel-wifi-status"
}

# start_portal_sim ROOT [ASSETS_DIR]: the portal simulator on free ports,
# recording to ROOT/portal-received.jsonl and serving asset downloads from
# ASSETS_DIR when given; sets PORTAL_PORT and PORTAL_CONTROL_PORT.
start_portal_sim() {
  local root="$1" sim
  local assets=()
  [ -n "${2:-}" ] && assets=(--assets-dir "$2")
  sim="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/portal-sim/portal_sim.py"
  start_peer /usr/bin/python3 "$sim" 0 0 --record "$root/portal-received.jsonl" "${assets[@]}" > "$root/portal-sim.log" 2>&1
  for _ in $(seq 100); do grep -q '^PORT ' "$root/portal-sim.log" 2> /dev/null && break; sleep 0.1; done
  read -r _ PORTAL_PORT _ PORTAL_CONTROL_PORT < <(grep '^PORT ' "$root/portal-sim.log") ||
    { echo "the portal simulator did not start; see $root/portal-sim.log" >&2; return 1; }
}
