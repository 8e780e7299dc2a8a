#!/usr/bin/env bash
# Checks the component the way other projects use it: installs it, checks that the package exports only
# the component's four libraries and headers (the outbox's delivery library among them), builds a consumer project against the CMake package,
# with pkg-config and as a subdirectory (which must get no install rules and no packages of ours),
# sends a message with each to the loopback test server; checks that install_manifest.txt undoes an
# install. Then checks the packages: the Debian package (lintian with its informational tags showing
# nothing but the initial-upload warning, the package relations, the desktop entry and its window
# class, AppStream metadata and release notes, manual pages, completion, the systemd user units, the
# user's README and changelog, files in their places; root saving a token from the installed program,
# in a private mount namespace, writes under its home and not /usr/bin, and kvnotify finds it there)
# and the portable archive, whose program must start with the system's Qt hidden in a private mount
# namespace.
# usage: scripts/check-package.sh [BUILD_DIR]   (a configured and built tree; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$(realpath "${1:-build}")"
WORK="$(mktemp -d /tmp/kv-package.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

# The loopback test server: start_server sets ORIGIN and CAFILE; stop_server ends it and sets RECORD
# to the requests it received, one line each.
start_server() {
  coproc SERVER { "$BUILD/tests/fixtures/kv_test_server"; }
  SERVER_IN="${SERVER[1]}"
  SERVER_OUT="${SERVER[0]}"
  SERVER_PROCESS="$SERVER_PID"
  read -r ORIGIN CAFILE <&"$SERVER_OUT"
}
stop_server() {
  exec {SERVER_IN}>&- # the server stops when its input closes
  RECORD="$(cat <&"$SERVER_OUT")"
  wait "$SERVER_PROCESS" || true
}

echo "== install, and undo it with install_manifest.txt as the README says"
cmake --install "$BUILD" --prefix "$WORK/undo" > /dev/null
if [ -f "$BUILD/cli/kvnotify" ]; then
  UNIT="$WORK/undo/lib/systemd/user/kvnotify-flush.service"
  [ -f "$WORK/undo/lib/systemd/user/kvnotify-flush.timer" ] || fail "cmake --install put no timer in lib/systemd/user"
  grep -qx "ExecStart=$WORK/undo/bin/kvnotify flush" "$UNIT" || fail "the installed unit does not run $WORK/undo/bin/kvnotify"
  grep -qx "$UNIT" "$BUILD/install_manifest.txt" || fail "install_manifest.txt does not list the unit"
fi
xargs -d '\n' rm -f -- < "$BUILD/install_manifest.txt"
if [ -n "$(find "$WORK/undo" ! -type d)" ]; then
  find "$WORK/undo" ! -type d >&2
  fail "removing what install_manifest.txt lists left these files"
fi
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
start_server
for c in "$WORK/pkg/consumer" "$WORK/consumer-pc" "$WORK/sub/consumer"; do
  "$c" "$ORIGIN" "$CAFILE" consumer-token "from $(basename "$(dirname "$c")")"
done
"$WORK/pkg/consumer_outbox" "$ORIGIN" "$CAFILE" consumer-token "from the outbox" "$WORK/outbox"
stop_server
echo "$RECORD"
[ "$(grep -c '^POST /api/notify HTTP/1.1 | Bearer consumer-token | message=from' <<< "$RECORD")" = 4 ]

[ -x "$BUILD/app/KvLineNotify" ] || { echo "check-package: ok (no desktop program built: no packages)"; exit 0; }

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

echo "== Debian package: lintian, informational tags included (only the initial-upload warning may show)"
# Among the tags that must not come back: hardening-no-bindnow and hardening-no-fortify-functions (the
# programs are built with dpkg-buildflags' flags), binary-has-unneeded-section (.comment stripped),
# extra-license-file (the licence is in copyright only).
LINTIAN_STATUS=0
lintian --display-info --fail-on error "$DEB" > "$WORK/lintian.txt" 2>&1 || LINTIAN_STATUS=$?
grep -v '^running with root privileges' "$WORK/lintian.txt" || true
[ "$LINTIAN_STATUS" = 0 ] || fail "lintian reports errors (status $LINTIAN_STATUS)"
if grep -v -e '^running with root privileges' -e '^W: kvlinenotify: initial-upload-closes-no-bugs ' \
  "$WORK/lintian.txt" | grep -q .; then
  fail "lintian shows more than the initial-upload warning"
