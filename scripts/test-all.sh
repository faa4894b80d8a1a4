#!/usr/bin/env bash
# The test command: installs the dependencies, then builds and tests.
#
#   bash scripts/test-all.sh           the gate (what CI runs)
#   bash scripts/test-all.sh --long    the gate, then the long tier
#
# The gate's stages:
#   1. plain build, the whole suite but the soak and long tests (libvela, sonarc
#      and the programs, with the end-to-end tests that run sonarc against real
#      peers and the README's demo script); the library's exported face
#   armhf: cross build for the device's 32-bit ARM, the tests labelled "portable"
#      under qemu-arm (VELA_SKIP_ARMHF=1 skips it)
#   2. one short run of each benchmark
#   3. ASan + UBSan build, the suite but the soak and long tests, those that
#      start a whole program (labels "e2e" and "program") and those that run
#      threads against the clock ("threads" but not "portable")
#   4. TSan build, the tests labelled "threads" but those that start a whole
#      program
#   5. 30 s of libFuzzer on each fuzz target
# The long tier's stages:
#   6. the tests labelled "long" (repetitions, long durations and specified
#      intervals at their real values, each also proved once in the gate)
#   7. ASan + UBSan of the tests the gate's ASan stage left out, then TSan
#      of the "threads" tests that start a whole program
#   8. the soak tests (long runs judged against the clock), alone on the machine
# Nothing from the face check to the ASan value-level tests is judged against
# the clock: the benchmarks, and the ASan, armhf, TSan and fuzz builds at the
# lowest CPU and I/O priority, run beside them in the background (the armhf
# packages download from the start). The suites that are judged against the
# clock run with no build beside them: even one at the lowest priority, or in
# the idle scheduling class, held their threads off past their bounds. The soak tests' drift bands are the most sensitive,
# so they come last, alone.
# Each suite runs its value-level tests (label "portable") first, one per core,
# then the tests judged against the clock in a run of their own. Those mostly
# wait (for a stream's seconds, a peer, an interval): a third of a core each
# on the plain build, so they run three per core, which keeps two cores just
# short of busy. Under the sanitizers they need the cores: three per two cores
# and two more. At five per two cores eight cores were saturated by TSan from
# the first minute and end-to-end tests missed their bounds twice; more of
# them side by side starve one another's threads past their bounds.
# The soak tests run one per core.
# One that fails runs once more: a fault fails it twice, a moment of a
# machine busy with something else only once; the summary lists each test
# that passed only on its second run. (CTest's --test-load would wait for
# ever on such a machine.)
# Stops at the first failure. Set VELA_SKIP_INSTALL=1 to skip the package install.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LONG=0
for arg in "$@"; do
  case "$arg" in
    --long) LONG=1 ;;
    *) echo "usage: $0 [--long]" >&2; exit 2 ;;
  esac
done
CORES=$(nproc)
JOBS="${VELA_JOBS:-$CORES}"
VALUE_JOBS="${VELA_CTEST_JOBS:-$CORES}"
PLAIN_CLOCK_JOBS="${VELA_CTEST_JOBS:-$(( 3 * CORES ))}"
SANITIZED_CLOCK_JOBS="${VELA_CTEST_JOBS:-$(( CORES + CORES / 2 + 2 ))}"
SOAK_JOBS="${VELA_CTEST_JOBS:-$CORES}"
CLOCK_JOBS="$PLAIN_CLOCK_JOBS"
SUPP="$ROOT/scripts/sanitizers"

# Each stage's time, and what its builds and suites spent it on, for the
# summary printed at the end (stopped or not).
stage_start=0
stage_name=""
SUMMARY=()
SECOND_RUNS="$(mktemp)"
LAST_SUITE_DIR=""
begin() { stage_start=$(date +%s); stage_name="$1"; echo "=== stage: $1"; }
end() {
  local took=$(( $(date +%s) - stage_start ))
  echo "=== stage $1 took $took s"
  SUMMARY+=("$(printf '%-8s %6d s' "$1" "$took")")
  stage_name=""
}

