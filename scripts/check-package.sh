#!/usr/bin/env bash
# Checks the component the way other projects use it: installs it, checks that the package exports only
# the component's four libraries and headers (the outbox's delivery library among them), builds a consumer project against the CMake package,
# with pkg-config and as a subdirectory (which must get no install rules and no packages of ours),
# sends a message with each to the loopback test server. Then checks the packages: the Debian package
# (lintian without errors, the desktop entry, AppStream metadata, manual pages, completion, files in
# their places) and the portable archive, whose program must start with the system's Qt hidden in a
# private mount namespace.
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
if [ "$EXPORTED" != "KvLineNotify::KvLineNotify KvLineNotify::delivery KvLineNotify::rest KvLineNotify::support " ] ||
  [ "$LIBRARIES" != "./libkv_component.a ./libkv_delivery.a ./libkv_rest.a ./libkv_support.a " ] ||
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
if [ -e "$WORK/sub/CPackConfig.cmake" ]; then
  echo "check-package: a subdirectory consumer got our CPack configuration" >&2
  exit 1
fi
cmake --install "$WORK/sub" --prefix "$WORK/sub-prefix" > /dev/null
if [ -n "$(find "$WORK/sub-prefix" -type f 2> /dev/null)" ]; then
  echo "check-package: installing a subdirectory consumer installed files of ours:" >&2
  find "$WORK/sub-prefix" -type f >&2
  exit 1
fi

echo "== each consumer sends to the loopback server"
coproc SERVER { "$BUILD/tests/fixtures/kv_test_server"; }
SERVER_IN="${SERVER[1]}"
SERVER_OUT="${SERVER[0]}"
SERVER_PROCESS="$SERVER_PID"
read -r ORIGIN CAFILE <&"$SERVER_OUT"
for c in "$WORK/pkg/consumer" "$WORK/consumer-pc" "$WORK/sub/consumer"; do
  "$c" "$ORIGIN" "$CAFILE" consumer-token "from $(basename "$(dirname "$c")")"
done
"$WORK/pkg/consumer_outbox" "$ORIGIN" "$CAFILE" consumer-token "from the outbox" "$WORK/outbox"
exec {SERVER_IN}>&- # the server stops when its input closes
RECORD="$(cat <&"$SERVER_OUT")"
wait "$SERVER_PROCESS" || true
echo "$RECORD"
[ "$(grep -c '^POST /api/notify HTTP/1.1 | Bearer consumer-token | message=from' <<< "$RECORD")" = 4 ]

[ -x "$BUILD/app/KvLineNotify" ] || { echo "check-package: ok (no desktop program built: no packages)"; exit 0; }

fail() {
  echo "check-package: $*" >&2
  exit 1
}

echo "== packages"
cmake --build "$BUILD" > /dev/null # the generated data files (icons, manual pages) are up to date
rm -f "$BUILD"/kvlinenotify_*.deb "$BUILD"/KvLineNotify-*-Linux.tar.gz
(cd "$BUILD" && cpack > /dev/null)
CONFIG_H="$BUILD/support/include/KvConfig.h"
VERSION="$(sed -n 's/^inline constexpr char ProgramVersion\[\] = "\(.*\)";$/\1/p' "$CONFIG_H")"
APP_ID="$(sed -n 's/^inline constexpr char DesktopAppId\[\] = "\(.*\)";$/\1/p' "$CONFIG_H")"
[ -n "$VERSION" ] && [ -n "$APP_ID" ] || fail "no version or application id in $CONFIG_H"
DEB="$(ls "$BUILD"/kvlinenotify_"$VERSION"-*_amd64.deb)"
ARCHIVE="$BUILD/KvLineNotify-$VERSION-Linux.tar.gz"
[ -f "$ARCHIVE" ] || fail "cpack made no archive $ARCHIVE"