fi

echo "== Debian package: fields and files"
dpkg-deb -f "$DEB" Version | grep -qx "$VERSION-[0-9]*" || fail "the package's version is not $VERSION"
DEPENDS="$(dpkg-deb -f "$DEB" Depends)"
echo "Depends: $DEPENDS"
for dep in libcurl4 libproxy1v5 libqt6widgets6 libc6; do
  grep -qE "(^|, )$dep( |,|$)" <<< "$DEPENDS" || fail "Depends lacks $dep"
done
RECOMMENDS="$(dpkg-deb -f "$DEB" Recommends)"
SUGGESTS="$(dpkg-deb -f "$DEB" Suggests)"
echo "Recommends: $RECOMMENDS"
echo "Suggests: $SUGGESTS"
for relation in "ca-certificates" "libproxy1-plugin-gsettings | libproxy1-plugin-kconfig" "qt6-wayland"; do
  grep -qE "(^|, )$relation(,|$)" <<< "$RECOMMENDS" || fail "Recommends lacks $relation"
done
[ "$SUGGESTS" = "libproxy1-plugin-webkit" ] || fail "Suggests is not libproxy1-plugin-webkit"
# Every package named must be one the archive knows (a misspelt Recommends is silently ignored).
for name in $(tr ',|' '  ' <<< "$RECOMMENDS $SUGGESTS"); do
  apt-cache show "$name" > /dev/null 2>&1 || fail "no package $name in the archive"
done
mkdir "$WORK/deb"
dpkg-deb -x "$DEB" "$WORK/deb"
D="$WORK/deb/usr"
for f in bin/KvLineNotify bin/kvnotify "share/applications/$APP_ID.desktop" "share/metainfo/$APP_ID.metainfo.xml" \
  "share/icons/hicolor/scalable/apps/$APP_ID.svg" share/man/man1/kvnotify.1.gz share/man/man1/KvLineNotify.1.gz \
  share/bash-completion/completions/kvnotify share/doc/kvlinenotify/copyright \
  share/doc/kvlinenotify/changelog.Debian.gz share/doc/kvlinenotify/changelog.gz \
  share/doc/kvlinenotify/README.gz lib/systemd/user/kvnotify-flush.service lib/systemd/user/kvnotify-flush.timer; do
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

echo "== the user's README, the changelog and the systemd user units"
zcmp "$D/share/doc/kvlinenotify/changelog.gz" NEWS || fail "changelog.gz is not NEWS"
README_TEXT="$(zcat "$D/share/doc/kvlinenotify/README.gz")"
# shellcheck disable=SC2088 # the README names the folders with a tilde
for said in "~/.config/KvLineNotify/Kv1.cfg" "~/.local/state/kvnotify/outbox/" "/usr/lib/systemd/user/" \
  "systemctl --user enable --now kvnotify-flush.timer" "KV_LINE_NOTIFY_TOKEN"; do
  grep -qF -- "$said" <<< "$README_TEXT" || fail "the installed README does not tell of $said"
done
if grep -qE 'scripts/|cmake --build|data/systemd' <<< "$README_TEXT"; then
  fail "the installed README sends the user to the source tree"
fi
SERVICE="$D/lib/systemd/user/kvnotify-flush.service"
grep -qx "ExecStart=/usr/bin/kvnotify flush" "$SERVICE" || fail "the unit does not run /usr/bin/kvnotify flush"
grep -qx "SuccessExitStatus=75" "$SERVICE" || fail "the unit does not count exit 75 as success"
grep -qx "WantedBy=timers.target" "$D/lib/systemd/user/kvnotify-flush.timer" || fail "the timer cannot be enabled"
# systemd's own checker (unit syntax, the program runs, the manual page named by Documentation=
# exists), with the unit pointed at the unpacked program.
mkdir -p "$WORK/units" "$WORK/runtime"
chmod 700 "$WORK/runtime"
sed "s|^ExecStart=/usr/bin/kvnotify|ExecStart=$D/bin/kvnotify|" "$SERVICE" > "$WORK/units/kvnotify-flush.service"
cp "$D/lib/systemd/user/kvnotify-flush.timer" "$WORK/units/"
(cd "$WORK/units" && MANPATH="$D/share/man" XDG_RUNTIME_DIR="$WORK/runtime" \
  systemd-analyze verify --user kvnotify-flush.service kvnotify-flush.timer) || fail "systemd-analyze verify"