if [ "${VELA_SKIP_INSTALL:-0}" != "1" ]; then
  begin install
  bash "$ROOT/scripts/install-deps.sh"
  end install
fi

# Every build compiles through ccache, in the machine's default cache, which
# the developer's builds fill too. Paths under the checkout are hashed relative
# to it and the line tables name it ".", so a fresh clone in another folder
# hits what was built before. The cache holds all five builds.
# Each step goes through scripts/timed-step.sh, which logs its time.
export CCACHE_BASEDIR="$ROOT"
STEP="$ROOT/scripts/timed-step.sh"
CACHE=""
if command -v ccache > /dev/null; then
  ccache --max-size 20G > /dev/null
  CACHE=";ccache"
fi
LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER="$STEP;compile$CACHE" -DCMAKE_CXX_COMPILER_LAUNCHER="$STEP;compile$CACHE"
  -DCMAKE_C_LINKER_LAUNCHER="$STEP;link" -DCMAKE_CXX_LINKER_LAUNCHER="$STEP;link")

# The test builds carry line tables only (-g1), enough for every backtrace:
# full debug info makes compiling and linking the test programs half again as
# long. The ASan build checks behaviour, not speed: -O1 halves its compile
# time, UBSan's checks under -O2 most of all. TSan slows threads several times
# over already; its build stays at -O2.
LINE_TABLES="-O2 -g1 -DNDEBUG -fdebug-prefix-map=$ROOT=."
SANITIZED="-O1 -g1 -DNDEBUG -fdebug-prefix-map=$ROOT=."
# The builds use Ninja: the Makefile generator builds no object of a target
# before the targets it links against are linked, which with compilations
# from the cache left most cores idle while the links ran one after another.
# A folder another generator configured is configured anew.
cmake_ninja() { # build dir, source dir, extra cmake args...
  local dir="$1" source="$2"; shift 2
  if grep -qs '^CMAKE_GENERATOR:INTERNAL=' "$dir/CMakeCache.txt" \
    && ! grep -qs '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -G Ninja -S "$source" -B "$dir" "${LAUNCHER[@]}" "$@" > /dev/null
}
configure() { # dir, flags, extra cmake args...
  local dir="$1" flags="$2"; shift 2
  cmake_ninja "$ROOT/$dir" "$ROOT" -DVELA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" "$@"
}
# compile <dir> [cmake --build args...]: builds, its wall time, each step's
# time and each compilation's cache result kept in the build folder.
compile() {
  local dir="$ROOT/$1" from
  shift
  from=$(date +%s)
  : > "$dir/steps.log"
  : > "$dir/ccache.log"
  VELA_STEP_LOG="$dir/steps.log" CCACHE_STATSLOG="$dir/ccache.log" cmake --build "$dir" -j "$JOBS" "$@"
  echo $(( $(date +%s) - from )) > "$dir/build-seconds"
}
build() { # dir, flags, extra cmake args...
  configure "$@"
  compile "$1"
}
# build_summary <dir>: a summary line of the build in <dir>.
build_summary() {
  local dir="$ROOT/$1"
  awk -v dir="$1" -v wall="$(cat "$dir/build-seconds" 2> /dev/null || echo '?')" '
    FILENAME ~ /steps.log$/ { spent[$1] += $2 / 1e6 }
    FILENAME ~ /ccache.log$/ && /^(direct|preprocessed)_cache_hit$/ { hits++ }
    FILENAME ~ /ccache.log$/ && /^cache_miss$/ { misses++ }
    END {
      cached = hits + misses
      printf "  %s: build %s s; compile %.0f s, link %.0f s (summed over jobs); ccache %d of %d hit (%.0f%%)\n",
        dir, wall, spent["compile"], spent["link"], hits, cached, cached ? 100 * hits / cached : 0
    }' "$dir/steps.log" "$dir/ccache.log" 2> /dev/null || true
}
# run_ctest <dir> [ctest args...]: tests in <dir> (through $CTEST_RUNNER when
# set), their output added to what the summary reads.
run_ctest() {
  local dir="$ROOT/$1"
  shift
  LAST_SUITE_DIR="$dir"
  ${CTEST_RUNNER:-} ctest --test-dir "$dir" "$@" | tee -a "$dir/ctest-output.log"
}
# value_tests <dir> <labels regex> <excluded labels regex> [ctest args...]: the
# value-level tests (label "portable") of those labels; clock_tests, the same
# arguments: those judged against the clock. An empty regex selects or
# excludes nothing. suite: both, the value-level ones first.
value_tests() {
  local dir="$1" labels="$2" excluded="$3"
  shift 3
  run_ctest "$dir" -L "${labels:-.}" -L portable ${excluded:+-LE "$excluded"} -j "$VALUE_JOBS" "$@" --no-tests=ignore
}
clock_tests() {
  local dir="$1" labels="$2" excluded="$3"
  shift 3
  run_ctest "$dir" -L "${labels:-.}" -LE "portable${excluded:+|$excluded}" -j "$CLOCK_JOBS" --repeat until-pass:2 "$@"
}
suite() {
  : > "$ROOT/$1/ctest-output.log"
  value_tests "$@"
  clock_tests "$@"
}
# suite_summary <dir> <name>: the last suite in <dir>, its time by label, its
# ten slowest tests; its tests that passed on a second run join the list
# printed last.
suite_summary() {
  python3 "$ROOT/scripts/suite-summary.py" "$ROOT/$1" "$2" "$SECOND_RUNS" 2> /dev/null || true
}
# summarize <lines...>: adds to the summary, under the stage that ended last.
summarize() { SUMMARY+=("$@"); }
print_summary() {
  echo "=== summary (wall time of each stage)"
  local line
  for line in "${SUMMARY[@]}"; do echo "$line"; done
  if [ -n "$stage_name" ]; then echo "stopped in stage $stage_name after $(( $(date +%s) - stage_start )) s"; fi
  if [ -s "$SECOND_RUNS" ]; then
    echo "=== passed on a second run"
    cat "$SECOND_RUNS"
  fi
  rm -f "$SECOND_RUNS"
  # A stopped suite's failures come last: the end of the output says why.
  if [ -n "$stage_name" ] && [ -n "$LAST_SUITE_DIR" ]; then
    python3 "$ROOT/scripts/suite-summary.py" --failures "$LAST_SUITE_DIR" 2> /dev/null || true
  fi
}

