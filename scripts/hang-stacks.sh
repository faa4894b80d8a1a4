#!/usr/bin/env bash
# Prints every thread's stack of a process and of each of its descendants:
#   bash scripts/hang-stacks.sh PID [SECONDS]
# First, as the kernel sees them before anything attaches, each thread's
# state and wait channel and, as root, its kernel stack: gdb cannot attach to
# a process that is exiting, and a thread held in the kernel or the C
# runtime is told from one held in our code by them. Then one gdb in batch
# mode per process, side by side, each bounded by SECONDS (20). gdb passes
# every signal through and detaches at the end, so the processes run on as
# before. The test launcher (tools/test-launcher) runs it on a test shortly
# before CTest's timeout kills the test; it serves a hang met by hand as well.
set -u

if [ $# -lt 1 ] || [ ! -d "/proc/$1" ]; then
  echo "usage: $0 PID [SECONDS] (a running process)" >&2
  exit 2
fi
TOP="$1"
BOUND="${2:-20}"

# The process and its descendants, parents first. A descendant whose parent
# has ended is the init process's now and is not found.
declare -A CHILDREN
for stat in /proc/[0-9]*/stat; do
  line=""
  read -r line 2> /dev/null < "$stat" || continue
  # "pid (name) state ppid ...": the name may hold spaces and parentheses.
  read -r _ ppid _ <<< "${line##*) }"
  pid="${stat#/proc/}"
  CHILDREN[$ppid]+=" ${pid%/stat}"
done
TREE=("$TOP")
for ((i = 0; i < ${#TREE[@]}; i++)); do
  for child in ${CHILDREN[${TREE[$i]}]:-}; do TREE+=("$child"); done
done

# One line per thread: "tid <tid> (<name>) <state> wchan=<symbol>", then
# "kernel: <innermost> < ... < <outermost>" when its kernel stack is readable.
kernel_view() {
  local pid="$1" task tid line name state wchan frames
  for task in /proc/"$pid"/task/[0-9]*; do
    tid="${task##*/}"
    line=""
    read -r line 2> /dev/null < "$task/stat" || continue
    name="${line#*(}"
    name="${name%)*}"
    read -r state _ <<< "${line##*) }"
    wchan="$(tr -d '\0' < "$task/wchan" 2> /dev/null)"
    echo "  tid $tid ($name) $state wchan=${wchan:--}"
    # "[<0>] do_select+0x5a6/0x910" per frame: the names only.
    frames="$(sed -E 's/^\[<[0-9a-f]+>\] //; s/\+0x[0-9a-f]+\/0x[0-9a-f]+$//' "$task/stack" 2> /dev/null |
      paste -sd '<' - | sed 's/</ < /g')"
    [ -n "$frames" ] && echo "    kernel: $frames"
  done
}

OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
for pid in "${TREE[@]}"; do
  kernel_view "$pid" > "$OUT/$pid.kernel"
done
for pid in "${TREE[@]}"; do
  # No debuginfod: nothing leaves the machine, and no wait on a server.
  timeout -k 2 "$BOUND" gdb -nx -q -batch \
    -iex "set debuginfod enabled off" -iex "set pagination off" -iex "set width 0" -iex "set confirm off" \
    -iex "handle all nostop noprint pass" -p "$pid" -ex "thread apply all bt" -ex detach \
    > "$OUT/$pid" 2>&1 < /dev/null &
done
wait

for pid in "${TREE[@]}"; do
  command="$(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | cut -c 1-200)"
  # An exiting process has no command line left: its name and state then.
  if [ -z "$command" ]; then
    line=""
    if read -r line 2> /dev/null < "/proc/$pid/stat"; then
      name="${line#*(}"
      read -r state _ <<< "${line##*) }"
      command="(no command line: ${name%)*}, state $state)"
    else
      command="(ended)"
    fi
  fi
  echo "--- process $pid: $command"
  echo "threads as the kernel saw them (state R running, S sleeping, D uninterruptible, Z zombie, t traced):"
  cat "$OUT/$pid.kernel"
  echo "threads as gdb saw them:"
  if grep -q '^Thread ' "$OUT/$pid"; then
    # The threads and their frames; gdb's notes on attaching and libraries left out.
    grep -E '^(Thread |#[0-9]+ |$)' "$OUT/$pid"
  else
    cat "$OUT/$pid"
    [ -n "$(tail -c 1 "$OUT/$pid")" ] && echo
  fi
done
