#!/usr/bin/env bash
# The card server under load on the loopback, side by side in one run:
#   bash bench/bench_server.sh BUILD_DIR [SECONDS]
# 1. The default card at 64 and 256 connections (wrk) from vellora-card
#    --serve, from @vercel/og 0.11 on Node (one worker per core, an
#    equivalent card: the same size, texts, font and avatar) and from nginx
#    serving the same card as a static file: cards per second, latency
#    percentiles and p99 against the median.
# 2. Cards per second of vellora-card --serve on 1, 2, 4 ... cores.
# 3. Peak memory under 1,000 connections against an idle server, with 5,000
#    idle connections open, and under 300 clients each holding 8,000,000
#    bytes of an 8 MiB body (which --max-body-memory bounds).
# TCP ports for nginx and Node come from BENCH_PORTS (default 20000-39999).
# The servers run on the first cores and wrk on the last ones, each pinned
# with taskset. Every run is bounded by SECONDS (default 10). Needs wrk,
# nginx, node and npm, which it installs first (scripts/setup.sh bench); the
# npm package is installed into BUILD_DIR/bench-og.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/../scripts/setup.sh" bench
# nginx is in /usr/sbin, off an ordinary user's PATH.
PATH=$PATH:/usr/sbin:/sbin
build="$(cd "${1:?usage: bench_server.sh BUILD_DIR [SECONDS]}" && pwd)"
seconds="${2:-10}"
card="$build/cli/vellora-card"
work="$(mktemp -d)"
chmod 755 "$work"  # nginx's workers read the static card as another user
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192

cores=$(nproc)
load_cores=$(( cores >= 8 ? cores / 4 : 1 ))
server_cores=$(( cores > 1 ? cores - load_cores : 1 ))
server_cpus="0-$((server_cores - 1))"
load_cpus="$((cores - load_cores))-$((cores - 1))"
[ "$cores" -eq 1 ] && load_cpus=0
echo "machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'));" \
     "servers on cores $server_cpus, wrk on $load_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The npm package, pinned.
og="$build/bench-og"
if [ ! -d "$og/node_modules/@vercel/og" ]; then
  mkdir -p "$og"
  (cd "$og" && npm init -y >/dev/null && npm install --no-audit --no-fund @vercel/og@0.11.1 >/dev/null)
fi
cp "$here/bench_server_og.mjs" "$og/"

# The avatar both draw, and the card nginx serves.
cat >"$work/face.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="94" height="94"><rect width="94" height="94" fill="#8ec9f0"/><circle cx="47" cy="40" r="22" fill="#f3c9a4"/><path d="M25 36 Q47 8 69 36 Q60 22 47 24 Q34 22 25 36Z" fill="#3b2a20"/><path d="M8 94 C8 70 26 64 47 64 C68 64 86 70 86 94Z" fill="#2f6db5"/></svg>
SVG
rsvg-convert "$work/face.svg" -o "$work/face.png"
time_query="time=2026-05-06+07:08:09"
mkdir -p "$work/static"
QT_QPA_PLATFORM=offscreen "$card" --avatar "$work/face.png" --time "2026-05-06 07:08:09" \
  "$work/static/card.png"
font=/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf

wait_for() {  # wait_for URL
  for _ in $(seq 300); do curl -s -f -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2; exit 1
}