# background [--nice N] <name> <command...>: runs the command (a function too)
# at the lowest priority (or nice N, with the normal I/O class) in a process
# group of its own, its output kept in build-<name>.log; finish <name> waits
# for it and fails the run with that output when it failed. A run that stops
# early stops them too.
declare -A BACKGROUND
background() {
  local nice=19
  if [ "$1" = --nice ]; then nice="$2"; shift 2; fi
  local name="$1"; shift
  set -m
  ( renice -n "$nice" -p "$BASHPID" > /dev/null; [ "$nice" != 19 ] || ionice -c 3 -p "$BASHPID"; "$@" ) \
    > "$ROOT/build-$name.log" 2>&1 &
  BACKGROUND[$name]=$!
  set +m
}
stop_background() {
  for pid in "${BACKGROUND[@]}"; do kill -- -"$pid" 2> /dev/null || true; done
}
trap 'stop_background; print_summary' EXIT
finish() {
  local name="$1"
  if ! wait "${BACKGROUND[$name]}"; then
    echo "background $name failed:"; cat "$ROOT/build-$name.log"
    exit 1
  fi
  echo "background $name done"
}

# The plain run's measured times let CTest start the longest tests first.
reuse_test_costs() { # build dir
  mkdir -p "$ROOT/$1/Testing/Temporary"
  cp "$ROOT/build/Testing/Temporary/CTestCostData.txt" "$ROOT/$1/Testing/Temporary/" 2> /dev/null || true
}

