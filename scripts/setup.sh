#!/bin/sh
# Installs every Debian package the build and the tests need and creates the
# win32 tree's Wine prefix. Safe to run again: what is there is skipped.
set -eu

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS="cmake g++ make ninja-build libgtest-dev googletest libbenchmark-dev zlib1g-dev libz-mingw-w64-dev \
      g++-mingw-w64-i686 wine wine32:i386 xvfb xdotool x11-apps imagemagick python3 \
      clang libclang-rt-14-dev llvm pkg-config iproute2 util-linux \
      libasio-dev libcpp-httplib-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libcli11-dev \
      chromium libgtk-3-dev libelf-dev libdw-dev libpq-dev postgresql haproxy"
PKGS="$PKGS libre2-dev libssl-dev"  # collector: grouping rules, group ids
PKGS="$PKGS llvm-dev lld"  # symbols: DWARF and PDB readers; the PDB fixture is linked by lld-link
PKGS="$PKGS openssl"  # collector tests: a certificate for an https webhook receiver
PKGS="$PKGS gdb"  # capture: the debugger's frames the hard crashes are compared with

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "setup: installing:$missing"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
else
    echo "setup: all packages present"
fi

# The Wine prefix of the win32 build tree, created once (about 10 s);
# CRS_SETUP_NO_WINE_PREFIX=1 leaves it out (a native-only run needs none).
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PREFIX="$ROOT/build/win32/wineprefix"
if [ "${CRS_SETUP_NO_WINE_PREFIX:-0}" != 1 ] && [ ! -f "$PREFIX/system.reg" ]; then
    echo "setup: creating the Wine prefix $PREFIX"
    mkdir -p "$PREFIX"
    WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        wineboot -i </dev/null >/dev/null 2>&1 || true
    WINEPREFIX="$PREFIX" timeout 120 wineserver -w || true
fi
