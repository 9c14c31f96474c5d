#!/bin/sh
# Runs the HUD page test. npm ci wipes node_modules and installs it again, so it runs only when
# the lock file changed since the last install; a lock on the lock file keeps two builds that
# test at once from installing over each other.
set -eu
cd "$(dirname "$0")"
exec 9<package-lock.json
flock 9
stamp=node_modules/.installed-package-lock.json
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --prefer-offline --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
flock -u 9
exec node --test --test-reporter=spec hud.test.mjs
