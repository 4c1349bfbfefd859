#!/usr/bin/env bash
# Relay fan-out, side by side: TAZU's relay (tazu-relay-host) and a minimal relay written with
# Node's `ws` (bench/node_relay.js) take the same load from bench_relay_fanout on loopback:
# "param" messages from 10 remotes to 2 displays, and 64 KiB binary frames to one display.
# Each round (RUNS, default 3) runs both relays, the order alternating, and prints its own fan-out
# ratios; the median of each figure is printed with the ratio TAZU / Node for rates and Node / TAZU
# for latencies (above 1 means TAZU is better), and the goals are judged on the median round.
#
#   bench/relay_fanout.sh            (after scripts/bench's build, or cmake --build build; BUILD_DIR picks another)
set -euo pipefail
cd "$(dirname "$0")/.."
bench_name=relay_fanout
source bench/lib/relay.bash
runs=${RUNS:-3}
load=$build/bench/bench_relay_fanout
for f in "$host" "$load"; do
  [ -x "$f" ] || { echo "relay_fanout: $f is missing; build first" >&2; exit 1; }
done

run_tazu() { # output file, [idle sockets]
  start_tazu_host
  if [ "${2:-}" ]; then
    "$load" "$host_port" "$host_token" 10 2 "$idle_messages" "$2" > "$1"
  else
    "$load" "$host_port" "$host_token" > "$1"
  fi
  stop_tazu_host
}

run_node() { # output file
  local port; port=$(free_port)
  node bench/node_relay.js "$port" bench-token > "$work/node.$port" 2>&1 &
  local pid=$!; pids+=("$pid")
  wait_line "$work/node.$port" '^ready'
  "$load" "$port" bench-token > "$1"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

# Each round runs both, the order alternating, and gives its own ratios.
round_ratio() { # round, key, "rate" or "latency"
  awk -v k="$2" -v kind="$3" '$1 == "RESULT" && $2 == k { if (NR == FNR) t = $3; else n = $3 }
    END { print (kind == "rate") ? (n > 0 ? t / n : 0) : (t > 0 ? n / t : 0) }' "$work/tazu.$1" "$work/node.$1"
}
for i in $(seq "$runs"); do
  if (( i % 2 )); then
    run_tazu "$work/tazu.$i"
    run_node "$work/node.$i"
  else
    run_node "$work/node.$i"
    run_tazu "$work/tazu.$i"
  fi
  rate=$(round_ratio "$i" fanout_msgs_per_s rate); p99=$(round_ratio "$i" fanout_p99_ms latency)
  echo "$rate $p99" >> "$work/rounds"
  printf 'round %d: fan-out deliveries/s TAZU/Node %.2fx, p99 Node/TAZU %.2fx\n' "$i" "$rate" "$p99"
done
# TAZU's relay beside 10,000 idle, unregistered sockets, and beside none (the reference).
idle_messages=20000
for i in $(seq "$runs"); do
  run_tazu "$work/none.$i" 0
  run_tazu "$work/idle.$i" 10000
done

median() { # name, relay
  cat "$work/$2".* | awk -v k="$1" '$1 == "RESULT" && $2 == k { print $3 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'
}

printf '%-44s %14s %14s %8s\n' "figure (median of $runs runs)" "TAZU relay" "Node ws relay" "ratio"
row() { # label, key, "rate" or "latency"
  local t n; t=$(median "$2" tazu); n=$(median "$2" node)
  awk -v l="$1" -v t="$t" -v n="$n" -v kind="$3" 'BEGIN {
    r = (kind == "rate") ? (n > 0 ? t / n : 0) : (t > 0 ? n / t : 0)
    printf "%-44s %14s %14s %7.2fx\n", l, t, n, r }'
}
row "fan-out: deliveries/s (10 remotes -> 2 displays)" fanout_msgs_per_s rate
row "fan-out: p99 ms at that load" fanout_p99_ms latency
row "fan-out: p99 ms paced at 20,000 msgs/s in" fanout_paced_p99_ms latency
row "binary 64 KiB: frames/s to one display" binary_frames_per_s rate
row "binary 64 KiB: p99 ms at that load" binary_p99_ms latency
row "binary 64 KiB: p99 ms paced at 1,000 frames/s" binary_paced_p99_ms latency
for k in fanout binary; do
  for r in tazu node; do
    d=$(median "${k}_delivered" "$r")
    [ "$k" = fanout ] && e=$(median fanout_expected "$r") || e=2000
    [ "$d" = "$e" ] || echo "note: $r delivered $d of $e $k messages (high-water drops count as not delivered)"
  done
done
t=$(median fanout_msgs_per_s idle); n=$(median fanout_msgs_per_s none)
printf '%-44s %14s %14s %8s\n' "fan-out beside idle sockets" "10,000 idle" "none" "ratio"
awk -v t="$t" -v n="$n" 'BEGIN { printf "%-44s %14s %14s %7.2fx\n", "fan-out: deliveries/s (10 remotes -> 2 displays)", t, n, (n > 0 ? t / n : 0) }'
median_column() { # column of the rounds file
  awk -v c="$1" '{ print $c }' "$work/rounds" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'
}
awk -v r="$(median_column 1)" -v p="$(median_column 2)" -v k="$runs" 'BEGIN {
  printf "goal: fan-out deliveries/s at least 8x the Node relay: %.2fx, the median round of %d (%s)\n", r, k, (r >= 8 ? "met" : "NOT met")
  printf "goal: fan-out p99 at most 1/10 of the Node relay: Node/TAZU %.2fx, the median round of %d (%s)\n", p, k, (p >= 10 ? "met" : "NOT met") }'
