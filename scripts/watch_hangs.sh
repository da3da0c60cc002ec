#!/usr/bin/env bash
# watch_hangs.sh SECONDS PATTERN: runs until killed; every process whose command line holds
# PATTERN and that has run for more than SECONDS gets its threads' stacks printed once (by gdb),
# with its children's, so that a test that hangs where nobody can watch leaves a trace of where
# it stood before CTest's time limit kills it.
limit=$1 pattern=$2
declare -A seen
stacks() {
  echo "== still running after $2 s: pid $1: $(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)"
  gdb -p "$1" -batch -nx -ex "thread apply all bt 30" 2>/dev/null |
    grep -E '^(Thread|#)' | head -120
}
while sleep 15; do
  while read -r pid elapsed args; do
    [[ "$args" == *"$pattern"* && "$args" != *watch_hangs* && "$args" != ctest* ]] || continue
    [ "$elapsed" -gt "$limit" ] && [ -z "${seen[$pid]:-}" ] || continue
    seen[$pid]=1
    stacks "$pid" "$elapsed"
    for child in $(pgrep -P "$pid"); do
      stacks "$child" "$elapsed"
    done
  done < <(ps -eo pid=,etimes=,args=)
done
