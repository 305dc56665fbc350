#!/usr/bin/env bash
# Checks model/record.pml, the claim of a schedule and the record of
# evaluated minutes, in every interleaving with SPIN (Debian's `spin`): the
# model is translated (spin -a), its verifier compiled (pan) and run
# exhaustively. Work files go to build/model/<run>/.
#
#   bash model/check.sh               the protocol as built must pass, and each
#                                     breakage below must still be caught (so
#                                     that the model keeps its teeth)
#   bash model/check.sh --break NAME  one breakage alone, searched breadth
#                                     first: fails with the shortest trail
#   bash model/check.sh -DLIVES=2 ... either, with other bounds or options
#                                     (record.pml's head lists them); the
#                                     default bounds are CI's
#
# A counterexample fails the run and prints its trail: what each agent did,
# step by step, and the assertion it broke; `spin -t -p` output in full lies
# beside it (trail.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each breakage's defines: without failed or torn writes where it needs
# none, for a trail that shows only what it breaks.
declare -A breakages=(
  [old]="OLD"                                                 # the protocol before the owed list
  [names-after-done]="BREAK_NAMES_AFTER_DONE FAILS=0 TEARS=0" # "done" written before the names it owed
  [read-once]="BREAK_READ_ONCE FAILS=0 TEARS=0"               # the record read at the process's start only
  [start-unwritten]="BREAK_START_UNWRITTEN TEARS=0"           # jobs start though "starting" was not written
  [no-starting]="BREAK_NO_STARTING FAILS=0 TEARS=0"           # no "starting" record before the starts
  [clock-first]="BREAK_CLOCK_FIRST FAILS=0 TEARS=0"           # the clocks read before the claim
  [lock-kept]="BREAK_LOCK_KEPT FAILS=0 TEARS=0"               # a lock that outlives its holder
  [write-unread]="BREAK_WRITE_UNREAD READFAILS=1 FAILS=0 TEARS=0" # a record that could not be read written over
  [stale-file]="BREAK_STALE_FILE REMOVED=1 FAILS=0 TEARS=0"   # writes into a removed record file
)

# The protocol's runs: its own steps with every fault in the bounds; and
# the surroundings (a read that fails, the file removed) on their own, so
# that each run stays small.
declare -A runs=(
  [protocol]=""
  [surroundings]="READFAILS=1 REMOVED=1 FAILS=0 TEARS=0"
)

# defines NAME: the breakage's -D options, then those given.
defines() {
  local define
  for define in ${breakages[$1]}; do printf -- '-D%s\n' "$define"; done
  for define in "${bounds[@]}"; do printf -- '%s\n' "$define"; done
}

# verify RUN SEARCH OPTIMISE HASH [DEFINE...]: the model with DEFINEs
# checked in build/model/RUN, depth first (dfs) or breadth first (bfs: the
# shortest trail), pan compiled with OPTIMISE and a hash table of 2^HASH
# slots. Fails when pan found an error or could not search everything.
verify() {
  local run=$1 search=$2 optimise=$3 hash=$4
  shift 4
  local dir=build/model/$run
  local flags=(-DSAFETY -DMEMLIM=3000)
  [ "$search" = bfs ] && flags+=(-DBFS)
  rm -rf "$dir"
  mkdir -p "$dir"
  cp model/record.pml "$dir/"
  # A model that does not translate or compile ends the run.
  if ! (cd "$dir" && spin "$@" -a record.pml >spin.out 2>&1 && gcc "$optimise" -w "${flags[@]}" -o pan pan.c); then
    cat "$dir/spin.out" >&2
    echo "model: $run: the model does not translate or compile" >&2
    exit 2
  fi
  (cd "$dir" && ./pan -m100000 "-w$hash" >pan.out 2>&1) || true
  grep -q 'errors: 0$' "$dir/pan.out" &&
    ! grep -qE 'Search not completed|max search depth too small|out of memory|MEMLIM' "$dir/pan.out"
}

# trail RUN [DEFINE...]: the counterexample pan left in build/model/RUN,
# told step by step, and the assertion it broke by name.
trail() {
  local run=$1
  shift
  local dir=build/model/$run
  (
    cd "$dir"
    spin "$@" -t -p -g record.pml >trail.txt 2>&1 || true
    spin "$@" -T -t record.pml 2>&1 | sed '/^#processes/,$d' | grep -v '^spin: text of failed' || true
  )
  local steps line
  steps=$(sed -nE 's/^spin: trail ends after ([0-9]+) steps$/\1/p' "$dir/trail.txt" | head -n 1)
  line=$(sed -nE 's/^spin: record\.pml:([0-9]+), Error: .*/\1/p' "$dir/trail.txt" | head -n 1)
  echo "model: $run: counterexample of ${steps:-?} steps, breaking '$(assertion "$line")'" \
    "(record.pml:${line:-?}); full trail: $dir/trail.txt"
}

