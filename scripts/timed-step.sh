#!/usr/bin/env bash
# Compiler and linker launcher of the test command's builds:
#   timed-step.sh compile|link <command...>
# runs the command and, when VELA_STEP_LOG names a file, adds "<kind>
# <microseconds>" to it, so that the summary can tell compiling from linking.
kind="$1"
shift
if [ -z "${VELA_STEP_LOG:-}" ]; then
  exec "$@"
fi
start=${EPOCHREALTIME/./}
"$@"
status=$?
echo "$kind $((${EPOCHREALTIME/./} - start))" >> "$VELA_STEP_LOG"
exit $status
