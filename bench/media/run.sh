#!/usr/bin/env bash
# Media pipeline at the default settings: frames per second of each stream,
# frames dropped at the source, and the process's CPU and resident memory.
#
#   bench/media/run.sh [--seconds N] [--settle S] [--cores N] [--build DIR]   (BUILD, else build/)
#
# The figures cover N seconds after the first S (3 by default): start-up, when
# the encoders fault in their fresh buffers and drop a few frames, is left out
# of the steady-state rates (the dumped files still hold it).
# --cores N pins the run to N CPUs (taskset), e.g. 2 for the target's budget.
# The sandbox root is a fresh temporary folder: the defaults are written there.
set -euo pipefail

seconds=10
settle=3
cores=""
build=${BUILD:-"$(cd "$(dirname "$0")/../.." && pwd)/build"}
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--settle S] [--cores N] [--build DIR]" >&2; exit 2 ;;
  esac
done

root=$(mktemp -d /tmp/media-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/out"
pin=()
if [[ -n $cores ]]; then
  pin=(taskset -c "0-$((cores - 1))")
fi

echo "media bench: ${seconds} s after ${settle} s of start-up at the default settings${cores:+ on $cores cores}, load $(cut -d' ' -f1-3 /proc/loadavg)"
CAMAPP_ROOT=$root "${pin[@]}" "$build/bin/media-dump" --seconds "$seconds" --settle "$settle" --out "$root/out" 2>/dev/null |
  grep -E '^(main|sub|third|threads|process):'
for f in "$root"/out/*.h26?; do
  printf '%s: ' "$(basename "$f")"
  ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_frames -of csv=p=0 "$f"
done
