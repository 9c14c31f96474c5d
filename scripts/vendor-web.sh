#!/usr/bin/env bash
# Copies the built files of the HUD page's Markdown renderer (marked), HTML sanitiser
# (DOMPurify) and QR code encoder (qrcode-generator, for the phone address; its licence is
# in its header) from npm into web/vendor/, with their licences. The copies are kept in the
# repository, so the program builds without npm (the build inlines them into the assembled page);
# run this after changing the versions in scripts/web-vendor/package.json, and commit what it
# changed.
set -euo pipefail
cd "$(dirname "$0")/.."
here=scripts/web-vendor
(cd "$here" && npm install --no-audit --no-fund --prefer-offline >/dev/null)
out=web/vendor
mkdir -p "$out"
# The source maps are not shipped, so their references go too (no request for a missing file).
copy() {
  sed '/^\/\/# sourceMappingURL=/d' "$1" >"$2"
}
copy "$here/node_modules/marked/lib/marked.umd.js" "$out/marked.umd.js"
copy "$here/node_modules/dompurify/dist/purify.min.js" "$out/purify.min.js"
copy "$here/node_modules/qrcode-generator/dist/qrcode.js" "$out/qrcode.js"
cp "$here/node_modules/marked/LICENSE" "$out/LICENSE.marked"
cp "$here/node_modules/dompurify/LICENSE" "$out/LICENSE.dompurify"
echo "web/vendor: marked $(node -p "require('./$here/node_modules/marked/package.json').version")," \
  "DOMPurify $(node -p "require('./$here/node_modules/dompurify/package.json').version")," \
  "qrcode-generator $(node -p "require('./$here/node_modules/qrcode-generator/package.json').version")"