# Starts vellora-card --serve on `cpus` with `jobs` threads; sets `port`, `pid`.
start_vellora() {  # start_vellora CPUS JOBS [EXTRA...]
  local log="$work/vellora.$RANDOM.log"
  taskset -c "$1" "$card" --serve 127.0.0.1:0 -j "$2" --avatar "$work/face.png" \
    --max-connections 4096 --timeout 30 "${@:3}" 2>"$log" &
  pid=$!
  pids+=("$pid")
  port=""
  for _ in $(seq 300); do
    port=$(sed -n 's|.*serving on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$log")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$log"; exit 1; }
  wait_for "http://127.0.0.1:$port/healthz"
}

stop() {  # stop PID
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

ports="${BENCH_PORTS:-20000-39999}"
free_port() {
  local p low=${ports%-*} high=${ports#*-}
  while :; do
    p=$(( low + RANDOM % (high - low + 1) ))
    ss -ltnH "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# wrk's figures as "cards/s p50 p99".
measure() {  # measure CONNECTIONS URL
  local threads=$(( load_cores < $1 ? load_cores : $1 ))
  taskset -c "$load_cpus" wrk -t "$threads" -c "$1" -d "${seconds}s" --latency "$2" >"$work/wrk.txt"
  local rate p50 p99 errors
  rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' "$work/wrk.txt")
  echo "$rate $p50 $p99 ${errors:-}"
}

to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000; print v }'; }
ratio() { awk -v a="$(to_ms "$2")" -v b="$(to_ms "$1")" 'BEGIN { printf "%.2f", a / b }'; }
row() {  # row NAME RATE P50 P99 REST
  printf '%-34s %10s %10s %10s %8s %s\n' "$1" "$2" "$3" "$4" "$(ratio "$3" "$4")" "${5:-}"
}

start_vellora "$server_cpus" "$server_cores"
vellora_port=$port; vellora_pid=$pid
og_port=$(free_port)
(cd "$og" && exec taskset -c "$server_cpus" node bench_server_og.mjs "$og_port" "$server_cores" \
  "$font" "$work/face.png") 2>"$work/og.log" &
og_pid=$!; pids+=("$og_pid")
wait_for "http://127.0.0.1:$og_port/healthz"
# Warm each worker's first card before measuring.
taskset -c "$load_cpus" wrk -t 1 -c "$server_cores" -d 2s "http://127.0.0.1:$og_port/card" >/dev/null

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/static;
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!; pids+=("$nginx_pid")
wait_for "http://127.0.0.1:$nginx_port/card.png"

# Each server is measured alone (the others idle), one after another.
for connections in 64 256; do
  echo
  echo "== the default card at $connections connections, ${seconds} s each"
  printf '%-34s %10s %10s %10s %8s\n' "server" "cards/s" "p50" "p99" "p99/p50"
  read -r rate p50 p99 rest < <(measure "$connections" "http://127.0.0.1:$vellora_port/card.png?$time_query")
  row "vellora-card --serve -j $server_cores" "$rate" "$p50" "$p99" "$rest"
  vellora_rate=$rate; vellora_p99=$p99
  read -r rate p50 p99 rest < <(measure "$connections" "http://127.0.0.1:$vellora_port/card.bmp?$time_query")
  row "  the same card as BMP" "$rate" "$p50" "$p99" "$rest"
  read -r rate p50 p99 rest < <(measure "$connections" "http://127.0.0.1:$og_port/card")
  row "@vercel/og 0.11.1, $server_cores workers" "$rate" "$p50" "$p99" "$rest"
  og_rate=$rate
  read -r rate p50 p99 rest < <(measure "$connections" "http://127.0.0.1:$nginx_port/card.png")
  row "nginx, the card as a static file" "$rate" "$p50" "$p99" "$rest"
  nginx_p99=$p99
  awk -v a="$vellora_rate" -v b="$og_rate" 'BEGIN { printf "vellora / @vercel/og: %.1f times the cards per second\n", a / b }'
  awk -v a="$(to_ms "$vellora_p99")" -v b="$(to_ms "$nginx_p99")" \
    'BEGIN { printf "p99 vellora / nginx static: %.2f times\n", a / b }'
done
stop "$vellora_pid"
stop "$og_pid"
stop "$nginx_pid"

echo
echo "== cards per second by cores (64 connections, ${seconds} s each)"
printf '%6s %12s %10s %10s\n' "cores" "cards/s" "per core" "p99"
n=1
while [ "$n" -le "$server_cores" ]; do
  start_vellora "0-$((n - 1))" "$n"
  read -r rate p50 p99 rest < <(measure 64 "http://127.0.0.1:$port/card.png?$time_query")
  stop "$pid"
  awk -v n="$n" -v r="$rate" -v p="$p99" 'BEGIN { printf "%6d %12.0f %10.0f %10s\n", n, r, r / n, p }'
  if [ "$n" -lt "$server_cores" ] && [ $((n * 2)) -gt "$server_cores" ]; then n=$server_cores; else n=$((n * 2)); fi
done

echo
echo "== memory under 1,000 connections (${seconds} s)"
start_vellora "$server_cpus" "$server_cores"
# Idle after a few seconds of cards on every worker: fonts, threads and
# their memory in place.
taskset -c "$load_cpus" wrk -t 1 -c 64 -d 3s "http://127.0.0.1:$port/card.png?$time_query" >/dev/null
sleep 1
idle=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
echo 5 >"/proc/$pid/clear_refs"  # starts the peak afresh
read -r rate p50 p99 rest < <(measure 1000 "http://127.0.0.1:$port/card.png?$time_query")
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
stop "$pid"
awk -v i="$idle" -v p="$peak" -v r="$rate" -v q="$p99" -v e="$rest" 'BEGIN {
  printf "idle %.1f MiB, peak under 1,000 connections %.1f MiB: %.1f MiB above idle (%.0f cards/s, p99 %s) %s\n",
         i / 1024, p / 1024, (p - i) / 1024, r, q, e }'

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
echo
echo "== memory at 5,000 idle connections"
start_vellora "$server_cpus" "$server_cores" --max-connections 6000 --timeout 60
taskset -c "$load_cpus" wrk -t 1 -c 64 -d 3s "http://127.0.0.1:$port/card.png?$time_query" >/dev/null
sleep 1
idle=$(rss "$pid")
/usr/bin/python3 "$here/bench_server_clients.py" idle "$port" 5000 "$pid" >"$work/idle.txt"
stop "$pid"
awk -v i="$idle" -v e="$(cat "$work/idle.txt")" 'BEGIN {
  split(e, f, " "); printf "idle %.1f MiB; with %d connections open %.1f MiB: %.1f KiB a connection\n",
  i / 1024, f[1], f[2] / 1024, (f[2] - i) / f[1] }'

echo
echo "== memory under 300 clients holding 8,000,000 bytes of an 8 MiB body"
start_vellora "$server_cpus" "$server_cores" --timeout 120 --min-body-rate 0
budget=268435456
taskset -c "$load_cpus" wrk -t 1 -c 64 -d 3s "http://127.0.0.1:$port/card.png?$time_query" >/dev/null
sleep 1
idle=$(rss "$pid")
echo 5 >"/proc/$pid/clear_refs"
/usr/bin/python3 "$here/bench_server_clients.py" bodies "$port" 300 "$pid" >"$work/bodies.txt"
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
stop "$pid"
awk -v i="$idle" -v p="$peak" -v b="$budget" -v e="$(cat "$work/bodies.txt")" 'BEGIN {
  split(e, f, " ");
  printf "idle %.1f MiB, peak %.1f MiB: %.1f MiB above idle for a budget of %.0f MiB (%s held, %s refused with 503)\n",
         i / 1024, p / 1024, (p - i) / 1024, b / 1048576, f[1], f[2];
  printf "within the budget plus 64 MiB: %s\n", (p - i) * 1024 <= b + 64 * 1048576 ? "yes" : "NO" }'