# assertion LINE: the name in the comment of record.pml's assertion at LINE.
assertion() {
  [ -n "$1" ] && sed -nE "${1}s#.*/\* ([a-z]+) \*/.*#\1#p" model/record.pml | head -n 1
}

# figures RUN: the states pan searched, and how long it took.
figures() {
  local states seconds
  states=$(sed -nE 's/^ *([0-9]+) states, stored.*/\1/p' "build/model/$1/pan.out")
  seconds=$(sed -nE 's/^pan: elapsed time ([0-9.]+) seconds/\1/p' "build/model/$1/pan.out")
  echo "model: $1: all $states states searched in $seconds s: no counterexample (${runs[$1]:-the default bounds})"
}

# Options for spin's preprocessor, for every run.
bounds=()
args=()
for arg in "$@"; do
  case $arg in
    -D*) bounds+=("$arg") ;;
    *) args+=("$arg") ;;
  esac
done
set -- "${args[@]}"

if [ "${1:-}" = --break ]; then
  name=${2:-}
  if [ -z "${breakages[$name]+set}" ]; then
    echo "model: no breakage '$name'; there are: ${!breakages[*]}" >&2
    exit 2
  fi
  mapfile -t options < <(defines "$name")
  if verify "$name" bfs -O0 22 "${options[@]}"; then
    echo "model: $name: no counterexample: the model no longer catches it"
    exit 1
  fi
  trail "$name" "${options[@]}"
  exit 1
fi
[ $# -eq 0 ] || { echo "usage: $0 [-DNAME=VALUE...] [--break NAME]" >&2; exit 2; }

# run_defines NAME: the protocol run's -D options, then those given.
run_defines() {
  local define
  for define in ${runs[$1]}; do printf -- '-D%s\n' "$define"; done
  for define in "${bounds[@]}"; do printf -- '%s\n' "$define"; done
}

# Every run and every breakage at once, each a check of its own.
for name in "${!runs[@]}"; do
  mapfile -t options < <(run_defines "$name")
  (verify "$name" dfs -O0 22 "${options[@]}" >/dev/null 2>&1 && touch "build/model/$name/passed") &
done
for name in "${!breakages[@]}"; do
  mapfile -t options < <(defines "$name")
  (verify "$name" dfs -O0 18 "${options[@]}" >/dev/null 2>&1 && touch "build/model/$name/passed") &
done
wait

status=0
for name in protocol surroundings; do
  mapfile -t options < <(run_defines "$name")
  if [ -e "build/model/$name/passed" ]; then
    figures "$name"
    continue
  fi
  status=1
  if ! grep -q 'errors: [1-9]' "build/model/$name/pan.out" 2>/dev/null; then
    # Not translated, not compiled, or not searched whole: said again here.
    verify "$name" dfs -O0 22 "${options[@]}" || cat "build/model/$name/pan.out"
    continue
  fi
  echo "model: $name: COUNTEREXAMPLE"
  grep -E '^pan:[0-9]+:' "build/model/$name/pan.out"
  # Searched again breadth first, for the shortest trail.
  if ! verify "$name-shortest" bfs -O0 22 "${options[@]}" && grep -q 'errors: [1-9]' "build/model/$name-shortest/pan.out"; then
    trail "$name-shortest" "${options[@]}"
  else
    trail "$name" "${options[@]}"
  fi
done
for name in "${!breakages[@]}"; do
  if [ -e "build/model/$name/passed" ] || ! grep -q 'errors: [1-9]' "build/model/$name/pan.out" 2>/dev/null; then
    echo "model: $name: NOT caught: the model no longer tells this breakage"
    status=1
  else
    mapfile -t options < <(defines "$name")
    line=$(cd "build/model/$name" && spin "${options[@]}" -t record.pml 2>&1 |
      sed -nE 's/^spin: record\.pml:([0-9]+), Error: .*/\1/p' | head -n 1)
    echo "model: $name: caught by '$(assertion "$line")'"
  fi
done
exit "$status"
