#!/usr/bin/env bash
# Load on the real program, started as the browser tests start it (fresh data root, mock AI,
# outside services on a closed port, no window, no tunnel, a free port, PIN 4321), side by side
# with a Python standard-library server doing the same polling work (bench/reference_hud.py):
#   0. start to listening and idle resident memory; goals: a tenth of the reference's start,
#      0.35 of its memory;
#   a. the HUD's poll, GET /api/live, from 50 connections at once (wrk), on both; goals: 8 times
#      the reference's requests/s and a tenth of its p99, resident memory flat;
#   b. 1000 wrong PINs at once through the tunnel path while a local client asks for /api/state
#      every 50 ms; goals: /api/state p99 under 50 ms, never refused;
#   c. 200 slow heads through the tunnel path (bench/slow_clients.py) while a local client asks
#      for /api/state; goals: p99 under 50 ms, never refused, threads bounded;
#   d. as another OS user (root only: runuser -u nobody), 300 logins whose bodies never come,
#      each opened again once ended (bench/hostile_clients.py), while the phone asks /api/ask with its session and a local
#      client asks for /api/state; goals: every phone answer 200 within 1 s, the count of
#      wrong PINs unchanged, /api/state p99 under 50 ms;
#   e. as another OS user, 1,100 idle connections opened again as soon as they are ended, while
#      this user sends ten requests whose head comes in two parts 100 ms apart and a local
#      client asks for /api/state; goals: all ten answered, /api/state p99 under 50 ms.
# Exits non-zero on a hard failure (the program ended, failed requests in a), and only warns
# when a speed goal is missed, since machines differ.
#   bench/load_hud.sh [tamvo program, default build/src/tamvo] [seconds of a, default 300]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
exe=${1:-build/src/tamvo}
seconds=${2:-300}

GOAL_RPS=8000
GOAL_P99_MS=10
GOAL_STATE_MS=50
GOAL_RPS_RATIO=8
GOAL_P99_RATIO=0.1
GOAL_START_RATIO=0.1
GOAL_RSS_RATIO=0.35
GOAL_THREADS=100
SLOW=200
SLOW_BODIES=300
IDLE=1100
FLOOD=1000
FLOOD_PER_CLIENT=250  # curl runs at most 300 transfers at once

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "load_hud: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done
[ -x "$exe" ] || { echo "load_hud: no program at $exe" >&2; exit 2; }

hard=0
warn=0
failed() { echo "FAIL: $*"; hard=1; }
missed() { echo "WARN: $*"; warn=1; }

root=$(mktemp -d /tmp/tamvo-load-XXXXXX)
pid=""
ref_pid=""
cleanup() {
  for p in $pid $ref_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill "$p"
      for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$p" 2>/dev/null
    fi
  done
  rm -rf "$root"
}
trap cleanup EXIT

