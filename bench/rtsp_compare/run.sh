#!/usr/bin/env bash
# Compares our RTSP server with gst-rtsp-server serving the same live H.264
# source: for 1 and 4 clients, the time from PLAY to the first complete key
# frame, the latency from a frame's capture to the arrival of its last packet
# (p50/p99) and the server's CPU per client while streaming.
#   bench/rtsp_compare/run.sh            (BUILD=build by default)
# CPU comes from the server's threads' own times, summed over the threads
# that live through a window in which every client streams: what sessions
# cost at set-up and tear-down, and the 10 ms tick of a short whole-process
# figure, stay out of it. Idle is measured the same way after a warm-up
# client, so that what gst makes once for its first client (the shared
# pipeline) is not charged to the clients.
# Last line: first_frame_ms ours=<n> gst=<n> cpu_per_client4_ours=<%> cpu_per_client4_gst=<%>
#   (first frame: mean over the 1-client runs; CPU: % of one core per client with 4 clients)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build}
serve=$build/bin/rtsp-file-serve
[[ -x $serve ]] || { echo "build first: $serve missing" >&2; exit 1; }
rounds=${ROUNDS:-5}
hold=${HOLD:-5}
(( hold >= 2 )) || { echo "HOLD must be 2 s or more (CPU is sampled over HOLD - 1 s)" >&2; exit 1; }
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
# "TASK TICKS" per live thread of a process (utime + stime; the name in
# field 2 may hold spaces, so fields are counted after its closing bracket).
thread_ticks() {
  awk '{l = $0; sub(/.*\) /, "", l); split(l, f, " "); print FILENAME, f[12] + f[13]}' /proc/"$1"/task/*/stat \
    2>/dev/null || true
}
# Ticks the threads present in both snapshots spent between them.
ticks_between() { awk 'NR == FNR {a[$1] = $2; next} ($1 in a) {s += $2 - a[$1]} END {print s + 0}' "$1" "$2"; }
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

declare -A mean_first cpu4
for name in ours gst; do
  start_server $name
  url=rtsp://127.0.0.1:$port/video1
  /usr/bin/python3 "$here/rtsp_probe.py" "$url" 1 1 >/dev/null 2>"$work/probe.err" || # warm-up
    { cat "$work/probe.err" >&2; exit 1; }
  sleep 1
  thread_ticks "$server_pid" >"$work/idle0"; t0=$(date +%s.%N); sleep 3
  thread_ticks "$server_pid" >"$work/idle1"; t1=$(date +%s.%N)
  idle_per_s=$(calc "$(ticks_between "$work/idle0" "$work/idle1") / ($t1 - $t0)")
  for clients in 1 4; do
    firsts=()
    cpu_sum=0
    : >"$work/latency"
    for _ in $(seq "$rounds"); do
      : >"$work/probe.err"
      /usr/bin/python3 "$here/rtsp_probe.py" "$url" "$clients" "$hold" >"$work/probe.out" 2>"$work/probe.err" &
      probe=$!
      until grep -q '^playing' "$work/probe.err" || ! kill -0 "$probe" 2>/dev/null; do sleep 0.05; done
      # Every client streams for HOLD s from its first key frame: sample inside that.
      thread_ticks "$server_pid" >"$work/busy0"; t0=$(date +%s.%N); sleep "$(calc "$hold - 1")"
      thread_ticks "$server_pid" >"$work/busy1"; t1=$(date +%s.%N)
      wait "$probe" || { cat "$work/probe.err" >&2; exit 1; }
      busy=$(ticks_between "$work/busy0" "$work/busy1")
      while read -r line; do
        v=${line#first_frame_ms=}; v=${v%% *}
        [[ $v == None ]] && { echo "$name: a client saw no key frame" >&2; exit 1; }
        firsts+=("$v")
        tr ',' '\n' <<<"${line##*latency_ms=}" | grep . >>"$work/latency" || true
      done <"$work/probe.out"
      cpu_sum=$(calc "$cpu_sum + ($busy - $idle_per_s * ($t1 - $t0)) / $hz / ($t1 - $t0) * 100 / $clients")
      sleep 0.5
    done
    mean=$(printf '%s\n' "${firsts[@]}" | awk '{s += $1} END {printf "%.1f", s / NR}')
    max=$(printf '%s\n' "${firsts[@]}" | sort -n | tail -1)
    cpu=$(calc "$cpu_sum / $rounds")
    [[ -s $work/latency ]] || { echo "$name: no frame carried its capture time" >&2; exit 1; }
    printf '%-4s clients=%d first_frame_ms mean=%s max=%s latency_ms p50=%s p99=%s cpu_per_client=%.2f%%\n' \
      "$name" "$clients" "$mean" "$max" "$(percentile 50 "$work/latency")" "$(percentile 99 "$work/latency")" "$cpu"
    [[ $clients == 1 ]] && mean_first[$name]=$mean
    [[ $clients == 4 ]] && cpu4[$name]=$cpu
  done
  stop_server
done
printf 'first_frame_ms ours=%.0f gst=%.0f cpu_per_client4_ours=%.2f cpu_per_client4_gst=%.2f\n' \
  "${mean_first[ours]}" "${mean_first[gst]}" "${cpu4[ours]}" "${cpu4[gst]}"