# The same sources built for the device's word size: 32-bit long, size_t,
# pointers and time_t. Tests that check values run under the emulator; those
# that pace audio, start peers or time threads stay on the native stages.
# Its packages and Poco's come first, while the plain build runs: they wait on
# the network, not the cores.
prepare_armhf() {
  if [ "${VELA_SKIP_INSTALL:-0}" != "1" ]; then
    bash "$ROOT/scripts/install-deps.sh" armhf
  fi
  bash "$ROOT/scripts/armhf-poco.sh" "$ROOT/build-armhf/armhf-poco"
}
build_armhf() {
  configure build-armhf "$LINE_TABLES" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake" \
    -DVELA_ARMHF_POCO_ROOT="$ROOT/build-armhf/armhf-poco"
  # Every source of the library and the programs, the benchmarks (not run), and
  # the test programs that run here; the others would only be compiled.
  compile build-armhf --target vela sonarc vela_benchmarks vela_portable_tests
}

# The library and the programs free C-library handles (FFmpeg, ALSA) only
# through the owners in libvela/src/lib; tests may build bare ones.
check_owned_frees() {
  local frees='\b(av[a-z_]*_free(p|_[a-z_]+)?|avformat_close_input|avio_closep?|swr_free|snd_[a-z_]+_(free|close)|snd_mixer_detach)[[:space:]]*\('
  local found
  found=$(cd "$ROOT" && git ls-files -- '*.c' '*.cpp' '*.h' | grep -E '^(libvela/src|libvela/demos|sonarc)/' \
    | grep -vE '(^|/)tests/|^libvela/src/lib/' | xargs -r grep -nE "$frees" || true)
  if [ -n "$found" ]; then
    echo "C-library frees outside the owners of libvela/src/lib:"
    echo "$found"
    return 1
  fi
}

# Every tracked C and C++ file is formatted as the committed .clang-format
# says (the `format` build target reformats them).
check_format() {
  (cd "$ROOT" && git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 -r -n 40 -P "$JOBS" clang-format --dry-run -Werror)
}

if [ "${VELA_SKIP_ARMHF:-0}" != "1" ]; then
  background armhf-packages prepare_armhf
fi

begin build
check_format
build build "$LINE_TABLES"
end build
summarize "$(build_summary build)"

# The tests that start a whole program, which the gate runs in the plain build only.
PROGRAMS="e2e|program"

