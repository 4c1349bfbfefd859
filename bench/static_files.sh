#!/usr/bin/env bash
# Static files, side by side: TAZU's engine server (tazu-engine-serve) and nginx with one worker
# serve the same 1 KB and 1 MB files on loopback, each pinned to the same single processor, and wrk
# loads each with the same line (keep-alive, 50 connections, a bounded duration). Each server runs
# RUNS times per file (default 3), alternating; the medians are printed with two ratios:
#   requests/s   TAZU / nginx   (above 1: TAZU serves more)
#   CPU/request  TAZU / nginx   (below 1: TAZU spends less processor time per request)
# CPU time is the server process's own user + system time (nginx: master and worker) over the run.
#
#   bench/static_files.sh          (after cmake --build build-bench; BUILD_DIR picks another build)
#   SERVER_CPU=3 LOAD_CPUS=4,5 DURATION=5 RUNS=3 bench/static_files.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
runs=${RUNS:-3}
duration=${DURATION:-5}
connections=50
server_cpu=${SERVER_CPU:-2}
load_cpus=${LOAD_CPUS:-3,4}
serve=$build/tools/engineserve/tazu-engine-serve
[ -x "$serve" ] || { echo "static_files: $serve is missing; build first" >&2; exit 1; }
for tool in nginx wrk taskset node; do
  command -v "$tool" >/dev/null || { echo "static_files: $tool is missing; run scripts/setup" >&2; exit 1; }
done
nginx_bin=$(command -v nginx)

work=$(mktemp -d)
chmod 755 "$work" # nginx's worker may run as another user and must read the files
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web" "$work/nginx/logs" "$work/nginx/tmp"
head -c 1024 /dev/urandom > "$work/web/1k.bin"
head -c 1048576 /dev/urandom > "$work/web/1m.bin"
chmod -R a+rX "$work/web"

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

write_nginx_conf() { # port
  cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  types { application/octet-stream bin; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$1;
    root $work/web;
  }
}
EOF
}

# The processor time (clock ticks, user + system) of a process and its children still running.
cpu_ticks() { # pid...
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}

wait_port() { # port
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "static_files: nothing listens on port $1" >&2; exit 1
}

# One loaded run: prints "<requests/s> <cpu ticks per 1000 requests>" for the given server pids.
load() { # url, output file, pid...
  local url=$1 out=$2; shift 2
  curl -sf -o /dev/null "$url" || { echo "static_files: $url does not answer" >&2; exit 1; }
  local before after
  before=$(cpu_ticks "$@")
  taskset -c "$load_cpus" wrk -t2 -c"$connections" -d"${duration}s" "$url" > "$out.log"
  after=$(cpu_ticks "$@")
  if grep -q 'Non-2xx\|Socket errors' "$out.log"; then
    echo "static_files: errors under load:" >&2; cat "$out.log" >&2; exit 1
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /Requests\/sec/ { rps = $2 }
    END { printf "%s %.6f\n", rps, (n > 0 ? ticks / hz / n * 1e6 : 0) }' "$out.log" > "$out.fig"
}

run_tazu() { # file, output
  local port; port=$(free_port)
  taskset -c "$server_cpu" "$serve" -httpPort "$port" -webRoot "$work/web" > "$work/tazu.out" 2>&1 &
  local pid=$!; pids+=("$pid")
  wait_port "$port"
  load "http://127.0.0.1:$port/$1" "$2" "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

run_nginx() { # file, output
  local port; port=$(free_port)
  write_nginx_conf "$port"
  taskset -c "$server_cpu" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
  local pid=$!; pids+=("$pid")
  wait_port "$port"
  local worker; worker=$(pgrep -P "$pid" | head -1)
  load "http://127.0.0.1:$port/$1" "$2" "$pid" "$worker"
  kill -QUIT "$pid"; wait "$pid" 2>/dev/null || true
}

median() { # column, files...
  local col=$1; shift
  cat "$@" | awk -v c="$col" '{ print $c }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'
}

echo "static files: wrk -t2 -c$connections -d${duration}s, keep-alive; servers pinned to processor $server_cpu," \
  "wrk to $load_cpus; median of $runs runs"
printf '%-8s %14s %14s %8s %16s %16s %8s\n' file "TAZU req/s" "nginx req/s" ratio \
  "TAZU us CPU/req" "nginx us CPU/req" ratio
for file in 1k.bin 1m.bin; do
  for i in $(seq "$runs"); do
    run_tazu "$file" "$work/r.tazu.$file.$i"
    run_nginx "$file" "$work/r.nginx.$file.$i"
  done
  t_rps=$(median 1 "$work"/r.tazu."$file".*.fig)
  n_rps=$(median 1 "$work"/r.nginx."$file".*.fig)
  t_cpu=$(median 2 "$work"/r.tazu."$file".*.fig)
  n_cpu=$(median 2 "$work"/r.nginx."$file".*.fig)
  awk -v f="$file" -v tr="$t_rps" -v nr="$n_rps" -v tc="$t_cpu" -v nc="$n_cpu" 'BEGIN {
    printf "%-8s %14.0f %14.0f %7.2fx %16.2f %16.2f %7.2fx\n", f, tr, nr, (nr > 0 ? tr / nr : 0),
      tc, nc, (nc > 0 ? tc / nc : 0) }'
done