echo "== desktop entry and AppStream metadata"
DESKTOP="$D/share/applications/$APP_ID.desktop"
METAINFO="$D/share/metainfo/$APP_ID.metainfo.xml"
desktop-file-validate "$DESKTOP" || fail "desktop-file-validate"
appstreamcli validate --no-net "$METAINFO" || fail "appstreamcli validate"
grep -qx "StartupWMClass=KvLineNotify" "$DESKTOP" || fail "the desktop entry has no StartupWMClass=KvLineNotify"
grep -qE '^Categories=Network;.+;Qt;$' "$DESKTOP" || fail "the desktop entry's categories are too few"
# The newest release in the metadata is NEWS's first heading, with as many notes as NEWS has items.
NEWEST="$(grep -m1 -E '^KvLineNotify [0-9]' NEWS)"
RELEASE_LINE="$(grep -m1 '<release ' "$METAINFO")"
grep -qF "<release version=\"$VERSION\" date=\"$(sed 's/.*(\(.*\))$/\1/' <<< "$NEWEST")\">" <<< "$RELEASE_LINE" ||
  fail "the metadata's newest release ($RELEASE_LINE) is not NEWS's ($NEWEST)"
[ "$(grep -c '<li>' "$METAINFO")" = "$(grep -c '^  [*] ' NEWS)" ] || fail "the metadata's release notes are not NEWS's"
# Only the addresses the build was given (none by default): no home page or screenshot that the
# project does not own.
CONFIGURED="$(sed -n 's/^KV_\(HOMEPAGE\|SCREENSHOT\)_URL:STRING=\(.\+\)$/\2/p' "$BUILD/CMakeCache.txt")"
for address in $(grep -oE 'https?://[^<" ]+' "$METAINFO" "$D/share/doc/kvlinenotify/copyright" | cut -d: -f2- ||
  true); do
  grep -qxF -- "$address" <<< "$CONFIGURED" ||
    [ "$address" = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "an address the build was not given: $address"
done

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

echo "== root saves a token from the installed program: it goes under root's home, not /usr/bin"
# In a private mount namespace /usr/bin is replaced by a writable copy of itself (links to the real
# programs) holding the package's two programs, so that they run as installed. Root can write there,
# so only the store's rule keeps the token out of it. Under Xvfb the token is typed into the
# program's dialog with xdotool; the window's class is read with xprop on the way.
start_server
mkdir -p "$WORK/real-bin" "$WORK/usr-bin" "$WORK/root-home" "$WORK/no-token-home"
cat > "$WORK/installed.sh" << 'END'
set -euo pipefail
mount --bind /usr/bin "$WORK/real-bin"
cp -as "$WORK/real-bin/." "$WORK/usr-bin/"
cp "$D/bin/KvLineNotify" "$D/bin/kvnotify" "$WORK/usr-bin/"
mount --bind "$WORK/usr-bin" /usr/bin
[ -x /usr/bin/KvLineNotify ] && [ -x /usr/bin/xdotool ] || exit 20
export HOME="$WORK/root-home" XDG_RUNTIME_DIR="$WORK/runtime"
unset XDG_CONFIG_HOME KV_LINE_NOTIFY_TOKEN
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -euo pipefail
  QT_QPA_PLATFORM=xcb /usr/bin/KvLineNotify > "$WORK/installed-app.log" 2>&1 &
  app=$!
  window="$(timeout 30 xdotool search --sync --onlyvisible --class KvLineNotify | head -1)"
  xprop -id "$window" WM_CLASS > "$WORK/wm-class.txt"
  # "&Authorization config..." opens the dialog; a window that has only just appeared may miss the
  # first key, so it is pressed again a few times.
  dialog=""
  for _ in 1 2 3 4 5; do
    xdotool windowfocus --sync "$window"
    xdotool key --clearmodifiers alt+a
    dialog="$(timeout 5 xdotool search --sync --onlyvisible --name "^Authorization\$" | head -1)" || true
    [ -z "$dialog" ] || break
  done
  [ -n "$dialog" ] || { echo "the token dialog did not open" >&2; exit 1; }
  xdotool windowfocus --sync "$dialog"
  xdotool type --delay 10 root-token-42
  xdotool key Tab space # to OK, and press it
  for _ in $(seq 100); do
    [ -e "$HOME/.config/KvLineNotify/Kv1.cfg" ] && break
    sleep 0.1
  done
  kill "$app"
  wait "$app" || true
'
ls -A /usr/bin | grep -x Kv1.cfg > "$WORK/in-usr-bin.txt" || true
/usr/bin/kvnotify --api-origin "$ORIGIN" --ca-file "$CAFILE" status > "$WORK/status.txt" 2>&1 || exit 21
status=0
HOME="$WORK/no-token-home" /usr/bin/kvnotify --api-origin "$ORIGIN" --ca-file "$CAFILE" send x \
  < /dev/null > "$WORK/no-token.txt" 2>&1 || status=$?
echo "$status" > "$WORK/no-token-status.txt"
END
INSTALLED_STATUS=0
WORK="$WORK" D="$D" ORIGIN="$ORIGIN" CAFILE="$CAFILE" unshare -m bash "$WORK/installed.sh" || INSTALLED_STATUS=$?
stop_server
case "$INSTALLED_STATUS" in
  0) ;;
  20) fail "the package's programs or xdotool are not in the namespace's /usr/bin" ;;
  21) fail "the installed kvnotify status failed: $(cat "$WORK/status.txt")" ;;
  *) fail "saving from the installed program failed (status $INSTALLED_STATUS): $(cat "$WORK/installed-app.log" 2> /dev/null)" ;;
