# Sourced by the sonarc benchmarks, with HERE set to bench/: a scratch folder
# D that the peers' processes may read, and the helpers of the peers, of the
# device root and of playback-bench.sh loaded.
D=$(mktemp -d)
chmod 755 "$D"
source "$HERE/../scripts/audio-peers.sh"
source "$HERE/../scripts/device-root.sh"
source "$HERE/playback-bench.sh"
peers_init "$D"
