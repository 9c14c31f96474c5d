#!/usr/bin/env bash
# Builds Tamvo and starts it with the simulator as its outside world (account service, AI
# service, web lookups...), so a newcomer can sign in to the demo account and talk at once.
# TAMVO_REAL_WORLD=1 runs against the real services instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release --target tamvo tamvo-sim

if [ "${TAMVO_REAL_WORLD:-}" = 1 ]; then
  exec build/src/tamvo
fi

sim_out=$(mktemp)
sim_pid=
tamvo_pid=
# Whichever way the run ends, neither program is left behind.
cleanup() {
  [ -n "$tamvo_pid" ] && kill "$tamvo_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -f "$sim_out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
build/sim/tamvo-sim --port 0 >"$sim_out" 2>&1 &
sim_pid=$!
url=
for _ in $(seq 200); do
  url=$(sed -n 's/^tamvo-sim listening at //p' "$sim_out")
  [ -n "$url" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "The simulator did not start:" >&2
  cat "$sim_out" >&2
  exit 1
fi

for name in DOVREL_OPENAI_BASE TAMVO_API TAMVO_ZARN DOVREL_TG_API DOVREL_WA_URL \
  TAMVO_HOST_WEB_SEARCH TAMVO_HOST_HTML_SEARCH TAMVO_HOST_NEWS TAMVO_HOST_GEOCODING \
  TAMVO_HOST_FORECAST TAMVO_HOST_YOUTUBE TAMVO_HOST_GOOGLE TAMVO_HOST_TUNNEL_RELEASE; do
  export "$name=$url"
done
export DOVREL_WA_URL="$url/wa/"  # the simulator's WhatsApp Web page
export DOVREL_NO_TUNNEL="${DOVREL_NO_TUNNEL:-1}"

echo "Simulated outside world at $url"
echo "Demo account: sign in on the HUD (Account) with demo@zarn.test / demo-pass-2026,"
echo "or with any e-mail address and the code 246810."
build/src/tamvo &
tamvo_pid=$!
wait "$tamvo_pid"
