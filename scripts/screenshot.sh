#!/usr/bin/env bash
# Starts the desktop program in a virtual X server and saves a picture of its main window as
# docs/screenshot.png (or the path given as the first argument).
#   KV_SCREENSHOT_STORE=FILE   start with FILE as the program's Kv1.cfg (a service choice, say)
#   KV_SCREENSHOT_DIALOG=1     open the Authorization dialog (Alt+A) and take it instead
#   KV_SCREENSHOT_OUTBOX=1     start with one notification waiting in the outbox and one set aside
#                              (kept and refused by kvnotify against the loopback test server), open
#                              the outbox window (Ctrl+O) and take it instead
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-docs/screenshot.png}"
BUILD_DIR="${BUILD_DIR:-build}"
APP="$BUILD_DIR/app/KvLineNotify"
KVNOTIFY="$BUILD_DIR/cli/kvnotify"
TEST_SERVER="$BUILD_DIR/tests/fixtures/kv_test_server"
if [ ! -x "$APP" ] || { [ -n "${KV_SCREENSHOT_OUTBOX:-}" ] && [ ! -x "$KVNOTIFY" -o ! -x "$TEST_SERVER" ]; }; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" --target KvLineNotify kvnotify kv_test_server
fi
for tool in xvfb-run xwd convert xdotool; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing; run scripts/setup-deps.sh" >&2; exit 1; }
done
mkdir -p "$(dirname "$OUT")"
OUT_ABS="$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
export APP OUT_ABS TMP
# The program runs from a copy so that no token stored beside the build's executable shows up.
cp "$APP" "$TMP/KvLineNotify"
if [ -n "${KV_SCREENSHOT_STORE:-}" ]; then cp "$KV_SCREENSHOT_STORE" "$TMP/Kv1.cfg"; fi
export KV_SCREENSHOT_DIALOG="${KV_SCREENSHOT_DIALOG:-}" KV_SCREENSHOT_OUTBOX="${KV_SCREENSHOT_OUTBOX:-}"
if [ -n "$KV_SCREENSHOT_OUTBOX" ]; then
  # The outbox of this run only, and no token: the program's flush at its start leaves it as it is.
  export XDG_STATE_HOME="$TMP/state" XDG_CONFIG_HOME="$TMP/config" KV_LINE_NOTIFY_TOKEN=screenshot
  mkfifo "$TMP/server-in"
  "$TEST_SERVER" "503 Service Unavailable" "400 Bad Request" <"$TMP/server-in" >"$TMP/server-out" &
  server=$!
  exec 3>"$TMP/server-in"
  for _ in $(seq 1 50); do [ -s "$TMP/server-out" ] && break; sleep 0.1; done
  read -r ORIGIN CA <"$TMP/server-out"
  # Kept after a 503, then refused for good by the flush: set aside.
  "$KVNOTIFY" send --queue --api-origin "$ORIGIN" --ca-file "$CA" "Disk almost full on /srv" 2>/dev/null || true
  "$KVNOTIFY" flush 2>/dev/null || true
  exec 3>&-
  wait "$server"
  # Kept because nothing answers: it waits.
  "$KVNOTIFY" send --queue --api-origin https://127.0.0.1:1 "Backup finished: 42 GB copied" 2>/dev/null || true
  unset KV_LINE_NOTIFY_TOKEN
fi
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -euo pipefail
  XDG_RUNTIME_DIR="$TMP" QT_QPA_PLATFORM=xcb "$TMP/KvLineNotify" &
  pid=$!
  # The id of the first top-level window whose line in xwininfo matches the regular expression $1,
  # waited for up to $3 tenths of a second; without one the run ends, naming it as $2.
  find_window() {
    local found=""
    for _ in $(seq 1 "$3"); do
      found="$(xwininfo -root -tree | awk -v pat="$1" "\$0 ~ pat {print \$1; exit}")"
      [ -n "$found" ] && break
      sleep 0.1
    done
    [ -n "$found" ] || { echo "screenshot: $2 did not appear" >&2; kill "$pid"; exit 1; }
    echo "$found"
  }
  # The main window is the top-level window whose title starts with the program caption.
  id="$(find_window "\"LINE Nofity Component[.]" "the main window" 200)"
  sleep 1 # let it paint after being mapped
  if [ -n "$KV_SCREENSHOT_DIALOG" ]; then
    xdotool windowfocus --sync "$id" key alt+a
    id="$(find_window "\"Authorization\": " "the Authorization dialog" 100)"
    sleep 1
  elif [ -n "$KV_SCREENSHOT_OUTBOX" ]; then
    xdotool windowfocus --sync "$id" key ctrl+o
    id="$(find_window "\"Outbox\": " "the outbox window" 100)"
    sleep 1
  fi
  xwd -silent -id "$id" -out "$TMP/window.xwd"
  kill "$pid"
  wait "$pid" || true
'
convert "xwd:$TMP/window.xwd" "png:$OUT_ABS"
echo "screenshot: wrote $OUT"
