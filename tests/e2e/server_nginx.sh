#!/usr/bin/env bash
# Two card servers on the loopback behind nginx as a load balancer:
#   bash tests/e2e/server_nginx.sh BUILD_DIR
# Cards are served through nginx from both; one server is killed and every
# card is still served, byte for byte the file vellora-card writes; the
# other stops on SIGTERM with status 0. Prints "N passed, M failed"; exits 1
# on any failure. Every wait is bounded.
set -euo pipefail
build="$(cd "${1:?usage: server_nginx.sh BUILD_DIR}" && pwd)"
card="$build/cli/vellora-card"
work="$(mktemp -d)"
pids=()
nginx_pid=
cleanup() {
  set +e
  # nginx's master stops its workers on TERM and then ends; killed outright it
  # would leave them running, orphaned, after the test.
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null
    for _ in $(seq 100); do
      state=$(cut -d' ' -f3 "/proc/$nginx_pid/stat" 2>/dev/null) || break
      [ "$state" = Z ] && break
      sleep 0.05
    done
  fi
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

# Starts a server on a port the system picks; sets `port` and `pid`.
start_server() {
  local log="$work/server$1.log"
  QT_QPA_PLATFORM=offscreen TZ=UTC "$card" --serve 127.0.0.1:0 -j 2 --timeout 5 \
    --signature "负载均衡" 2>"$log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    port=$(sed -n 's|.*serving on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "server $1 did not start:"; cat "$log"; exit 1
}
start_server 1; port1=$port; pid1=$pid
start_server 2; port2=$port; pid2=$pid

# nginx on a socket of the work folder, its files all there too.
nginx_socket="$work/nginx.sock"
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  upstream cards {
    server 127.0.0.1:$port1 max_fails=1 fail_timeout=30s;
    server 127.0.0.1:$port2 max_fails=1 fail_timeout=30s;
    keepalive 8;
  }
  server {
    listen unix:$nginx_socket;
    location / {
      proxy_pass http://cards;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_connect_timeout 2s;
      proxy_next_upstream error timeout http_503;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/start.log" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 200); do
  curl -s -o /dev/null --unix-socket "$nginx_socket" "http://cards/healthz" && break
  sleep 0.05
done

query="nick=Mei&time=2026-05-06+07:08:09"
TZ=UTC QT_QPA_PLATFORM=offscreen "$card" --signature "负载均衡" --nick Mei \
  --time "2026-05-06 07:08:09" "$work/expected.png"

# N cards through nginx, each compared with the expected file; true when
# all are the same.
fetch_cards() {
  local ok=0
  for i in $(seq "$1"); do
    if curl -s -f --max-time 10 --unix-socket "$nginx_socket" -o "$work/got.png" \
         "http://cards/card.png?$query" &&
       cmp -s "$work/got.png" "$work/expected.png"; then
      ok=$((ok + 1))
    fi
  done
  [ "$ok" -eq "$1" ]
}
served_by() { grep -c '"GET /card.png?[^"]*" 200 ' "$work/server$1.log" || true; }

check "cards through nginx" fetch_cards 20
check "both servers served" test "$(served_by 1)" -gt 0 -a "$(served_by 2)" -gt 0

kill -9 "$pid1"
wait "$pid1" 2>/dev/null || true
before=$(served_by 2)
check "cards with one server killed" fetch_cards 20
check "the other server served them" test "$(( $(served_by 2) - before ))" -eq 20

kill -TERM "$pid2"
status=0
wait "$pid2" || status=$?
check "SIGTERM exits 0" test "$status" -eq 0

echo "server_nginx: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