echo "== Debian package: lintian (errors fail the check)"
LINTIAN_STATUS=0
lintian --fail-on error "$DEB" > "$WORK/lintian.txt" 2>&1 || LINTIAN_STATUS=$?
grep -v '^running with root privileges' "$WORK/lintian.txt" || true
[ "$LINTIAN_STATUS" = 0 ] || fail "lintian reports errors (status $LINTIAN_STATUS)"
if grep -q '^E:' "$WORK/lintian.txt"; then fail "lintian reports errors"; fi

echo "== Debian package: fields and files"
dpkg-deb -f "$DEB" Version | grep -qx "$VERSION-[0-9]*" || fail "the package's version is not $VERSION"
DEPENDS="$(dpkg-deb -f "$DEB" Depends)"
echo "Depends: $DEPENDS"
for dep in libcurl4 libproxy1v5 libqt6widgets6 libc6; do
  grep -qE "(^|, )$dep( |,|$)" <<< "$DEPENDS" || fail "Depends lacks $dep"
done
mkdir "$WORK/deb"
dpkg-deb -x "$DEB" "$WORK/deb"
D="$WORK/deb/usr"
for f in bin/KvLineNotify bin/kvnotify "share/applications/$APP_ID.desktop" "share/metainfo/$APP_ID.metainfo.xml" \
  "share/icons/hicolor/scalable/apps/$APP_ID.svg" share/man/man1/kvnotify.1.gz share/man/man1/KvLineNotify.1.gz \
  share/bash-completion/completions/kvnotify share/doc/kvlinenotify/copyright \
  share/doc/kvlinenotify/changelog.Debian.gz share/doc/kvlinenotify/LICENSE; do
  [ -f "$D/$f" ] || fail "the Debian package lacks /usr/$f"
done
for size in 16 22 24 32 48 64 128 256; do
  file "$D/share/icons/hicolor/${size}x$size/apps/$APP_ID.png" | grep -q "PNG image data, $size x $size," ||
    fail "no $size px icon"
done
for program in KvLineNotify kvnotify; do
  file "$D/bin/$program" | grep -q ', stripped' || fail "/usr/bin/$program is not stripped"
  if readelf -d "$D/bin/$program" | grep -qE 'R(UN)?PATH'; then fail "/usr/bin/$program has an RPATH"; fi
done
[ "$(env -u DISPLAY -u QT_QPA_PLATFORM "$D/bin/KvLineNotify" --version)" = "KvLineNotify $VERSION" ] ||
  fail "KvLineNotify --version does not say $VERSION"
[ "$("$D/bin/kvnotify" --version)" = "kvnotify $VERSION" ] || fail "kvnotify --version does not say $VERSION"
apt-get install -s -q "$DEB" 2> /dev/null | grep -q '^Inst kvlinenotify ' || fail "apt-get install -s refuses the package"

echo "== desktop entry and AppStream metadata"
desktop-file-validate "$D/share/applications/$APP_ID.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$D/share/metainfo/$APP_ID.metainfo.xml" || fail "appstreamcli validate"

echo "== manual pages"
for page in kvnotify KvLineNotify; do
  MANWIDTH=80 man --warnings -l "$D/share/man/man1/$page.1.gz" > "$WORK/$page.txt" 2> "$WORK/$page.err" ||
    fail "man -l $page.1.gz failed"
  [ ! -s "$WORK/$page.err" ] || fail "man -l $page.1.gz warned: $(cat "$WORK/$page.err")"
  grep -q "^NAME" "$WORK/$page.txt" && grep -q "KvLineNotify $VERSION" "$WORK/$page.txt" ||
    fail "$page(1) renders wrongly"
  echo "$page(1): $(wc -l < "$WORK/$page.txt") lines"
done

