#!/usr/bin/env bash
# Compares our RTSP server with gst-rtsp-server serving the same live H.264
# source: for 1 and 4 clients, the time from PLAY to the first complete key
# frame, the latency from a frame's capture to the arrival of its last packet
# (p50/p99) and the server's CPU per client while streaming.
#   bench/rtsp_compare/run.sh            (BUILD=build by default)
# Last line: first_frame_ms ours=<n> gst=<n>  (mean over the 1-client runs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build}
serve=$build/bin/rtsp-file-serve
[[ -x $serve ]] || { echo "build first: $serve missing" >&2; exit 1; }
rounds=${ROUNDS:-5}
hold=${HOLD:-5}
work=$(mktemp -d /tmp/rtsp-compare-XXXXXX)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# 1280x720, 25 fps, a key frame every 2 s, parameter sets with every key frame.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 60 -pix_fmt yuv420p \
  -c:v libx264 -preset ultrafast -b:v 2M -bf 0 -g 50 -x264-params repeat-headers=1 -f h264 "$work/stream.h264"

calc() { awk "BEGIN {printf \"%.6f\", $1}"; }
# Percentile p (0..100) of the numbers in a file, one a line.
percentile() { sort -n "$2" | awk -v p="$1" '{v[NR] = $1} END {i = int((NR - 1) * p / 100) + 1; printf "%.1f", v[i]}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

start_server() { # name
  if [[ $1 == ours ]]; then
    "$serve" -p 0 -l 127.0.0.1 -t "$work/stream.h264" >"$work/server.out" 2>"$work/server.err" &
  else
    /usr/bin/python3 "$here/gst_server.py" "$work/stream.h264" >"$work/server.out" 2>"$work/server.err" &
  fi
  server_pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^port=//p' "$work/server.out")
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  echo "$1 server did not start" >&2; cat "$work/server.err" >&2; exit 1
}

stop_server() {
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

declare -A mean_first
for name in ours gst; do
  start_server $name
  url=rtsp://127.0.0.1:$port/video1
  sleep 1
  idle0=$(cpu_ticks "$server_pid"); sleep 2; idle1=$(cpu_ticks "$server_pid")
  idle_per_s=$(calc "($idle1 - $idle0) / 2")
  for clients in 1 4; do
    firsts=()
    cpu_sum=0
    : >"$work/latency"
    for _ in $(seq "$rounds"); do
      c0=$(cpu_ticks "$server_pid"); t0=$(date +%s.%N)
      /usr/bin/python3 "$here/rtsp_probe.py" "$url" "$clients" "$hold" >"$work/probe.out"
      c1=$(cpu_ticks "$server_pid"); t1=$(date +%s.%N)
      while read -r line; do
        v=${line#first_frame_ms=}; v=${v%% *}
        [[ $v == None ]] && { echo "$name: a client saw no key frame" >&2; exit 1; }
        firsts+=("$v")
        tr ',' '\n' <<<"${line##*latency_ms=}" | grep . >>"$work/latency" || true
      done <"$work/probe.out"
      cpu_sum=$(calc "$cpu_sum + (($c1 - $c0) - $idle_per_s * ($t1 - $t0)) / $hz / ($t1 - $t0) * 100 / $clients")
      sleep 0.5
    done
    mean=$(printf '%s\n' "${firsts[@]}" | awk '{s += $1} END {printf "%.1f", s / NR}')
    max=$(printf '%s\n' "${firsts[@]}" | sort -n | tail -1)
    cpu=$(calc "$cpu_sum / $rounds")
    [[ -s $work/latency ]] || { echo "$name: no frame carried its capture time" >&2; exit 1; }
    printf '%-4s clients=%d first_frame_ms mean=%s max=%s latency_ms p50=%s p99=%s cpu_per_client=%.2f%%\n' \
      "$name" "$clients" "$mean" "$max" "$(percentile 50 "$work/latency")" "$(percentile 99 "$work/latency")" "$cpu"
    [[ $clients == 1 ]] && mean_first[$name]=$mean
  done
  stop_server
done
printf 'first_frame_ms ours=%.0f gst=%.0f\n' "${mean_first[ours]}" "${mean_first[gst]}"
