#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need (Debian 12).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config libgtest-dev libgmock-dev
  libpoco-dev libssl-dev
  libavformat-dev libavcodec-dev libavutil-dev libavdevice-dev libavfilter-dev libswresample-dev
  libasound2-dev
  ffmpeg sox libsox-fmt-all alsa-utils pulseaudio pulseaudio-utils libasound2-plugins
  icecast2 tinyproxy nginx-light lighttpd python3-pyftpdlib python3-websockets curl openssl time iproute2
  clang libclang-rt-14-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "${PACKAGES[@]}"
