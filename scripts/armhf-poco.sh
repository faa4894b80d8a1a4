#!/usr/bin/env bash
# Unpacks Poco's armhf -dev package into DIR for the cross build
# (cmake/armhf-toolchain.cmake, -DVELA_ARMHF_POCO_ROOT=DIR). apt cannot install it
# beside the amd64 one, so the headers and CMake files come from the package file
# and the libraries it names are the installed armhf runtime libraries, linked in.
# Needs the armhf runtime libraries: scripts/install-deps.sh armhf.
set -euo pipefail

DIR="$1"
LIBDIR="$DIR/usr/lib/arm-linux-gnueabihf"
if [ -f "$LIBDIR/cmake/Poco/PocoConfig.cmake" ]; then exit 0; fi

rm -rf "$DIR"
mkdir -p "$DIR"
# Downloads as root into a folder apt's own user cannot reach.
(cd "$DIR" && apt-get download -o APT::Sandbox::User=root libpoco-dev:armhf)
dpkg-deb -x "$DIR"/libpoco-dev_*_armhf.deb "$DIR"
rm "$DIR"/libpoco-dev_*_armhf.deb
# Poco's CMake files check that every library they import exists.
for lib in /usr/lib/arm-linux-gnueabihf/libPoco*.so.80; do
  ln -sf "$lib" "$LIBDIR/"
done
