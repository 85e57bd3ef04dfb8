#!/usr/bin/env bash
# Opens pages of the built site in headless Chromium and saves a screenshot of
# each: the home page, one reference page and one article. Chromium is taken
# from CHROMIUM, else chromium or chromium-browser on PATH. It runs with a
# fresh profile and resolves no host name, so the pages show only what the
# site itself holds; scripts get five seconds of page time before the shot. Fails when a page gives no screenshot.
# Usage: tools/site-screenshots.sh [SITE_DIR] [OUT_DIR] (defaults docs, build/site-screenshots).
set -euo pipefail
site=$(cd "${1:-docs}" && pwd)
out=${2:-build/site-screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)

browser=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$browser" ]; then echo "no Chromium: install Debian's chromium or set CHROMIUM" >&2; exit 1; fi

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$profile"
       --host-resolver-rules="MAP * ~NOTFOUND" --hide-scrollbars --window-size=1280,1800 --virtual-time-budget=5000)
# Chromium's sandbox refuses to start as root.
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)

status=0
for page in index.html reference/fm_train.html articles/getting-started.html; do
  name=$(echo "${page%.html}" | tr '/' '-')
  rm -f "$out/$name.png"
  if [ ! -f "$site/$page" ]; then echo "missing page: $page" >&2; status=1; continue; fi
  timeout 120 "$browser" "${flags[@]}" --screenshot="$out/$name.png" "file://$site/$page" \
    >"$out/$name.log" 2>&1 || true
  if [ -s "$out/$name.png" ]; then
    echo "screenshot of $page: $out/$name.png ($(stat -c %s "$out/$name.png") bytes)"
  else
    echo "no screenshot of $page (Chromium's messages: $out/$name.log)" >&2
    status=1
  fi
done
exit $status
