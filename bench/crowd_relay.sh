#!/usr/bin/env bash
# The crowd under load, side by side: TAZU's relay (tazu-relay-host) and a minimal crowd relay
# written with Node's `ws` (bench/node_crowd_relay.js) take the same load from
# tests/e2e/node/crowd_load.js on loopback: 290 audience phones at their limits, 10 at twice the
# limits, two displays, and a lead sending 60 "param" a second, for SECONDS (default 10) after IDLE
# seconds (default 3) of the lead alone. The phones send what a phone's drawing page sends (the mix
# below), and they join and leave as an audience does.
# Each round (RUNS, default 3) runs both relays, the order alternating, and prints its own ratios of
# CPU per message; the median of each figure is printed with its ratio TAZU / Node (below 1 means
# TAZU is better), and the goals are judged on the median round's ratios. Goals: CPU per inbound
# message at most a third of Node's, both while the phones send and over the audience's whole visit
# (every phone's join, its messages, its leave), and TAZU's "param" p99 under load within one flush
# period (16 ms) of idle.
#
#   bench/crowd_relay.sh            (after cmake --build build; BUILD_DIR picks another build)
set -euo pipefail
cd "$(dirname "$0")/.."
bench_name=crowd_relay
source bench/lib/relay.bash
runs=${RUNS:-3}
seconds=${SECONDS_OF_LOAD:-10}
idle=${IDLE:-3}
load=tests/e2e/node/crowd_load.js

# The phones' mix, per phone and second: 30 "touch", each with 1 to 4 points (the pointer moves
# since the last one; coordinates and pressure widths at full precision, some off the canvas), a
# quarter with a two-finger twist, one in 8 ending its stroke, one in 12 a tap (one point and its
# end), one in 20 with slider values; 4 "look" and 6 "crowdNudge". Before that each phone joins
# ("register", then "hello"); after it, it leaves.
mix='{"touch": 30, "look": 4, "nudge": 6, "points": [1, 4], "precise": true, "twist": 0.25, "end": 0.125,
     "tap": 0.0833, "controls": 0.05}'

drive() { # port, token, relay pid, output file
  if ! timeout 120 node "$load" "$1" "$2" "relayPid=$3" "seconds=$seconds" "idle=$idle" "mix=$mix" > "$4"; then
    echo "crowd_relay: the load run failed its checks:" >&2
    grep -E '^(FAIL|ok)' "$4" >&2 || true
  fi
}

run_tazu() { # output file
  start_tazu_host
  drive "$host_port" "$host_token" "$host_pid" "$1"
  stop_tazu_host
}

run_node() { # output file
  local port; port=$(free_port)
  node bench/node_crowd_relay.js "$port" bench-token > "$work/node.$port" 2>&1 &
  local pid=$!; pids+=("$pid")
  wait_line "$work/node.$port" '^ready'
  drive "$port" bench-token "$pid" "$1"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

# Each round runs both, the order alternating, and gives its own ratio.
for i in $(seq "$runs"); do
  if (( i % 2 )); then
    run_tazu "$work/tazu.$i"
    run_node "$work/node.$i"
  else
    run_node "$work/node.$i"
    run_tazu "$work/tazu.$i"
  fi
  for key in cpu_us_per_msg session_cpu_us_per_msg; do
    awk -v i="$i" -v k="$key" '$1 == "RESULT" && $2 == k { if (NR == FNR) t = $3; else n = $3 }
      END { printf "round %d: %s, TAZU %s  Node %s  ratio %.2fx\n", i, k, t, n, (n > 0 ? t / n : 0) }' \
      "$work/tazu.$i" "$work/node.$i" | tee -a "$work/rounds.$key"
  done
done

middle() { # the median of the numbers on standard input, one a line
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'
}

median() { # name, relay
  cat "$work/$2".* | awk -v k="$1" '$1 == "RESULT" && $2 == k { print $3 }' | middle
}

printf '%-44s %12s %12s %8s\n' "figure (median of $runs runs)" "TAZU relay" "Node ws" "ratio"
row() { # label, key
  local t n; t=$(median "$2" tazu); n=$(median "$2" node)
  awk -v l="$1" -v t="$t" -v n="$n" 'BEGIN { printf "%-44s %12s %12s %7.2fx\n", l, t, n, (n > 0 ? t / n : 0) }'
}
row "inbound messages/s during the load" inbound_per_s
row "CPU us per inbound message" cpu_us_per_msg
row "CPU us per message, whole visit" session_cpu_us_per_msg
row "lead param p50 ms, idle" param_idle_p50_ms
row "lead param p99 ms, idle" param_idle_p99_ms
row "lead param p50 ms, under load" param_load_p50_ms
row "lead param p99 ms, under load" param_load_p99_ms
row "touch batch interval p99 ms" flush_interval_p99_ms
row "touch batches during the load" batches
t_idle=$(median param_idle_p99_ms tazu); t_load=$(median param_load_p99_ms tazu)
median_round() { # figure
  awk '{ sub("x", "", $NF); print $NF }' "$work/rounds.$1" | middle
}
r_cpu=$(median_round cpu_us_per_msg); r_visit=$(median_round session_cpu_us_per_msg)
awk -v r="$r_cpu" -v v="$r_visit" -v i="$t_idle" -v l="$t_load" -v k="$runs" 'BEGIN {
  printf "goal: CPU per message at most 1/3 of the Node relay: %.2fx, the median round of %d (%s)\n", r, k, (r <= 1 / 3 ? "met" : "NOT met")
  printf "goal: the same over the whole visit: %.2fx, the median round of %d (%s)\n", v, k, (v <= 1 / 3 ? "met" : "NOT met")
  printf "goal: TAZU param p99 under load within 16 ms of idle: +%.1f ms (%s)\n", l - i, (l - i <= 16 ? "met" : "NOT met") }'
for r in tazu node; do
  if grep -q '^FAIL' "$work/$r".* 2>/dev/null; then
    echo "note: $r failed checks in some runs:"; grep -h '^FAIL' "$work/$r".* | sort | uniq -c
  fi
done
