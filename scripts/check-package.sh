#!/usr/bin/env bash
# Checks the component the way other projects use it: installs it, checks that the package exports only
# the component's three libraries and headers, builds a consumer project against
# the CMake package, with pkg-config and as a subdirectory, sends a message with each to the loopback
# test server, then makes the portable archive, unpacks it into a temporary folder and starts the
# program there once under the offscreen platform.
# usage: scripts/check-package.sh [BUILD_DIR]   (a configured and built tree; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$(realpath "${1:-build}")"
WORK="$(mktemp -d /tmp/kv-package.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

echo "== install"
cmake --install "$BUILD" --prefix "$WORK/prefix" > /dev/null

echo "== the package holds the component and nothing of the host"
EXPORTED="$(grep -o '^add_library([^ ]*' "$WORK/prefix/lib/cmake/KvLineNotify/KvLineNotifyTargets.cmake" |
  sed 's/^add_library(//' | LC_ALL=C sort | tr '\n' ' ')"
LIBRARIES="$(cd "$WORK/prefix/lib" && ls ./*.a | LC_ALL=C sort | tr '\n' ' ')"
HEADERS="$(cd "$WORK/prefix/include/kvlinenotify" && ls | LC_ALL=C sort | tr '\n' ' ')"
echo "targets: $EXPORTED"
echo "libraries: $LIBRARIES"
echo "headers: $HEADERS"
if [ "$EXPORTED" != "KvLineNotify::KvLineNotify KvLineNotify::rest KvLineNotify::support " ] ||
  [ "$LIBRARIES" != "./libkv_component.a ./libkv_rest.a ./libkv_support.a " ] ||
  grep -qE 'KvIniFile|KvSysUtils|KvOSUtils' <<< "$HEADERS"; then
  echo "check-package: the package holds more or less than the component" >&2
  exit 1
fi

echo "== consumer against the installed CMake package"
cmake -S tests/consumer -B "$WORK/pkg" -G Ninja -DCMAKE_PREFIX_PATH="$WORK/prefix" > /dev/null
cmake --build "$WORK/pkg" > /dev/null

echo "== consumer with pkg-config"
# shellcheck disable=SC2046
g++ -std=c++20 tests/consumer/main.cpp -o "$WORK/consumer-pc" \
  $(PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" pkg-config --cflags --libs kvlinenotify)

echo "== consumer with the source tree as a subdirectory"
cmake -S tests/consumer -B "$WORK/sub" -G Ninja -DKV_SOURCE_DIR="$ROOT" > /dev/null
if cmake --build "$WORK/sub" --target help | grep -qE '^(KvLineNotify|kvnotify|.*_tests):'; then
  echo "check-package: a subdirectory consumer got the program or the tests" >&2
  exit 1
fi
cmake --build "$WORK/sub" --target consumer > /dev/null

echo "== each consumer sends to the loopback server"
coproc SERVER { "$BUILD/tests/fixtures/kv_test_server"; }
SERVER_IN="${SERVER[1]}"
SERVER_OUT="${SERVER[0]}"
SERVER_PROCESS="$SERVER_PID"
read -r ORIGIN CAFILE <&"$SERVER_OUT"
for c in "$WORK/pkg/consumer" "$WORK/consumer-pc" "$WORK/sub/consumer"; do
  "$c" "$ORIGIN" "$CAFILE" consumer-token "from $(basename "$(dirname "$c")")"
done
exec {SERVER_IN}>&- # the server stops when its input closes
RECORD="$(cat <&"$SERVER_OUT")"
wait "$SERVER_PROCESS" || true
echo "$RECORD"
[ "$(grep -c '^POST /api/notify HTTP/1.1 | Bearer consumer-token | message=from' <<< "$RECORD")" = 3 ]

if [ -x "$BUILD/app/KvLineNotify" ]; then
  echo "== portable archive"
  (cd "$BUILD" && cpack -G TGZ > /dev/null)
  ARCHIVE="$(ls "$BUILD"/KvLineNotify-*-Linux.tar.gz)"
  mkdir "$WORK/unpacked"
  tar -xzf "$ARCHIVE" -C "$WORK/unpacked"
  APP="$(find "$WORK/unpacked" -name KvLineNotify -type f -perm -u+x | head -n 1)"
  [ -n "$APP" ]
  source scripts/test-env.sh
  status=0
  timeout 5 "$APP" || status=$?
  if [ "$status" != 124 ]; then
    echo "check-package: the unpacked program ended with status $status instead of running" >&2
    exit 1
  fi
  echo "the unpacked program started and ran until stopped"
fi
echo "check-package: ok"
