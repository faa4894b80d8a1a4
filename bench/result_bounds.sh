#!/usr/bin/env bash
# Judges the benchmarks' RESULT lines of a log: fails (status 1) when a
# figure bounded here is missing or its ratio to the reference measured in the
# same run exceeds the bound. The bounds leave room for a busy machine and
# short runs; what they catch is a capture that spins (5 to 10 times the
# reference's CPU). The loop's reference is alsaloop, which does less (no
# resampler, no FIFO): about 3.5 times its CPU is the loop's usual figure.
#
#   bench/result_bounds.sh LOG
set -euo pipefail

LOG=$1

# NAME_REGEX MAX_RATIO
BOUNDS=(
  '^streamer_[14]out_cpu_s_per_min$ 2.5'
  '^streamer_cli_[14]out_cpu_s_per_min$ 2.5'
  '^loop_.*_cpu_s_per_min$ 6'
)

failed=0
for bound in "${BOUNDS[@]}"; do
  read -r pattern max <<< "$bound"
  found=0
  while read -r _ name _ _ ratio; do
    [[ $name =~ $pattern ]] || continue
    found=1
    ratio=${ratio#ratio=}
    if ! awk -v r="$ratio" -v m="$max" 'BEGIN { exit !(r != "n/a" && r + 0 <= m + 0) }'; then
      echo "benchmark bound exceeded: $name ratio=$ratio (at most $max)"
      failed=1
    fi
  done < <(grep '^RESULT ' "$LOG" || true)
  if [ "$found" = 0 ]; then
    echo "benchmark figure missing: $pattern"
    failed=1
  fi
done
exit "$failed"
