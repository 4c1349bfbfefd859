# Shared by the side-by-side relay benchmarks (sourced; set bench_name first). Picks the build
# (BUILD_DIR, else scripts/bench's build-bench when it has the relay host, else build), makes a work
# folder removed at exit with every process started, and starts TAZU's relay host.
build=${BUILD_DIR:-$( [ -x build-bench/tools/relayhost/tazu-relay-host ] && echo build-bench || echo build )}
host=$build/tools/relayhost/tazu-relay-host
[ -x "$host" ] || { echo "$bench_name: $host is missing; build first" >&2; exit 1; }
[ -d tests/e2e/node/node_modules/ws ] || { echo "$bench_name: run scripts/setup (npm install)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

wait_line() { # file, text
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "$bench_name: no '$2' in $1" >&2; cat "$1" >&2; exit 1
}

# Starts the relay host on a free port with its standard input held open on descriptor 7 (closing
# it stops the host); sets host_port, host_pid and host_token.
start_tazu_host() {
  host_port=$(free_port)
  mkfifo "$work/in.$host_port"
  # No system bus for Avahi: the benchmark's relay is not advertised on the machine's network.
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tazu-bench-bus \
    "$host" -relayPort "$host_port" < "$work/in.$host_port" > "$work/host.$host_port" 2>&1 &
  host_pid=$!; pids+=("$host_pid")
  exec 7> "$work/in.$host_port"
  wait_line "$work/host.$host_port" '^ready'
  host_token=$(sed -n 's/^token //p' "$work/host.$host_port")
}

stop_tazu_host() {
  exec 7>&-
  wait "$host_pid" 2>/dev/null || true
}
