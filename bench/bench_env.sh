# Sourced by the benchmark scripts. bench_begin makes the run's directory D
# (0755, for peers that drop to other users) and kills the PIDS it started
# when the script ends.
bench_begin() {
  D=$(mktemp -d)
  chmod 755 "$D"
  PIDS=()
  trap bench_end EXIT
}
bench_end() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$D"
}

# start_pulse: a PulseAudio private to the run, in $D/pa,
# with a 48 kHz null sink "testsink" (ALSA "pa_out") and a 440 Hz 48 kHz sine
# source (ALSA "pa_sine"). The sine source delivers in blocks of 2 s: few
# wake-ups, so that a capture's CPU time is mostly its own work. Appends the
# daemon's pid to PIDS and exports PULSE_SERVER and ALSA_CONFIG_PATH.
start_pulse() {
  mkdir -m 700 "$D/pa"
  HOME=$D/pa XDG_RUNTIME_DIR=$D/pa XDG_CONFIG_HOME=$D/pa \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    -L "module-null-sink sink_name=testsink rate=48000 channels=2" \
    -L "module-sine-source source_name=sine440 rate=48000 frequency=440" \
    -L "module-native-protocol-unix socket=$D/pa/native auth-anonymous=1" > "$D/pa.log" 2>&1 &
  PIDS+=($!)
  export PULSE_SERVER=unix:$D/pa/native
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  cat > "$D/asoundrc" <<'RC'
pcm.pa_out { type pulse device "testsink" }
pcm.pa_sine { type pulse device "sine440" }
RC
  export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$D/asoundrc
}