begin test
suite build "" "soak|long" --output-on-failure --timeout 300
end test
summarize "$(suite_summary build plain)"
# Benchmarks run once on short inputs so that they keep working; of the
# figures only the CPU of the streamer and the loop against their reference
# tools is judged (bench/result_bounds.sh). They run beside the face check and
# the armhf stage, at the normal priority so that a busy machine cannot starve
# their peers. Most of their time is audio played or waited for in real time:
# three chains of one and a half to two and a half minutes, side by side, each
# with its own peers and ports.
bench_chain_loop() {
  "$ROOT/build/bench/quoted_text" --runs 1
  "$ROOT/build/bench/decode_throughput" --duration 10 --runs 1
  "$ROOT/build/bench/encode_throughput" --duration 10 --runs 1
  "$ROOT/build/bench/loop_drift" --minutes 1 --cases c+200
  bash "$ROOT/bench/sonarc_channel_list.sh" "$ROOT/build/sonarc/sonarc" 2000
}
bench_chain_sonarc() {
  bash "$ROOT/bench/sonarc_play.sh" "$ROOT/build/sonarc/sonarc" 5 2 1
  bash "$ROOT/bench/sonarc_playlist.sh" "$ROOT/build/sonarc/sonarc" 2000 3
  bash "$ROOT/bench/sonarc_memory.sh" "$ROOT/build/sonarc/sonarc" 2 1
}
bench_chain_streams() {
  bash "$ROOT/bench/streamer_fanout.sh" "$ROOT/build/bench/streamer_fanout" 5
  bash "$ROOT/bench/streamer_cli.sh" "$ROOT/build" 5
  bash "$ROOT/bench/play_stream_startup.sh" "$ROOT/build/bench/play_stream" 1
}
run_benchmarks() {
  local chains=(bench_chain_loop bench_chain_sonarc bench_chain_streams) pids=() failed=0 i
  for i in "${!chains[@]}"; do
    "${chains[$i]}" > "$ROOT/build/${chains[$i]}.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!chains[@]}"; do
    wait "${pids[$i]}" || failed=1
    cat "$ROOT/build/${chains[$i]}.log"
  done
  return "$failed"
}
# The fuzz targets; each parser of outside input is fuzzed for 30 s from its seeds.
FUZZ_TARGETS=(fuzz_m3u_parser fuzz_pls_parser fuzz_remote_playlist_body fuzz_json fuzz_uci_package fuzz_uci_change fuzz_sdp_generator fuzz_http_response)
build_fuzz() {
  cmake_ninja "$ROOT/build-fuzz" "$ROOT" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$LINE_TABLES" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$LINE_TABLES" \
    -DVELA_FUZZ=ON -DVELA_BUILD_TESTS=OFF -DVELA_BUILD_BENCH=OFF
  compile build-fuzz --target "${FUZZ_TARGETS[@]}"
}
background --nice 0 bench run_benchmarks
background asan build build-asan "$SANITIZED" -DVELA_SANITIZE=address,undefined -DVELA_BUILD_BENCH=OFF
if [ "${VELA_SKIP_ARMHF:-0}" != "1" ]; then
  finish armhf-packages
  # Its tests under the emulator wait for it, while the sanitized builds are
  # not needed before those tests end: it takes the cores first.
  background --nice 10 armhf build_armhf
fi
build_tsan() {
  configure build-tsan "$LINE_TABLES" -DVELA_SANITIZE=thread -DVELA_BUILD_BENCH=OFF
  compile build-tsan --target vela_threads_tests
}
background tsan build_tsan
background fuzz build_fuzz

begin face
# The library exports no implementation class, and a program built against the
# installed headers and libvela.so alone compiles, links and runs.
impl_symbols=$(nm -D --defined-only -C "$ROOT/build/libvela/libvela.so.5" | grep -c Impl || true)
if [ "$impl_symbols" != "0" ]; then
  echo "libvela.so.5 exports $impl_symbols Impl symbols"
  exit 1
fi
check_owned_frees
FACE_PREFIX="$ROOT/build/face-prefix"
rm -rf "$FACE_PREFIX"
cmake --install "$ROOT/build" --prefix "$FACE_PREFIX" > /dev/null
cmake_ninja "$ROOT/build/face" "$ROOT/libvela/tests/installed" -DVELA_PREFIX="$FACE_PREFIX"
cmake --build "$ROOT/build/face" -j "$JOBS"
"$ROOT/build/face/InstalledLibraryTest"
end face

if [ "${VELA_SKIP_ARMHF:-0}" != "1" ]; then
  begin armhf
  finish armhf
  LIBVELA_KIND="$(file -L "$ROOT/build-armhf/libvela/libvela.so.5")"
  echo "$LIBVELA_KIND"
  if ! grep -q "ELF 32-bit LSB shared object, ARM" <<< "$LIBVELA_KIND"; then
    echo "libvela.so.5 is not a 32-bit ARM library"
    exit 1
  fi
  reuse_test_costs build-armhf
  : > "$ROOT/build-armhf/ctest-output.log"
  run_ctest build-armhf -L portable --no-tests=error --output-on-failure -j "$VALUE_JOBS" --timeout 600
  end armhf
  summarize "$(build_summary build-armhf) (in the background)" "$(suite_summary build-armhf armhf)"