# A port nothing listens on, below the kernel's range of outgoing ports: the load leaves
# thousands of those in use, and one of them could not be bound.
first_outgoing=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[ "$first_outgoing" -gt 11000 ] || first_outgoing=61000
free_port() {
  local p
  while :; do
    p=$((10000 + RANDOM % (first_outgoing - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

data="$root/Tamvo/data"
mkdir -p "$data" "$root/config"
echo '{"pin": "4321"}' >"$data/config.json"
nowhere=http://127.0.0.1:9

# Starts tamvo on $port; false when it did not come online.
start_tamvo() {
  (
    unset TAMVO_DATA
    export LOCALAPPDATA="$root" HOME="$root" XDG_CONFIG_HOME="$root/config"
    export DOVREL_PORT="$port"
    export DOVREL_NO_BROWSER=1 DOVREL_NO_TUNNEL=1 DOVREL_MOCK=1 BROWSER=true
    for name in DOVREL_OPENAI_BASE TAMVO_API TAMVO_ZARN DOVREL_TG_API DOVREL_WA_URL \
      TAMVO_HOST_WEB_SEARCH TAMVO_HOST_HTML_SEARCH TAMVO_HOST_NEWS TAMVO_HOST_GEOCODING \
      TAMVO_HOST_FORECAST TAMVO_HOST_YOUTUBE TAMVO_HOST_GOOGLE TAMVO_HOST_TUNNEL_RELEASE \
      TAMVO_UPDATE_JSON; do
      export "$name=$nowhere"
    done
    exec python3 bench/start_probe.py "$port" "$root/tamvo.out" -- "$exe"
  ) >"$root/probe.out" 2>&1
  read -r start_ms rss_idle pid <"$root/probe.out" || return 1
  [ -n "$pid" ] && grep -q "online at" "$root/tamvo.out" 2>/dev/null
}

# Another program may take the port between the probe and the start: then another port.
for _ in 1 2 3; do
  port=$(free_port)
  start_tamvo && break
  grep -q "port is taken" "$root/tamvo.out" || break
done
if ! grep -q "online at" "$root/tamvo.out" 2>/dev/null; then
  echo "load_hud: tamvo did not come online:"
  cat "$root/tamvo.out"
  exit 1
fi
base="http://127.0.0.1:$port"
echo "tamvo $pid online at $base"

# The phone's session, taken before the PIN flood of b locks the login.
cookie=$(curl -s -D - -o /dev/null --max-time 10 -H 'Cf-Ray: x' -H 'Content-Type: application/json' \
  -d '{"pin": "4321"}' "$base/api/login" | tr -d '\r' | awk -F'[ ;]' 'tolower($1) == "set-cookie:" { print $2 }')

ref_port=$(free_port)
python3 bench/start_probe.py "$ref_port" "$root/ref.out" -- python3 bench/reference_hud.py "$ref_port" \
  >"$root/ref_probe.out" 2>&1
read -r ref_start_ms ref_rss ref_pid <"$root/ref_probe.out"
[ -n "$ref_pid" ] || { echo "load_hud: the reference server did not start"; cat "$root/ref_probe.out"; exit 1; }

# ratio A B: A/B with three decimals
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
below() { awk -v v="$1" -v g="$2" 'BEGIN { exit !(v <= g) }'; }
echo
echo "=== 0. start to listening, idle resident memory ==="
echo "tamvo: ${start_ms} ms, ${rss_idle} kB; reference: ${ref_start_ms} ms, ${ref_rss} kB"
start_ratio=$(ratio "$start_ms" "$ref_start_ms")
rss_ratio=$(ratio "$rss_idle" "$ref_rss")
below "$start_ratio" "$GOAL_START_RATIO" || missed "start ratio $start_ratio is above $GOAL_START_RATIO"
below "$rss_ratio" "$GOAL_RSS_RATIO" || missed "memory ratio $rss_ratio is above $GOAL_RSS_RATIO"

# Nothing is left to measure once the program has ended.
alive() {
  kill -0 "$pid" 2>/dev/null && return 0
  failed "tamvo ended during $1; its output:"
  cat "$root/tamvo.out"
  echo "load_hud: FAILED"
  exit 1
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0; }
# wrk's latency figure (us, ms or s) in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/) n *= 1000; printf "%.2f", n }'; }

# --- a. the HUD's poll -------------------------------------------------------------------------
echo
echo "=== a. GET /api/live, 50 connections, $seconds s ==="
since=$(date +%s)
wrk -c50 -t2 -d"${seconds}s" --timeout 5s --latency "$base/api/live?since=$since" >"$root/wrk.out" 2>&1 &
wrk_pid=$!
sleep "$(awk -v s="$seconds" 'BEGIN { print (s >= 20 ? 5 : s / 4) }')"
rss_start=$(rss_kb)
sleep "$(awk -v s="$seconds" 'BEGIN { print (s >= 20 ? s / 2 - 5 : s / 4) }')"
rss_middle=$(rss_kb)
wait "$wrk_pid"
wrk_rc=$?
rss_end=$(rss_kb)
cat "$root/wrk.out"

alive "the poll load"
rps=$(awk '/^Requests\/sec:/ {print $2}' "$root/wrk.out")
requests=$(awk '/requests in/ {print $1}' "$root/wrk.out")
p99=$(awk '$1 == "99%" {print $2}' "$root/wrk.out")
p99_ms=$(to_ms "${p99:-0}")
non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$root/wrk.out")
sockets=$(grep -E '^ *Socket errors:' "$root/wrk.out" || true)
echo "requests: ${requests:-0}, ${rps:-0}/s, p99 ${p99_ms} ms"
echo "VmRSS kB: idle $rss_idle, start $rss_start, middle $rss_middle, end $rss_end"
if [ "$wrk_rc" -ne 0 ] || [ -z "$rps" ]; then failed "wrk did not run (exit $wrk_rc)"; fi
[ -z "$non2xx" ] || failed "$non2xx answers were not 2xx"
[ -z "$sockets" ] || failed "wrk saw connection errors:$sockets"
awk -v r="${rps:-0}" -v g="$GOAL_RPS" 'BEGIN { exit !(r >= g) }' ||
  missed "${rps:-0} requests/s is under the goal of $GOAL_RPS"
awk -v p="$p99_ms" -v g="$GOAL_P99_MS" 'BEGIN { exit !(p < g) }' ||
  missed "p99 ${p99_ms} ms is not under the goal of $GOAL_P99_MS ms"
# Flat: the end within a tenth (and 4 MB of allocator slack) of the start under load.
awk -v s="$rss_start" -v e="$rss_end" 'BEGIN { exit !(e <= s * 1.1 + 4096) }' ||
  missed "resident memory grew from $rss_start kB to $rss_end kB"

echo "--- the reference, the same load ---"
wrk -c50 -t2 -d"${seconds}s" --timeout 5s --latency "http://127.0.0.1:$ref_port/api/live" \
  >"$root/wrk_ref.out" 2>&1
ref_rps=$(awk '/^Requests\/sec:/ {print $2}' "$root/wrk_ref.out")
ref_p99_ms=$(to_ms "$(awk '$1 == "99%" {print $2}' "$root/wrk_ref.out")")
echo "reference: ${ref_rps:-0}/s, p99 ${ref_p99_ms} ms"
kill "$ref_pid" 2>/dev/null
rps_ratio=$(ratio "${rps:-0}" "${ref_rps:-0}")
p99_ratio=$(ratio "$p99_ms" "$ref_p99_ms")
awk -v r="$rps_ratio" -v g="$GOAL_RPS_RATIO" 'BEGIN { exit !(r >= g) }' ||
  missed "throughput ratio $rps_ratio is under $GOAL_RPS_RATIO"
below "$p99_ratio" "$GOAL_P99_RATIO" || missed "p99 ratio $p99_ratio is above $GOAL_P99_RATIO"

# --- b. a flood of wrong PINs --------------------------------------------------------------------
echo
echo "=== b. $FLOOD wrong PINs at once through the tunnel path, /api/state every 50 ms ==="
state_log="$root/state.txt"
: >"$state_log"
(
  while [ ! -e "$root/flood.done" ]; do
    # A failed request is written too, as status 000.
    curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}\n' "$base/api/state" \
      >>"$state_log" || true
    sleep 0.05
  done
) &
sampler=$!
sleep 0.3  # a few samples before the flood as the baseline

config="$root/flood.curl"
for _ in $(seq "$FLOOD_PER_CLIENT"); do
  printf 'url = "%s/api/login"\noutput = "/dev/null"\n' "$base"
done >"$config"
flood_start=$(date +%s.%N)
clients=()
for i in $(seq $((FLOOD / FLOOD_PER_CLIENT))); do
  curl -s -Z --parallel-immediate --parallel-max "$FLOOD_PER_CLIENT" --max-time 60 \
    -H 'Cf-Ray: x' -H 'Content-Type: application/json' -d '{"pin": "0000"}' \
    -w '%{http_code}\n' -K "$config" >"$root/flood.$i" 2>/dev/null &
  clients+=($!)
done
wait "${clients[@]}"
flood_s=$(awk -v a="$flood_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
sleep 0.3
touch "$root/flood.done"
wait "$sampler"

alive "the login flood"
echo "flood answers (status count), in $flood_s s:"
cat "$root"/flood.[0-9]* | sort | uniq -c | sed 's/^/  /'
answered=$(cat "$root"/flood.[0-9]* | grep -cv '^000$')
[ "$answered" -gt 0 ] || failed "no login of the flood was answered"
samples=$(wc -l <"$state_log")
worst_ms=$(awk '{ if ($2 > m) m = $2 } END { printf "%.1f", m * 1000 }' "$state_log")
flood_p99_ms=$(awk '{ print $2 * 1000 }' "$state_log" | sort -n |
  awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.1f", v[i] }')
not_ok=$(awk '$1 != "200"' "$state_log" | wc -l)
echo "/api/state: $samples samples, p99 ${flood_p99_ms} ms, worst ${worst_ms} ms, $not_ok not answered 200"
awk '$1 != "200" { print $1 }' "$state_log" | sort | uniq -c | sed 's/^/  status /'
awk -v w="$flood_p99_ms" -v g="$GOAL_STATE_MS" 'BEGIN { exit !(w < g) }' ||
  missed "/api/state p99 was ${flood_p99_ms} ms, not under $GOAL_STATE_MS ms"
[ "$not_ok" -eq 0 ] || missed "$not_ok /api/state requests were not answered 200 during the flood"
code=$(curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$base/api/state")
[ "$code" = 200 ] || failed "/api/state answers $code after the flood"

# --- c. slow heads through the tunnel path ----------------------------------------------------
slow_s=$(awk -v s="$seconds" 'BEGIN { print (s >= 30 ? 30 : (s < 5 ? 5 : s)) }')
echo
echo "=== c. $SLOW slow heads through the tunnel path for $slow_s s, /api/state every 20 ms ==="
read -r slow_samples slow_p99 slow_worst slow_not_ok slow_threads \
  < <(python3 bench/slow_clients.py "$port" "$pid" "$SLOW" "$slow_s")
alive "the slow heads"
echo "/api/state: ${slow_samples:-0} samples, p99 ${slow_p99:-?} ms, worst ${slow_worst:-?} ms," \
  "${slow_not_ok:-?} not answered 200; tamvo threads at most ${slow_threads:-?}"
[ -n "${slow_samples:-}" ] || failed "the slow clients did not run"
awk -v w="${slow_p99:-1e9}" -v g="$GOAL_STATE_MS" 'BEGIN { exit !(w < g) }' ||
  missed "/api/state p99 was ${slow_p99:-?} ms during the slow heads, not under $GOAL_STATE_MS ms"
[ "${slow_not_ok:-1}" = 0 ] || missed "${slow_not_ok:-?} /api/state requests were refused during the slow heads"
[ "${slow_threads:-1000}" -le "$GOAL_THREADS" ] || missed "tamvo ran ${slow_threads:-?} threads"

# Samples /api/state every 50 ms into the file $1 until $1.done exists; status and seconds a line.
sample_state() {
  : >"$1"
  while [ ! -e "$1.done" ]; do
    curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}\n' "$base/api/state" >>"$1" || true
    sleep 0.05
  done
}
# p99 in ms of a sample file.
p99_of() {
  awk '{ print $2 * 1000 }' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.1f", v[i] }'
}
misses() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("pin_misses", 0))' "$data/config.json" 2>/dev/null || echo 0; }

hostile_s=$(awk -v s="$seconds" 'BEGIN { print (s >= 20 ? 20 : (s < 5 ? 5 : s)) }')
body_p99="-"; body_ask_worst="-"; body_ask_late="-"; body_misses="-"; idle_p99="-"; idle_answered="-"
if [ "$(id -u)" -ne 0 ] || ! command -v runuser >/dev/null; then
  echo
  echo "=== d, e: skipped (they run clients as another OS user: root and runuser needed) ==="
else
  # --- d. slow bodies from another OS user ----------------------------------------------------
  echo
  echo "=== d. $SLOW_BODIES logins with bodies that never come, as nobody, for $hostile_s s ==="
  [ -n "$cookie" ] || failed "no phone session could be taken before the PIN flood"
  misses_before=$(misses)
  runuser -u nobody -- python3 bench/hostile_clients.py slow-bodies "$port" "$SLOW_BODIES" "$hostile_s" again \
    >"$root/bodies.out" 2>&1 &
  attack=$!
  for _ in $(seq 100); do grep -q ready "$root/bodies.out" && break; sleep 0.2; done
  sample_state "$root/state_d.txt" &
  sampler=$!
  : >"$root/ask_d.txt"
  end=$(($(date +%s) + hostile_s - 2))
  while [ "$(date +%s)" -lt "$end" ]; do
    curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}\n' -H 'Cf-Ray: x' \
      -H "Cookie: $cookie" -H 'Content-Type: application/json' -d '{"text": "namaste"}' \
      "$base/api/ask" >>"$root/ask_d.txt" || true
    sleep 0.2
  done
  touch "$root/state_d.txt.done"
  wait "$sampler"
  wait "$attack"
  alive "the slow bodies"
  misses_after=$(misses)
  body_p99=$(p99_of "$root/state_d.txt")
  body_ask_worst=$(awk '{ if ($2 > m) m = $2 } END { printf "%.0f", m * 1000 }' "$root/ask_d.txt")
  body_ask_late=$(awk '$1 != "200" || $2 > 1' "$root/ask_d.txt" | wc -l)
  body_misses=$((misses_after - misses_before))
  echo "attackers: $(grep answers "$root/bodies.out")"
  echo "phone /api/ask: $(wc -l <"$root/ask_d.txt") asked, worst ${body_ask_worst} ms, $body_ask_late not 200 within 1 s"
  echo "wrong PINs counted: $body_misses; /api/state p99 ${body_p99} ms"
  [ "$body_ask_late" -eq 0 ] || missed "$body_ask_late phone answers were late or refused during the slow bodies"
  [ "$body_misses" -eq 0 ] || failed "the slow bodies counted $body_misses wrong PINs"
  awk -v w="$body_p99" -v g="$GOAL_STATE_MS" 'BEGIN { exit !(w < g) }' ||
    missed "/api/state p99 was ${body_p99} ms during the slow bodies, not under $GOAL_STATE_MS ms"

  # --- e. idle connections from another OS user --------------------------------------------------
  echo
  echo "=== e. $IDLE idle connections as nobody for $hostile_s s, ten two-part heads of this user ==="
  runuser -u nobody -- python3 bench/hostile_clients.py idle-flood "$port" "$IDLE" "$hostile_s" \
    >"$root/idle.out" 2>&1 &
  attack=$!
  for _ in $(seq 100); do grep -q ready "$root/idle.out" && break; sleep 0.2; done
  sample_state "$root/state_e.txt" &
  sampler=$!
  idle_answered=$(python3 bench/hostile_clients.py two-part "$port" 10 | awk '{ print $2 }')
  sleep 2
  touch "$root/state_e.txt.done"
  wait "$sampler"
  wait "$attack"
  alive "the idle flood"
  idle_p99=$(p99_of "$root/state_e.txt")
  idle_not_ok=$(awk '$1 != "200"' "$root/state_e.txt" | wc -l)
  echo "two-part heads answered: ${idle_answered:-0} of 10; /api/state p99 ${idle_p99} ms, $idle_not_ok not 200"
  [ "${idle_answered:-0}" = 10 ] || failed "only ${idle_answered:-0} of 10 two-part heads were answered during the idle flood"
  awk -v w="$idle_p99" -v g="$GOAL_STATE_MS" 'BEGIN { exit !(w < g) }' ||
    missed "/api/state p99 was ${idle_p99} ms during the idle flood, not under $GOAL_STATE_MS ms"
fi

echo
echo "=== summary (tamvo against the Python reference; goals in brackets) ==="
printf '  %-34s %s\n' "throughput /api/live" "${rps:-0}/s, ${rps_ratio}x (>= ${GOAL_RPS_RATIO}x)" \
  "p99 /api/live" "${p99_ms} ms, ${p99_ratio}x (<= ${GOAL_P99_RATIO}x)" \
  "start to listening" "${start_ms} ms, ${start_ratio}x (<= ${GOAL_START_RATIO}x)" \
  "idle resident memory" "${rss_idle} kB, ${rss_ratio}x (<= ${GOAL_RSS_RATIO}x)" \
  "/api/state p99, PIN flood" "${flood_p99_ms} ms, ${not_ok} refused (< ${GOAL_STATE_MS} ms, 0)" \
  "/api/state p99, slow heads" "${slow_p99:-?} ms, ${slow_not_ok:-?} refused (< ${GOAL_STATE_MS} ms, 0)" \
  "threads during slow heads" "${slow_threads:-?} (<= ${GOAL_THREADS})" \
  "phone /api/ask, slow bodies" "worst ${body_ask_worst} ms, ${body_ask_late} late (< 1000 ms, 0)" \
  "wrong PINs from slow bodies" "${body_misses} (0)" \
  "/api/state p99, slow bodies" "${body_p99} ms (< ${GOAL_STATE_MS} ms)" \
  "two-part heads, idle flood" "${idle_answered}/10 (10/10)" \
  "/api/state p99, idle flood" "${idle_p99} ms (< ${GOAL_STATE_MS} ms)"

echo
if [ "$hard" -ne 0 ]; then
  echo "load_hud: FAILED"
  exit 1
fi
if [ "$warn" -eq 0 ]; then
  echo "load_hud: passed, every goal met"
else
  echo "load_hud: passed, with goals missed (see WARN)"
fi
exit 0
