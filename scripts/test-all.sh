#!/usr/bin/env bash
# Installs the dependencies, then builds and tests in three stages:
#   1. plain build, whole suite
#   2. ASan + UBSan build, whole suite
#   3. TSan build, the tests labelled "threads"
# Stops at the first failure. Set VELA_SKIP_INSTALL=1 to skip the package install.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${VELA_JOBS:-$(nproc)}"
CTEST_JOBS="${VELA_CTEST_JOBS:-$JOBS}"
SUPP="$ROOT/scripts/sanitizers"

stage_start=0
begin() { stage_start=$(date +%s); echo "=== stage: $1"; }
end() { echo "=== stage $1 took $(( $(date +%s) - stage_start )) s"; }

if [ "${VELA_SKIP_INSTALL:-0}" != "1" ]; then
  begin install
  bash "$ROOT/scripts/install-deps.sh"
  end install
fi

build() { # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -DVELA_WERROR=ON "$@" > /dev/null
  cmake --build "$ROOT/$dir" -j "$JOBS"
}

begin build
build build
end build

begin test
ctest --test-dir "$ROOT/build" --output-on-failure -j "$CTEST_JOBS" --timeout 300
end test

begin bench
# Benchmarks run once on short inputs so that they keep working; the figures are not judged.
"$ROOT/build/bench/decode_throughput" --duration 10 --runs 1
end bench

begin asan
build build-asan -DVELA_SANITIZE=address,undefined
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$CTEST_JOBS" --timeout 600
end asan

begin tsan
build build-tsan -DVELA_SANITIZE=thread
# Some kernels map memory where TSan cannot cope; without ASLR it always can.
run_tsan() {
  TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
    setarch "$(uname -m)" -R ctest --test-dir "$ROOT/build-tsan" -L threads \
      --output-on-failure -j "$CTEST_JOBS" --timeout 600
}
run_tsan
end tsan

echo "=== all stages passed"