fi

begin bench
finish bench
grep '^RESULT ' "$ROOT/build-bench.log" || true
# The CPU figures of the streamer and the loop against their reference tools.
bash "$ROOT/bench/result_bounds.sh" "$ROOT/build-bench.log"
end bench

# asan_tests <value_tests|clock_tests|suite> <labels> <excluded>, tsan_suite
# <labels> <excluded> [ctest args...]: tests of the sanitized builds with
# their options.
asan_tests() {
  local run="$1"
  shift
  CLOCK_JOBS="$SANITIZED_CLOCK_JOBS" ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$run" build-asan "$@" --output-on-failure --timeout 600
}
# Some kernels map memory where TSan cannot cope; without ASLR it always can.
tsan_suite() {
  CLOCK_JOBS="$SANITIZED_CLOCK_JOBS" TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
    CTEST_RUNNER="setarch $(uname -m) -R" suite build-tsan "$@" --output-on-failure --timeout 600
}

begin asan
finish asan
reuse_test_costs build-asan
: > "$ROOT/build-asan/ctest-output.log"
asan_tests value_tests "" "soak|long|$PROGRAMS"
# No build beside the clock-judged tests.
finish tsan
finish fuzz
asan_tests clock_tests "" "threads|soak|long|$PROGRAMS"
end asan
summarize "$(build_summary build-asan) (in the background)" "$(suite_summary build-asan asan)"

begin tsan
reuse_test_costs build-tsan
tsan_suite threads "soak|long|$PROGRAMS"
end tsan
summarize "$(build_summary build-tsan) (in the background)" "$(suite_summary build-tsan tsan)"

begin fuzz
# The targets are single-threaded: they run side by side; a finding fails the run.
declare -A FUZZ_PIDS
for t in "${FUZZ_TARGETS[@]}"; do
  mkdir -p "$ROOT/build-fuzz/corpus/$t"
  "$ROOT/build-fuzz/libvela/fuzz/$t" -max_total_time=30 -max_len=20000 \
    -artifact_prefix="$ROOT/build-fuzz/$t-" "$ROOT/build-fuzz/corpus/$t" "$ROOT/libvela/fuzz/corpus/$t" \
    > "$ROOT/build-fuzz/$t.log" 2>&1 &
  FUZZ_PIDS[$t]=$!
done
FUZZ_FAILED=0
for t in "${FUZZ_TARGETS[@]}"; do
  if wait "${FUZZ_PIDS[$t]}"; then
    tail -n 1 "$ROOT/build-fuzz/$t.log"
  else
    echo "fuzz target $t failed:"; cat "$ROOT/build-fuzz/$t.log"; FUZZ_FAILED=1
  fi
done
[ "$FUZZ_FAILED" = 0 ]
end fuzz
summarize "$(build_summary build-fuzz) (in the background)"

if [ "$LONG" = 1 ]; then
  begin long
  suite build long soak --output-on-failure --timeout 600
  end long
  summarize "$(suite_summary build long)"

  begin asan-threads
  : > "$ROOT/build-asan/ctest-output.log"
  asan_tests clock_tests "threads|$PROGRAMS" "soak|long"
  end asan-threads
  summarize "$(suite_summary build-asan asan-threads)"

  begin tsan-programs
  tsan_suite threads "soak|long" -L "$PROGRAMS"
  end tsan-programs
  summarize "$(suite_summary build-tsan tsan-programs)"

  begin soak
  CLOCK_JOBS="$SOAK_JOBS" suite build soak "" --no-tests=error --output-on-failure --timeout 600
  end soak
  summarize "$(suite_summary build soak)"
fi

echo "=== all stages passed"
