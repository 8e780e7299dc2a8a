#!/usr/bin/env bash
# Builds the project and starts the desktop program. Without a display it starts it inside a virtual
# X server (Xvfb), where it runs until it is closed or stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
APP=build/app/KvLineNotify
if [ ! -x "$APP" ]; then
  echo "run-app: the desktop program is not built yet; everything that exists was built above." >&2
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-app: no display found; starting the program under Xvfb." >&2
  exec xvfb-run -a "$APP"
fi
exec "$APP"