esac
[ ! -s "$WORK/in-usr-bin.txt" ] && [ ! -e "$WORK/usr-bin/Kv1.cfg" ] || fail "root's token went to /usr/bin/Kv1.cfg"
STORE="$WORK/root-home/.config/KvLineNotify/Kv1.cfg"
[ -f "$STORE" ] || fail "root's token is not in ~/.config/KvLineNotify/Kv1.cfg"
[ "$(stat -c %a "$STORE") $(stat -c %a "$(dirname "$STORE")")" = "600 700" ] ||
  fail "the store or its folder is readable by others"
echo "root's token: $STORE (mode 600, folder 700); /usr/bin/Kv1.cfg: none"
grep -q '^GET /api/status HTTP/1.1 | Bearer root-token-42 |' <<< "$RECORD" ||
  fail "the installed kvnotify did not send root's stored token: $RECORD"
echo "the installed kvnotify status sent root's stored token"
[ "$(cat "$WORK/no-token-status.txt")" = 64 ] ||
  fail "the installed kvnotify without a token did not exit 64: $(cat "$WORK/no-token.txt")"
[ "$(cat "$WORK/no-token.txt")" = "kvnotify: no access token: set KV_LINE_NOTIFY_TOKEN, give --token-file, or save one in KvLineNotify" ] ||
  fail "kvnotify without a token said: $(cat "$WORK/no-token.txt")"
[ "$(grep -c 'Bearer' <<< "$RECORD")" = 1 ] || fail "kvnotify without a token sent something: $RECORD"
echo "the installed kvnotify without a token: exit 64, nothing sent"
WM_CLASS="$(cat "$WORK/wm-class.txt")"
echo "$WM_CLASS"
WINDOW_CLASS="$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' <<< "$WM_CLASS")"
[ -n "$WINDOW_CLASS" ] && grep -qx "StartupWMClass=$WINDOW_CLASS" "$DESKTOP" ||
  fail "the window's class ($WM_CLASS) is not the desktop entry's StartupWMClass"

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
