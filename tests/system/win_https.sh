#!/usr/bin/env bash
# HTTPS on Windows under wine, from the Windows certificate store alone. A test authority, trusted
# only in the current user's store of the wine prefix (tests/system/win_trust.exe), signs the
# certificate of a TLS front to the simulator (tests/system/tls_relay.py): tamvo.exe signs in and
# gets a conversation turn answered over HTTPS. A front whose authority no store trusts is refused
# with "the certificate of 127.0.0.1:PORT is not trusted".
#   tests/system/win_https.sh WIN_BUILD_DIR LINUX_BUILD_DIR
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
name=win_https
source "$(dirname "$0")/win_lib.sh"

# authority NAME, then server NAME AUTHORITY: a certificate for 127.0.0.1 signed by it.
authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tamvo test authority $1" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
  openssl x509 -in "$work/$1.pem" -outform DER -out "$work/$1.der"
}
server() {
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" \
    -CAcreateserial -days 2 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}
authority trusted
authority unknown
server good trusted
server bad unknown

# relay NAME: a TLS front with NAME's certificate, its port in $relay.
relay() {
  python3 "$(dirname "$0")/tls_relay.py" "$work/$1.pem" "$work/$1.key" "${sim##*:}" \
    >"$work/relay-$1.out" 2>&1 &
  pids+=($!)
  wait_for "$work/relay-$1.out" 'listening on' 20
  relay=$(sed -n 's/^listening on //p' "$work/relay-$1.out")
}

start_sim
relay good
good="https://127.0.0.1:$relay"
relay bad
bad="https://127.0.0.1:$relay"

"$wine" "$win/tests/system/win_trust.exe" add "$(windows_path "$work/trusted.der")" ||
  fail "the test authority could not be trusted"
untrust() { "$wine" "$win/tests/system/win_trust.exe" remove "$(windows_path "$work/trusted.der")" || true; }
trap 'untrust; cleanup' EXIT

# Every service of the account and the AI over the trusted front.
mkdir -p "$work/data" "$work/data2"
port=$(free_port)
start_tamvo "$win/src/tamvo.exe" "$work/data" good.out \
  TAMVO_API="$good" TAMVO_ZARN="$good" DOVREL_OPENAI_BASE="$good" TAMVO_UPDATE_JSON=http://127.0.0.1:9
sign_in_and_ask
echo "win_https: signed in and answered over HTTPS trusted through the Windows store"

# The same sign-in at a front no store trusts.
port=$(free_port)
start_tamvo "$win/src/tamvo.exe" "$work/data2" bad.out \
  TAMVO_API="$bad" TAMVO_ZARN="$bad" DOVREL_OPENAI_BASE="$bad" TAMVO_UPDATE_JSON=http://127.0.0.1:9
refusal=$("$wine" "$win/tests/system/win_client.exe" POST "http://127.0.0.1:$port/api/cloud/login" \
  '{"email":"demo@zarn.test","password":"demo-pass-2026"}' 2>/dev/null) && fail "signed in at an untrusted server"
[[ $refusal == *"the certificate of 127.0.0.1:${relay} is not trusted"* ]] ||
  fail "the untrusted server's refusal said: $refusal"
echo "win_https: an untrusted certificate refused"