echo "== bash completion"
# shellcheck disable=SC2016
COMPLETED="$(bash -c 'source "$1"
  COMP_WORDS=(kvnotify send --st); COMP_CWORD=2; _kvnotify; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kvnotify s); COMP_CWORD=1; _kvnotify; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kvnotify push --r); COMP_CWORD=2; _kvnotify; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kvnotify flush --); COMP_CWORD=2; _kvnotify; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kvnotify queue --f); COMP_CWORD=2; _kvnotify; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kvnotify req); COMP_CWORD=1; _kvnotify; echo "${COMPREPLY[*]}"' sh \
  "$D/share/bash-completion/completions/kvnotify")"
[ "$COMPLETED" = $'--sticker\nsend status\n--retries\n--outbox --token-file --max-wait --proxy --timeout\n--failed\nrequeue' ] ||
  fail "bash completion gave: $COMPLETED"

echo "== portable archive"
mkdir "$WORK/unpacked"
tar -xzf "$ARCHIVE" -C "$WORK/unpacked"
[ "$(ls "$WORK/unpacked")" = "KvLineNotify-$VERSION-Linux" ] || fail "the archive has not one top-level folder"
P="$WORK/unpacked/KvLineNotify-$VERSION-Linux"
for f in README.md LICENSE bin/KvLineNotify bin/kvnotify bin/qt.conf lib/libQt6Core.so.6 lib/libQt6Widgets.so.6 \
  plugins/platforms/libqxcb.so plugins/platforms/libqoffscreen.so; do
  [ -e "$P/$f" ] || fail "the archive lacks $f"
done
for program in KvLineNotify kvnotify; do
  file "$P/bin/$program" | grep -q ', stripped' || fail "bin/$program is not stripped in the archive"
done
readelf -d "$P/bin/KvLineNotify" | grep -qF 'Library rpath: [$ORIGIN/../lib]' ||
  fail "bin/KvLineNotify's RPATH is not \$ORIGIN/../lib"

echo "== the unpacked program with the system's Qt hidden"
# In a private mount namespace every system Qt library is covered by /dev/null and Qt's plugin folder
# by an empty file system. The build tree's program, which needs the system's Qt, must then fail to
# start (so the hiding works), and the unpacked one must start and run until stopped.
QT_LIBS="$(dirname "$(readlink -f "$(ldconfig -p | grep -m1 -o '/[^ ]*libQt6Core\.so\.6$')")")"
source scripts/test-env.sh
cat > "$WORK/hidden-qt.sh" << 'END'
set -u
for f in "$QT_LIBS"/libQt6*; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then mount --bind /dev/null "$f"; fi
done
mount -t tmpfs -o size=1m none "$QT_LIBS/qt6"
status=0
"$BUILT" --version > "$WORK/built.log" 2>&1 || status=$?
echo "the build tree's program (system Qt): status $status: $(head -c 200 "$WORK/built.log")"
[ "$status" != 0 ] || exit 10
if ldd "$APP" | grep "libQt6" | grep -v "=> $APP_ROOT/"; then exit 11; fi
status=0
QT_QPA_PLATFORM=offscreen timeout 5 "$APP" > "$WORK/unpacked.log" 2>&1 || status=$?
echo "the unpacked program (bundled Qt): status $status"
[ "$status" = 124 ] || exit 12
"$APP" --version
END
status=0
QT_LIBS="$QT_LIBS" BUILT="$BUILD/app/KvLineNotify" APP="$P/bin/KvLineNotify" APP_ROOT="$P" WORK="$WORK" \
  unshare -m bash "$WORK/hidden-qt.sh" || status=$?
case "$status" in
  0) echo "the unpacked program started with the system's Qt hidden and ran until stopped" ;;
  10) fail "the system's Qt was not hidden: the build tree's program started" ;;
  11) fail "the unpacked program would load the system's Qt" ;;
  *)
    cat "$WORK/unpacked.log" >&2 || true
    fail "the unpacked program did not keep running with the system's Qt hidden (status $status)"
    ;;
esac
echo "check-package: ok"
